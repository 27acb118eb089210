// The synchronisation client against the vorm-zozu stand-in: announcements
// before notices (also one the link could not take at once), tables
// registered again, batching into messages of at most 4030 records, the
// threshold, a dropped link and its reconnection a second later, and a
// reader that stops reading.
#include "GssApi.h"
#include "GssTestKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using gsstest::advance;
using gsstest::chg;
using gsstest::Clock;
using gsstest::GssSeg;
using gsstest::Line;
using gsstest::pumpUntil;
using scfgtest::LogCapture;

namespace {

class GssLink : public GssSeg {
  protected:
    void SetUp() override {
        GssSeg::SetUp();
        if (IsSkipped())
            return;
        struct stat st;
        ASSERT_EQ(stat(gsstest::StandIn::binary().c_str(), &st), 0)
            << "build vorm-zozu first: " << gsstest::StandIn::binary();
    }
};

TEST_F(GssLink, NoticesQueuedBeforeTheLinkLeaveAfterTheTablesIn4030And970) {
    const int port = 30201;
    configure(port);
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue); // nobody listens yet
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 4096, 672), uTrue);
    for (xui32 i = 0; i < 5000; i++) {
        GenShmChgInfo c = chg(9, 1, genShmOp_Update, i);
        ASSERT_EQ(gssAppSync(e, &c), uTrue);
    }
    advance(1500); // refused attempts are retried silently
    EXPECT_EQ(e->mSyncJobCnt, 5000u);
    // One message's worth waits in the array, the rest in the pool behind it.
    EXPECT_EQ(e->mStageTail - e->mStageHead, 4030u);
    EXPECT_EQ(e->mSyncJob->mCurPCount, 970u);
    EXPECT_EQ(e->mZOZUState, bkCTCPStateINIT);

    ASSERT_TRUE(mZozu.start(port));
    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= 5000; }));
    std::vector<Line> msgs = mZozu.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_TRUE(msgs[0].isMsg("TBL_INFO"));
    EXPECT_EQ(msgs[0].num("shmKey"), 0x7001);
    EXPECT_EQ(msgs[0].num("shmSize"), 4096);
    EXPECT_EQ(msgs[0].num("tblOffset"), 672);
    ASSERT_TRUE(msgs[1].isMsg("CHG_INFO"));
    ASSERT_TRUE(msgs[2].isMsg("CHG_INFO"));
    EXPECT_EQ(msgs[1].num("infoCnt"), 4030);
    EXPECT_EQ(msgs[1].num("size"), 64504);
    EXPECT_EQ(msgs[2].num("infoCnt"), 970);
    EXPECT_EQ(msgs[2].num("seq"), msgs[1].num("seq") + 1);
    EXPECT_GT(msgs[1].num("seq"), msgs[0].num("seq"));
    std::vector<long long> idx = msgs[1].all("index");
    std::vector<long long> rest = msgs[2].all("index");
    idx.insert(idx.end(), rest.begin(), rest.end());
    ASSERT_EQ(idx.size(), 5000u);
    for (size_t i = 0; i < idx.size(); i++)
        ASSERT_EQ(idx[i], static_cast<long long>(i));
    EXPECT_EQ(e->mSyncJobCnt, 0u);
    EXPECT_EQ(e->mSyncJob->mCurPCount, 0u);
    EXPECT_EQ(e->mStageTail, e->mStageHead);
}

TEST_F(GssLink, TheNoticeAboveTheThresholdForcesACommit) {
    GssEntity* e = connected(30202);
    ASSERT_NE(e, nullptr);
    // The clock stands still: no commit tick can help.
    for (xui32 i = 0; i < 1000; i++) {
        GenShmChgInfo c = chg(9, 1, genShmOp_Set, i);
        gssAppSync(e, &c);
    }
    EXPECT_EQ(e->mSyncJobCnt, 1000u);
    GenShmChgInfo c = chg(9, 1, genShmOp_Set, 1000);
    gssAppSync(e, &c);
    EXPECT_EQ(e->mSyncJobCnt, 0u);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= 1001; }, 0));
    std::vector<Line> chgs = mZozu.messages("CHG_INFO");
    ASSERT_EQ(chgs.size(), 1u);
    EXPECT_EQ(chgs[0].num("infoCnt"), 1001);

    // With a threshold of 1, every second notice goes out at once.
    ASSERT_EQ(gssAppChgMaxSyncJob(e, 1), uTrue);
    c = chg(9, 1, genShmOp_Set, 2000);
    gssAppSync(e, &c);
    EXPECT_EQ(e->mSyncJobCnt, 1u);
    c.mIndex++;
    gssAppSync(e, &c);
    EXPECT_EQ(e->mSyncJobCnt, 0u);
}

