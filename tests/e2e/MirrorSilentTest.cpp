// A DBRM that drops mirror requests without a sign, its link up: nothing
// tells the worker that rows are missing, and only its periodic pass finds
// them. Once the worker's passes have converged, DBRM's mirror is turned
// off while a DOZOR inserts keys, each answered with success and each
// dropped by DBRM; once the mirror is on again, every acknowledged key has
// its row within one period of the passes (about 6 minutes) in both
// database files. The periodic pass starts at INFO and, having found the
// rows missing, says its totals at MAJ.
//
// Long by nature (it waits for the period): its executable has a time-out
// of its own. VORM_E2E_SILENT_KEYS sets the keys (2,000 by default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace e2e;

class MirrorSilent : public Scenario {};

TEST_F(MirrorSilent, EveryAcknowledgedKeyHasItsRowWithinAPeriodAfterTheMirrorIsBack) {
    const long keys = sizeFromEnv("VORM_E2E_SILENT_KEYS", 2000, 10);
    const long periodMs = 300000;
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));
    ASSERT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 20000), 0)
        << "the worker never linked: " << mP->logPath("hub");
    // The worker's first passes and their follow-up are over: the next one
    // is the periodic look.
    ASSERT_TRUE(passesQuiet(*mP, "worker", 0, 120000, 2000)) << mP->logPath("worker");
    const size_t mark = mP->lines("worker").size();
    const Clock::time_point lastPass = Clock::now();

    const vormlocal::DbrmStatus st0 = mP->dbrmStatus();
    ASSERT_TRUE(st0.ok);
    ASSERT_TRUE(mP->command("dbrm", "mirror off"));
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    std::set<std::string> want;
    for (long i = 0; i < keys; i += 10) {
        std::vector<std::string> k;
        for (long j = i; j < i + 10 && j < keys; j++) {
            char b[64];
            snprintf(b, sizeof b, "sip:q-%06ld@silent.test", j);
            k.push_back(b);
            want.insert(b);
        }
        dozor.add(sldCtrlTypeInsert, k);
    }
    dozor.window(200);
    dozor.start();
    for (Clock::time_point t = Clock::now();
         dozor.answered() < dozor.requests().size() && !dozor.closed() && msSince(t) < 60000;)
        sleepMs(20);
    dozor.stop();
    const Answers a = answersOf(dozor.requests(), 10000);
    ASSERT_EQ(a.unanswered, 0u);
    ASSERT_EQ(a.failedKeys, 0u);
    ASSERT_EQ(a.present, want);

    // Every request reached DBRM and was dropped there; no row came.
    vormlocal::DbrmStatus st;
    for (Clock::time_point t = Clock::now(); msSince(t) < 20000; sleepMs(200)) {
        st = mP->dbrmStatus();
        if (st.ok && st.dropped - st0.dropped >= keys && st.waiting == 0)
            break;
    }
    ASSERT_GE(st.dropped - st0.dropped, keys) << mP->logPath("dbrm");
    std::set<std::string> rows;
    for (const std::string& k : mP->dbColumn(1, kUidTbl, "mIdentity"))
        rows.insert(k);
    size_t early = 0;
    for (const std::string& k : want)
        early += rows.count(k);
    ASSERT_EQ(early, 0u) << "rows written while the mirror was off";
    EXPECT_EQ(countFrom(mP->lines("worker"), "location reconciliation start", mark), 0u)
        << "a pass ran before the period: " << mP->logPath("worker");

    ASSERT_TRUE(mP->command("dbrm", "mirror on"));
    const Clock::time_point on = Clock::now();
    size_t missing[2] = {want.size(), want.size()};
    for (; msSince(on) < periodMs + 120000; sleepMs(2000)) {
        for (int host : {1, 2}) {
            std::set<std::string> r;
            for (const std::string& k : mP->dbColumn(host, kUidTbl, "mIdentity"))
                r.insert(k);
            missing[host - 1] = 0;
            for (const std::string& k : want)
                missing[host - 1] += r.count(k) == 0 ? 1 : 0;
        }
        if (missing[0] + missing[1] == 0)
            break;
    }
    const long repairedMs = msSince(on);
    EXPECT_EQ(missing[0], 0u) << "keys without a row on database host 1";
    EXPECT_EQ(missing[1], 0u) << "keys without a row on database host 2";
    EXPECT_LE(repairedMs, 360000) << "rows written later than a period after the mirror returned";
    const long sinceLastPass = msSince(lastPass);

    // The periodic pass that wrote them: started at INFO, totals at MAJ.
    ASSERT_TRUE(passesQuiet(*mP, "worker", mark, 60000)) << mP->logPath("worker");
    const std::vector<std::string> l = mP->lines("worker");
    const std::vector<PassSpan> passes = passSpans(l, mark);
    ASSERT_FALSE(passes.empty()) << mP->logPath("worker");
    EXPECT_EQ(passCounter(passes.front().counters, 0, "ins"), keys) << passes.front().counters;
    size_t startInfo = 0, doneMaj = 0;
    for (size_t i = mark; i < l.size(); i++) {
        if (contains(l[i], "location reconciliation start")) {
            startInfo += contains(l[i], " INF ") ? 1 : 0;
            break;
        }
    }
    for (size_t i = mark; i < l.size(); i++)
        if (contains(l[i], "location reconciliation done in")) {
            doneMaj += contains(l[i], " MAJ ") ? 1 : 0;
            break;
        }
    EXPECT_EQ(startInfo, 1u) << "the periodic pass did not start at INFO: "
                             << mP->logPath("worker");
    EXPECT_EQ(doneMaj, 1u) << "the periodic pass that repaired did not end at MAJ: "
                           << mP->logPath("worker");
    e2e::figure("silentMirrorRepairedAfterMs", (double)repairedMs,
                "ms from the mirror's return to every row written");
    e2e::figure("silentMirrorSinceLastPassMs", (double)sinceLastPass,
                "ms from the passes' convergence to every row written");
    e2e::figure("silentMirrorPeriodicPassMs", (double)passes.front().ms, "ms");
}

} // namespace
