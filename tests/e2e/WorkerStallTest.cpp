// A worker that stands still (SIGSTOP, or swapped out) while its socket
// holds table-control requests, past its retirement: a new worker link
// makes the hub let it go, the hub ends its link (a half-close, then a hard
// close: at the bound, or at once when what the hub still had queued for it
// can no longer be sent) and answers those requests from the tables. The
// stopped worker, when it runs again, must execute none of them: an insert
// answered as failed must not take effect, nor a delete answered as
// refused.
//
// The new worker is a plain socket of the test that identifies itself as
// the hub's worker (the block's name, from the host's own address): a second
// `vorm -b SLD -i 1` cannot start beside the stopped one, whose process
// still holds the instance's IPC ports.
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>

namespace {

using namespace e2e;

// The parameter: DOZOR users, each with its window of requests (64) sent to
// the stopped worker. One user's fit in the worker's socket: the hub ends
// the link at the bound. Four users' do not: the hub's queue to the worker
// cannot be sent after its half-close, and the link ends at once, its FIN
// never delivered.
class WorkerStall : public Scenario, public ::testing::WithParamInterface<int> {
  protected:
    void TearDown() override {
        if (mNewWorker >= 0)
            close(mNewWorker);
        Scenario::TearDown();
    }
    // A worker link from the host's own address to the spoke port: its
    // PrcInfo makes the hub take it over from the linked worker.
    bool linkNewWorker() {
        mNewWorker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, mP->hostIp().c_str(), &a.sin_addr);
        if (mNewWorker < 0 || bind(mNewWorker, (sockaddr*)&a, sizeof(a)) != 0)
            return false;
        a.sin_port = htons((uint16_t)mP->spokePort());
        if (connect(mNewWorker, (sockaddr*)&a, sizeof(a)) != 0)
            return false;
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeZIDIZ;
        b.mIMSEntType = (xui32)mP->imsType();
        snprintf(b.mBlkName, sizeof(b.mBlkName), "SLD");
        const std::string m = sldtest::zurOraMessage(zurOraTypePrcInfo, 1, 0, &b, sizeof(b));
        return send(mNewWorker, m.data(), m.size(), MSG_NOSIGNAL) == (ssize_t)m.size();
    }
    int mNewWorker = -1;
};