TEST_F(GssLink, CommitTickSendsAndEmptyCommitForgetsTheLastNotice) {
    GssEntity* e = connected(30203);
    ASSERT_NE(e, nullptr);
    GenShmChgInfo c = chg(3, 1, genShmOp_Set, 42);
    gssAppSync(e, &c);
    advance(110);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= 1; }, 0));
    // The queue was emptied by that commit: the same notice is news again.
    gssAppSync(e, &c);
    EXPECT_EQ(e->mSyncJobCnt, 1u);
    EXPECT_EQ(gssAppCommit(e), uTrue);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= 2; }, 0));
    std::vector<Line> chgs = mZozu.messages("CHG_INFO");
    ASSERT_EQ(chgs.size(), 2u);
    EXPECT_EQ(chgs[1].num("index"), 42);
    EXPECT_EQ(chgs[1].num("op"), 1);
}

TEST_F(GssLink, TablesAreAnnouncedAtOnceWhenUpAndAllTogetherOnConnect) {
    const int port = 30204;
    configure(port);
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    for (int k = 1; k <= 11; k++)
        ASSERT_EQ(gssAppAddTbl(e, 0x100 + k, 1000u * k, 8 * k), uTrue);
    EXPECT_EQ(e->mInfoUId->mMaxBucketNum, 20u); // grown by 10
    ASSERT_TRUE(mZozu.start(port));
    ASSERT_TRUE(pumpUntil([&] { return e->mCanSend() == uTrue; }));
    ASSERT_TRUE(pumpUntil([&] { return !mZozu.messages("TBL_INFO").empty(); }, 0));
    std::vector<Line> t = mZozu.messages("TBL_INFO");
    ASSERT_EQ(t.size(), 1u);
    std::vector<long long> keys = t[0].all("shmKey");
    ASSERT_EQ(keys.size(), 11u);
    for (int k = 1; k <= 11; k++)
        EXPECT_EQ(keys[k - 1], 0x100 + k);

    // On a link that is up every registration announces all tables again.
    ASSERT_EQ(gssAppAddTbl(e, 0x200, 64, 0), uTrue);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.messages("TBL_INFO").size() == 2; }, 0));
    EXPECT_EQ(mZozu.messages("TBL_INFO")[1].num("infoCnt"), 12);
}

TEST_F(GssLink, DroppedLinkEmptiesTheQueueAndReconnectsASecondLater) {
    GssEntity* e = connected(30205);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 4096, 672), uTrue);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.messages("TBL_INFO").size() == 1; }, 0));
    for (xui32 i = 0; i < 300; i++) {
        GenShmChgInfo c = chg(9, 1, genShmOp_Set, i);
        gssAppSync(e, &c);
    }
    ASSERT_EQ(e->mSyncJobCnt, 300u);
    mZozu.command("drop");
    ASSERT_TRUE(pumpUntil([&] { return e->mZOZUState != bkCTCPStateCONNECTED; }, 0));
    xi64 closedAt = Clock::now();
    EXPECT_EQ(e->mSyncJobCnt, 0u);
    EXPECT_EQ(e->mSyncJob->mCurPCount, 0u);
    EXPECT_EQ(e->mStageTail, e->mStageHead);
    EXPECT_EQ(e->mCommitTmId, 0u);
    EXPECT_NE(e->mReTryTmId, 0u);
    EXPECT_EQ(mZozu.changeRecords(), 0u);

    advance(850);
    EXPECT_EQ(mZozu.count("accept"), 1u);
    // The retry fires on the driven clock; the stand-in's accept and the
    // announcement then come in real time, with the clock standing still.
    ASSERT_TRUE(pumpUntil([&] { return e->mReTryTmId == 0; }));
    xi64 upAt = Clock::now();
    EXPECT_GE(upAt - closedAt, 900);
    EXPECT_LE(upAt - closedAt, 1300);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.messages("TBL_INFO").size() >= 2; }, 0));
    EXPECT_EQ(mZozu.count("accept"), 2u);
    std::vector<Line> t = mZozu.messages("TBL_INFO");
    EXPECT_EQ(t.back().num("conn"), 2);
    EXPECT_EQ(t.back().num("shmKey"), 0x7001);
    EXPECT_NE(e->mCommitTmId, 0u);
    // Nothing of the emptied queue travels on the new link.
    GenShmChgInfo c = chg(9, 1, genShmOp_Set, 5);
    gssAppSync(e, &c);
    advance(110);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= 1; }, 0));
    EXPECT_EQ(mZozu.changeRecords(), 1u);
}

