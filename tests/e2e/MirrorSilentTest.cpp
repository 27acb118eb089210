// A DBRM that drops mirror requests with its link up, applying nothing:
// its mirror turned off drops the mirror counts behind them too, so the
// worker sees it apply nothing and writes the keys by key from its segment.
// Once the worker's passes have converged, DBRM's mirror is turned off
// while a DOZOR inserts keys, each answered with success and each dropped
// by DBRM: every acknowledged key has its row within seconds in both
// database files, DBRM's link never ending, and the periodic pass that
// follows (about 5 minutes on) finds nothing to write.
//
// Long by nature (it waits for the period): its executable has a time-out
// of its own. VORM_E2E_SILENT_KEYS sets the keys (2,000 by default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace e2e;

class MirrorSilent : public Scenario {};

TEST_F(MirrorSilent, EveryAcknowledgedKeyIsWrittenByKeyAndThePeriodicPassFindsNothing) {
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
    ASSERT_TRUE(waitFor(
        60000, [&] { return dozor.answered() >= dozor.requests().size() || dozor.closed(); }));
    dozor.stop();
    const Answers a = answersOf(dozor.requests(), 10000);
    ASSERT_EQ(a.unanswered, 0u);
    ASSERT_EQ(a.failedKeys, 0u);
    ASSERT_EQ(a.present, want);

    // Every request reached DBRM and was dropped there.
    ASSERT_TRUE(waitFor(20000, [&] {
        const vormlocal::DbrmStatus st = mP->dbrmStatus();
        return st.ok && st.dropped - st0.dropped >= keys && st.waiting == 0;
    })) << mP->logPath("dbrm");

    // The worker sees DBRM apply nothing and writes the keys by key: every
    // acknowledged key has its row on both hosts (host 2 by replication).
    // The bound is generous: a loaded machine takes seconds over 2,000
    // statements.
    size_t missing[2] = {want.size(), want.size()};
    auto allRows = [&] {
        for (int host : {1, 2}) {
            std::set<std::string> r;
            for (const std::string& k : mP->dbColumn(host, kUidTbl, "mIdentity"))
                r.insert(k);
            missing[host - 1] = 0;
            for (const std::string& k : want)
                missing[host - 1] += r.count(k) == 0 ? 1 : 0;
        }
        return missing[0] + missing[1] == 0;
    };
    const Clock::time_point off = Clock::now();
    EXPECT_TRUE(waitFor(60000, allRows))
        << "keys without a row: " << missing[0] << " on host 1, " << missing[1] << " on host 2 ("
        << mP->logPath("worker") << ")";
    const long writtenMs = msSince(off);
    EXPECT_EQ(countFrom(mP->lines("worker"), "DBRM applied no location change sent", mark), 1u)
        << mP->logPath("worker");
    // DBRM's link never ended, and no pass wrote them.
    EXPECT_EQ(countFrom(mP->lines("worker"), "with DBRM", mark), 0u) << mP->logPath("worker");
    EXPECT_EQ(countFrom(mP->lines("worker"), "location reconciliation start", mark), 0u)
        << "a pass ran before the period: " << mP->logPath("worker");

    // The periodic pass then finds nothing to write.
    ASSERT_TRUE(mP->command("dbrm", "mirror on"));
    ASSERT_TRUE(waitFor(periodMs + 120000,
                        [&] {
                            const std::vector<PassSpan> p = passSpans(mP->lines("worker"), mark);
                            return !p.empty() && p.front().ms >= 0;
                        }))
        << "no periodic pass: " << mP->logPath("worker");
    const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), mark);
    EXPECT_EQ(passCounter(passes.front().counters, 0, "ins"), 0) << passes.front().counters;
    EXPECT_TRUE(allRows()) << missing[0] << " on host 1, " << missing[1] << " on host 2";
    e2e::figure("silentMirrorWrittenByKeyMs", (double)writtenMs,
                "ms from the last answer to every row written by key");
    e2e::figure("silentMirrorPeriodicPassMs", (double)passes.front().ms, "ms");
}

} // namespace
