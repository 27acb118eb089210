// The worker under a segment made anew, seen from outside: the hub killed,
// its segment removed and the hub started again over none (it makes a new
// segment and loads it from the database) while the worker runs on. A DOZOR
// then inserts keys and deletes some of them and some loaded ones: every
// change answered with success is in the segment the hub serves (vorm-dh)
// and in the database rows; after the worker's restart, and after a fresh
// load (the hub killed, its segment removed, started again and made active),
// nothing answered with success is lost and nothing deleted with success is
// back. In a cluster of one, and of two (a second virtual server that runs
// nothing: only the database's mirror stamp proves the tables whole).
//
// VORM_E2E_ANEW_KEYS sets the keys the DOZOR inserts after the new segment
// (300 by default; a third as many before it).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";

class WorkerSegment : public Scenario {
  protected:
    std::set<std::string> segment() const {
        const std::vector<std::string> s = mP->segmentKeys("uid");
        return std::set<std::string>(s.begin(), s.end());
    }
    std::set<std::string> rows(int host) const {
        const std::vector<std::string> r = locationKeys(mP->dbColumn(host, kUidTbl, "mIdentity"));
        return std::set<std::string>(r.begin(), r.end());
    }
    // Every key answered present in `have`, none answered deleted.
    void expectKeys(const std::string& where, const std::set<std::string>& have, const Answers& a) {
        size_t missing = 0, back = 0;
        const std::string firstMissing = firstNotIn(a.present, have, &missing);
        std::string firstBack;
        for (const std::string& k : a.gone)
            if (have.count(k) != 0 && back++ == 0)
                firstBack = k;
        EXPECT_EQ(missing, 0u) << "keys answered with success missing from " << where << ", first "
                               << firstMissing;
        EXPECT_EQ(back, 0u) << "keys deleted with success in " << where << ", first " << firstBack;
    }
    // The hub killed, its segment removed, the hub started over none and
    // made active, its load completed; the worker, running, links to it.
    // Answers the lines the worker's log had before.
    size_t hubAnew() {
        const size_t workerMark = mP->lines("worker").size();
        EXPECT_TRUE(mP->kill("hub", SIGKILL));
        EXPECT_TRUE(removeSegment(*mP));
        const size_t mark = hubLines();
        std::string why;
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_TRUE(mP->activateHub(300000, &why)) << why;
        EXPECT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0)
            << "the load did not complete: " << mP->logPath("hub");
        EXPECT_TRUE(mP->running("worker")) << mP->logPath("worker");
        EXPECT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 30000, mark), 0)
            << "the worker never linked to the new hub: " << mP->logPath("hub");
        return workerMark;
    }
};

class WorkerSegmentIn : public WorkerSegment, public ::testing::WithParamInterface<bool> {};

TEST_P(WorkerSegmentIn, ChangesAfterTheHubsSegmentWasMadeAnewLandWhereTheHubReads) {
    const long n = sizeFromEnv("VORM_E2E_ANEW_KEYS", 300, 10);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 20000, GetParam()));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    const std::vector<std::string> old = keysOf("anew-old-%05ld", 0, n / 3);
    const std::vector<std::string> fresh = keysOf("anew-new-%05ld", 0, n);
    std::vector<CtrlReq> all;
    {
        ZurUser& u = addUser("before", 3);
        addKeys(u, sldCtrlTypeInsert, old);
        ASSERT_TRUE(answerAll(u, 60000)) << u.error();
        all = u.requests();
        std::string why;
        ASSERT_TRUE(mirrorSettles(answersOf(all, 60000), 60000, &why)) << why;
    }

    const size_t workerMark = hubAnew();
    ASSERT_FALSE(HasFailure());
    EXPECT_GE(mP->waitLine("worker", "is not the one the hub serves", 1000, workerMark), 0)
        << mP->logPath("worker");
    EXPECT_GE(mP->waitLine("worker", "datahouse shm attached anew", 1000, workerMark), 0)
        << mP->logPath("worker");
    EXPECT_EQ(segment(), std::set<std::string>(old.begin(), old.end())) << "the new segment's load";

    // New keys, a third of them deleted again, and a third of the loaded ones.
    ZurUser& u = addUser("after", 4);
    addKeys(u, sldCtrlTypeInsert, fresh);
    addKeys(u, sldCtrlTypeDelete,
            keysOf("anew-new-%05ld", 0, n, [](long i) { return i % 3 == 0; }));
    addKeys(u, sldCtrlTypeDelete,
            keysOf("anew-old-%05ld", 0, n / 3, [](long i) { return i % 3 == 0; }));
    ASSERT_TRUE(answerAll(u, 60000)) << u.error();
    const std::vector<CtrlReq> after = u.requests();
    all.insert(all.end(), after.begin(), after.end());
    const Answers a = answersOf(all, 60000);
    EXPECT_EQ(a.failedKeys, 0u);
    EXPECT_EQ(a.present.size(), (size_t)(n - (n + 2) / 3 + n / 3 - (n / 3 + 2) / 3));
    std::string why;
    EXPECT_TRUE(mirrorSettles(a, 60000, &why)) << why;

    // The worker started again: its passes leave the rows as they are.
    const size_t restartMark = mP->lines("worker").size();
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    EXPECT_TRUE(passesQuiet(*mP, "worker", restartMark, 120000)) << mP->logPath("worker");
    expectKeys("the segment after the worker's restart", segment(), a);
    expectKeys("the rows of host 1 after the worker's restart", rows(1), a);
    expectKeys("the rows of host 2 after the worker's restart", rows(2), a);
    EXPECT_TRUE(mirrorSettles(a, 60000, &why)) << why;

    // A fresh load, the worker running on: what the rows hold comes back.
    hubAnew();
    ASSERT_FALSE(HasFailure());
    expectKeys("the segment of a fresh load", segment(), a);
    EXPECT_EQ(segment().size(), a.present.size());
    EXPECT_TRUE(mirrorSettles(a, 60000, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Cluster, WorkerSegmentIn, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "OfTwo" : "OfOne");
                         });

} // namespace