// The registrations as a TBL_INFO line lists them: key, size and offset.
std::multiset<std::tuple<long long, long long, long long>> tables(const Line& l) {
    std::multiset<std::tuple<long long, long long, long long>> out;
    const std::vector<long long> k = l.all("shmKey"), s = l.all("shmSize"), o = l.all("tblOffset");
    for (size_t i = 0; i < k.size() && i < s.size() && i < o.size(); i++)
        out.emplace(k[i], s[i], o[i]);
    return out;
}

// A segment attached anew registers its tables again: a table of the same
// key and offset keeps one registration, with the new size, and the tables
// of a key forgotten leave the other keys' alone; each change reaches ZOZU
// with every registration as it then stands.
TEST_F(GssLink, ATableRegisteredAgainKeepsOneRegistrationWithItsNewSize) {
    GssEntity* e = connected(30211);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 4096, 672), uTrue);
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 4096, 1024), uTrue);
    ASSERT_EQ(gssAppAddTbl(e, 0x7002, 512, 672), uTrue);
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 8192, 672), uTrue);
    EXPECT_EQ(e->mInfoUId->mGetHoldEntryNum(), 3u);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.messages("TBL_INFO").size() == 4; }, 0));
    typedef std::tuple<long long, long long, long long> T;
    EXPECT_EQ(tables(mZozu.messages("TBL_INFO")[3]),
              (std::multiset<T>{T{0x7001, 8192, 672}, T{0x7001, 4096, 1024}, T{0x7002, 512, 672}}));

    // The same registration once more changes nothing.
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 8192, 672), uTrue);
    EXPECT_EQ(e->mInfoUId->mGetHoldEntryNum(), 3u);

    // A layout whose offsets moved: the key's old tables go first.
    ASSERT_EQ(gssAppDropTbls(e, 0x7001), uTrue);
    EXPECT_EQ(e->mInfoUId->mGetHoldEntryNum(), 1u);
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 8192, 2048), uTrue);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return tables(mZozu.messages("TBL_INFO").back()) ==
                   std::multiset<T>{T{0x7002, 512, 672}, T{0x7001, 8192, 2048}};
        },
        0))
        << mZozu.messages("TBL_INFO").back().raw;
}

// A registration made while the link takes nothing (its send queue
// overflowed) is owed: once the link takes messages again it goes before the
// next notices, so ZOZU never follows a table by a registration it lacks.
TEST_F(GssLink, ARegistrationTheLinkCouldNotTakeGoesBeforeTheNextNotices) {
    GssEntity* e = connected(30212);
    ASSERT_NE(e, nullptr);
    // As the connection service reports a full send queue.
    e->mZOZUState = bkCTCPStateOVERFLOW;
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 4096, 672), uTrue);
    GenShmChgInfo c = chg(9, 1, genShmOp_Set, 7);
    ASSERT_EQ(gssAppSync(e, &c), uTrue);
    EXPECT_TRUE(mZozu.messages().empty());
    // The commit tick finds the queue empty: the link takes messages again.
    advance(110);
    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= 1; }, 0));
    std::vector<Line> m = mZozu.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[0].isMsg("TBL_INFO"));
    EXPECT_EQ(m[0].num("shmKey"), 0x7001);
    EXPECT_EQ(m[0].num("shmSize"), 4096);
    EXPECT_TRUE(m[1].isMsg("CHG_INFO"));
    // Owed once: the next tick sends nothing more of it.
    advance(110);
    EXPECT_EQ(mZozu.messages("TBL_INFO").size(), 1u);
}