TEST_P(WorkerStall, AStoppedWorkerLetGoExecutesNothingItHadWhenItRunsAgain) {
    // Every user's requests to the stopped worker fill its window at the
    // hub: an insert and a delete for each of its keys.
    const int users = GetParam(), keys = 32;
    const size_t sent = (size_t)users * keys * 2;
    ASSERT_NO_FATAL_FAILURE(startPlatform(vormlocal::kTraceLogLevel));
    ASSERT_GE(mP->waitLine("worker", "taken by the hub", 20000), 0)
        << "the hub never took the worker: " << mP->logPath("worker");

    // Keys in the tables and the rows, then the worker stops.
    auto key = [](const char* what, int u, int n) {
        char k[64];
        snprintf(k, sizeof k, "sip:%s-%d-%03d@stall.test", what, u, n);
        return std::string(k);
    };
    std::vector<ZurUser*> dozors;
    for (int u = 0; u < users; u++) {
        dozors.push_back(&addUser("dozor" + std::to_string(u), (xui8)(1 + u)));
        for (int n = 0; n < keys; n++)
            dozors.back()->add(sldCtrlTypeInsert, {key("old", u, n)});
        dozors.back()->window(1000);
    }
    ASSERT_FALSE(HasFailure());
    for (ZurUser* d : dozors)
        d->start();
    auto answered = [&] {
        size_t n = 0;
        for (ZurUser* d : dozors)
            n += d->answered();
        return n;
    };
    for (Clock::time_point t = Clock::now();
         answered() < (size_t)users * keys && msSince(t) < 20000;)
        sleepMs(20);
    Answers before;
    for (ZurUser* d : dozors) {
        Answers a = answersOf(d->requests(), 20000);
        before.present.insert(a.present.begin(), a.present.end());
    }
    ASSERT_EQ(before.present.size(), (size_t)users * keys) << mP->logPath("worker");
    std::string why;
    ASSERT_TRUE(mirrorSettles(before, 60000, &why)) << why;

    const pid_t a = pidOf(*mP, "worker");
    ASSERT_GT(a, 0);
    ASSERT_EQ(::kill(a, SIGSTOP), 0);
    const size_t hubFrom = hubLines();
    const size_t workerFrom = mP->lines("worker").size();

    // New keys inserted, the old ones deleted: all of it goes to the stopped
    // worker's link.
    for (int u = 0; u < users; u++)
        for (int n = 0; n < keys; n++) {
            dozors[u]->add(sldCtrlTypeInsert, {key("new", u, n)});
            dozors[u]->add(sldCtrlTypeDelete, {key("old", u, n)});
        }
    const char* const forwarded = "SEND. [zurOraType=zurOraTypeCtrlTbl]";
    for (Clock::time_point t = Clock::now();
         countFrom(mP->lines("hub"), forwarded, hubFrom) < sent && msSince(t) < 10000;)
        sleepMs(20);
    ASSERT_EQ(countFrom(mP->lines("hub"), forwarded, hubFrom), sent)
        << "the requests did not all go to the worker: " << mP->logPath("hub");
    EXPECT_EQ(answered(), (size_t)users * keys);

    // Another worker links: the stopped one is let go, and after the bound
    // its link is closed and what it had is answered from the tables.
    ASSERT_TRUE(linkNewWorker()) << strerror(errno);
    ASSERT_GE(mP->waitLine("hub", "worker link let go (another worker linked)", 10000, hubFrom), 0)
        << mP->logPath("hub");
    if (users == 1) {
        ASSERT_GE(mP->waitLine("hub", "did not close its side in time: closed by the hub", 15000,
                               hubFrom),
                  0)
            << mP->logPath("hub");
    }
    std::string lost;
    ASSERT_GE(mP->waitLine("hub", "table-control requests unanswered: answered from the tables",
                           5000, hubFrom, &lost),
              0)
        << mP->logPath("hub");
    EXPECT_TRUE(contains(lost, "with " + std::to_string(sent) + " table-control requests")) << lost;
    for (Clock::time_point t = Clock::now();
         answered() < (size_t)users * keys + sent && msSince(t) < 10000;)
        sleepMs(20);
    EXPECT_EQ(answered(), (size_t)users * keys + sent);
    // Each answered once, from the tables as they were: no insert of a new
    // key took effect, nor any delete.
    for (ZurUser* d : dozors) {
        EXPECT_EQ(d->error(), "") << d->tag() << ": an answer came twice";
        const std::vector<CtrlReq> reqs = d->requests();
        for (size_t i = (size_t)keys; i < reqs.size(); i++) {
            ASSERT_EQ(reqs[i].ok.size(), 1u) << d->tag() << " " << i;
            EXPECT_FALSE(reqs[i].ok[0])
                << (reqs[i].type == sldCtrlTypeInsert ? "insert " : "delete ") << reqs[i].keys[0];
        }
    }

    // The stopped worker runs again: it reads what its socket held, finds
    // its link ended, executes none of it and lets the link go.
    ASSERT_EQ(::kill(a, SIGCONT), 0);
    ASSERT_GE(mP->waitLine("worker", "link to the hub lost", 10000, workerFrom), 0)
        << mP->logPath("worker");
    // It would take table control over again once it links anew (any
    // worker that links does): it goes.
    ASSERT_TRUE(mP->kill("worker", SIGKILL));

    // The tables hold every old key and none of the new ones.
    const std::vector<std::string> seg = mP->segmentKeys("uid");
    const std::set<std::string> inSeg(seg.begin(), seg.end());
    Answers after;
    after.present = before.present;
    size_t deleted = 0, inserted = 0;
    for (int u = 0; u < users; u++)
        for (int k = 0; k < keys; k++) {
            deleted += inSeg.count(key("old", u, k)) == 0 ? 1 : 0;
            inserted += inSeg.count(key("new", u, k));
            after.gone.insert(key("new", u, k));
        }
    EXPECT_EQ(deleted, 0u) << "deletes answered as refused took effect";
    EXPECT_EQ(inserted, 0u) << "inserts answered as failed took effect";

    // One line says what it dropped: what had reached its socket.
    std::string dropped;
    ASSERT_GE(mP->waitLine("worker", "link to the hub ended by the hub:", 0, workerFrom, &dropped),
              0)
        << mP->logPath("worker");
    unsigned n = 0;
    const size_t at = dropped.find("ended by the hub: ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(sscanf(dropped.c_str() + at, "ended by the hub: %u table-control requests", &n), 1)
        << dropped;
    EXPECT_GE(n, 1u) << dropped;
    EXPECT_LE(n, (unsigned)sent) << dropped;
    if (users > 1) {
        EXPECT_LT(n, (unsigned)sent) << "the worker's socket took everything: the hub's FIN "
                                        "reached it "
                                     << dropped;
    }
    printf("figure: the stopped worker dropped %u of the %zu requests it was sent (the rest "
           "never reached its socket)\n",
           n, sent);

    // The hub takes table control back once the new worker's link is gone,
    // and its passes make the rows follow the tables: the same keys.
    close(mNewWorker);
    mNewWorker = -1;
    EXPECT_TRUE(mirrorSettles(after, 60000, &why))
        << why << " (" << mP->logPath("hub") << ", " << mP->logPath("dbrm") << ")";
}

INSTANTIATE_TEST_SUITE_P(Users, WorkerStall, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param == 1 ? std::string("OneUserEndedAtTheBound")
                                                 : std::string("FourUsersEndedAtOnce");
                         });

} // namespace