// A new commit interval holds until the link comes up again, when the
// entity restarts the timer at 100 ms.
TEST_F(GssLink, CommitIntervalLastsUntilTheNextConnection) {
    GssEntity* e = connected(30210);
    ASSERT_NE(e, nullptr);
    auto sentAfter = [&](xui32 idx, xi64 ms) {
        GenShmChgInfo c = chg(9, 1, genShmOp_Set, idx);
        gssAppSync(e, &c);
        advance(ms);
        return e->mSyncJobCnt == 0;
    };
    ASSERT_EQ(gssAppChgCommitTimerIntv(e, 50), uTrue);
    EXPECT_TRUE(sentAfter(1, 60));
    EXPECT_TRUE(sentAfter(2, 60));

    ASSERT_TRUE(pumpUntil([&] { return mZozu.changeRecords() == 2; }, 0));
    mZozu.command("drop");
    ASSERT_TRUE(pumpUntil([&] { return e->mZOZUState != bkCTCPStateCONNECTED; }, 0));
    ASSERT_TRUE(pumpUntil([&] { return e->mCanSend() == uTrue; }));
    EXPECT_FALSE(sentAfter(3, 60));
    EXPECT_TRUE(sentAfter(4, 60));
}

// A reader that stops: the entity's own link, with a small fixed send
// queue, overflows; the process goes on taking notices; once the reader
// drains again the link is taken back at a commit tick and the waiting
// notices go out.
TEST_F(GssLink, StalledReaderDoesNotStopTheProcess) {
    const int port = 30206;
    configure(port);
    ASSERT_TRUE(mZozu.start(port, {"-m", "heads", "-r", "4096"}));
    GssEntity* e = new GssEntity(gsstest::world(), 262144, 0);
    ASSERT_EQ(e->mIsValid, uTrue);
    ASSERT_EQ(e->mConnWithZOZU(), uTrue);
    ASSERT_TRUE(pumpUntil([&] { return e->mCanSend() == uTrue; }));
    mZozu.command("stall");
    ASSERT_TRUE(pumpUntil([&] { return mZozu.count("stall") == 1; }, 0));

    xui32 idx = 0;
    bool overflowed = false;
    LogCapture cap(LOG_MIN | LOG_INFO, LOG_LIBGS);
    for (int round = 0; round < 400 && !overflowed; round++) {
        for (int k = 0; k < 4030; k++) {
            GenShmChgInfo c = chg(9, 1, genShmOp_Set, idx++);
            ASSERT_EQ(e->mSync(&c), uTrue);
        }
        e->mCommit();
        advance(5);
        overflowed = e->mZOZUState == bkCTCPStateOVERFLOW;
    }
    std::string log = cap.stop();
    ASSERT_TRUE(overflowed) << "no OVERFLOW after " << idx << " notices";
    EXPECT_HAS(log, "EVENT[bkCTCPStateOVERFLOW]");

    // Still serving: notices collect, ticks come and only log.
    for (int k = 0; k < 500; k++) {
        GenShmChgInfo c = chg(9, 1, genShmOp_Set, idx++);
        ASSERT_EQ(e->mSync(&c), uTrue);
    }
    advance(300);
    EXPECT_EQ(e->mZOZUState, bkCTCPStateOVERFLOW);
    EXPECT_GE(e->mSyncJobCnt, 500u);

    size_t before = mZozu.changeRecords();
    LogCapture cap2(LOG_INFO, LOG_LIBGS);
    mZozu.command("resume");
    ASSERT_TRUE(pumpUntil([&] { return e->mZOZUState == bkCTCPStateCONNECTED; }, 10, 20000));
    ASSERT_TRUE(pumpUntil([&] { return e->mSyncJobCnt == 0; }, 10, 20000));
    EXPECT_HAS(cap2.stop(), "send queue has room again");
    // At least the notices taken while overflowed arrive.
    EXPECT_TRUE(pumpUntil([&] { return mZozu.changeRecords() >= before + 500; }, 10, 20000));
    delete e;
}

// The link breaks under a commit: the failing write reports the closing
// event from inside the send, which empties the queue and arms the retry
// before the commit sees its send fail.
TEST_F(GssLink, LinkLostInsideACommitEmptiesTheQueueThere) {
    GssEntity* e = connected(30208);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(gssAppChgMaxSyncJob(e, 100000), uTrue);
    mZozu.command("drop");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mZozu.count("close") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(mZozu.count("close"), 1u);
    // One small write reaches the closed peer, which answers with a reset.
    GenShmChgInfo c = chg(9, 1, genShmOp_Set, 99999);
    gssAppSync(e, &c);
    gssAppCommit(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(e->mZOZUState, bkCTCPStateCONNECTED) << "the loop has not run: no event yet";

    for (xui32 i = 0; i < 3 * 4030; i++) {
        c = chg(9, 1, genShmOp_Set, i);
        gssAppSync(e, &c);
    }
    ASSERT_EQ(e->mSyncJobCnt, 3u * 4030u);
    LogCapture cap(LOG_MIN | LOG_INFO, LOG_LIBGS);
    EXPECT_EQ(gssAppCommit(e), uFalse);
    std::string log = cap.stop();
    EXPECT_NE(e->mZOZUState, bkCTCPStateCONNECTED);
    EXPECT_EQ(e->mSyncJobCnt, 0u);
    EXPECT_EQ(e->mSyncJob->mCurPCount, 0u);
    EXPECT_EQ(e->mStageTail, e->mStageHead);
    EXPECT_EQ(e->mCommitTmId, 0u);
    EXPECT_NE(e->mReTryTmId, 0u);
    EXPECT_HAS(log, "<mSendMsg> : TCP Send fail. size(64504)");
    EXPECT_HAS(log, "<mCommit> : Send mesage fail");
    EXPECT_HAS(log, "<mReTry> : ReTry timer(");
    // And the link comes back.
    ASSERT_TRUE(pumpUntil([&] { return e->mCanSend() == uTrue; }));
    EXPECT_TRUE(pumpUntil([&] { return mZozu.count("accept") == 2; }, 0));
}

// The stand-in itself: a head whose length cannot be a message ends that
// link only; the next one is served.
TEST_F(GssLink, StandInRefusesAnImpossibleHeadAndGoesOn) {
    const int port = 30209;
    ASSERT_TRUE(mZozu.start(port));
    auto dial = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return fd;
    };
    auto waitFor = [&](const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pred();
    };
    const xui32 sizes[] = {23, GSS_MSG_MAX_SIZE + 1};
    for (xui32 size : sizes) {
        int fd = dial();
        GssMsgHead h = {CHG_INFO, size, 1, 1, 0};
        ASSERT_EQ(write(fd, &h, sizeof(h)), static_cast<ssize_t>(sizeof(h)));
        ASSERT_TRUE(waitFor([&] {
            for (const Line& l : mZozu.lines())
                if (l.raw.find("\"bad head\",\"size\":" + std::to_string(size)) !=
                    std::string::npos)
                    return true;
            return false;
        }));
        close(fd);
    }
    // A well-formed message whose count lies is marked, not trusted.
    int fd = dial();
    char m[24 + 32];
    GssMsgHead h = {CHG_INFO, sizeof(m), 5, 7, 0};
    GenShmChgInfo a = chg(1, 2, genShmOp_Set, 3);
    GenShmChgInfo b = chg(1, 2, genShmOp_Clean, 0xFFFFFFFFu);
    std::memcpy(m, &h, 24);
    std::memcpy(m + 24, &a, 16);
    std::memcpy(m + 40, &b, 16);
    ASSERT_EQ(write(fd, m, sizeof(m)), static_cast<ssize_t>(sizeof(m)));
    ASSERT_TRUE(waitFor([&] { return !mZozu.messages("CHG_INFO").empty(); }));
    Line l = mZozu.messages("CHG_INFO")[0];
    EXPECT_EQ(l.num("records"), 2);
    EXPECT_EQ(l.num("infoCnt"), 5);
    EXPECT_NE(l.raw.find("\"bad\":true"), std::string::npos) << l.raw;
    EXPECT_EQ(l.all("index"), (std::vector<long long>{3, 4294967295LL}));
    close(fd);
}

TEST_F(GssLink, IPv6LinkSetReachesTheLoopback) {
    const int port = 30207;
    configure(port, bkIPvModeV6);
    ASSERT_TRUE(mZozu.start(port, {"-6"}));
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    ASSERT_EQ(gssAppAddTbl(e, 0x7001, 4096, 672), uTrue);
    if (!pumpUntil([&] { return e->mCanSend() == uTrue; }, 5, 3000))
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(pumpUntil([&] { return !mZozu.messages("TBL_INFO").empty(); }, 0));
}

} // namespace
