// Back-pressure in the hub: its users wait, unread, while its queue to the
// database worker is over its mark, and their silence meanwhile does not
// count toward the watchdog; the hand-back of table control when the worker
// goes. The event loop runs on a driven clock (one test per process: the
// timer wheel belongs to the first world).
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "SldSpokeKit.h"

#include <netinet/tcp.h>

namespace {

using namespace sldtest;

std::string ctrlTbl(xui32 n, SldCtrlType type = sldCtrlTypeInsert) {
    SldCtrlTbl b{};
    b.mCtrlType = type;
    b.mDOZOR = SldPrcAddr{3, 5};
    b.mKeyNum = 1;
    snprintf(b.mKeyInfo[0].mKey, sizeof(b.mKeyInfo[0].mKey), "sip:hold%u@example.net", n);
    std::string m = msg(zurOraTypeCtrlTbl, 5, &b, sizeof(b));
    return m;
}

class Hold : public SpokeLink {
  protected:
    // The clock is driven from here on; the user port listens on
    // 127.0.0.2 so that users and the spoke port do not meet.
    void openUsers() {
        snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
        ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
    }
    bool run(std::function<bool()> f, int64_t ms = 3000) {
        return bktest::DrivenClock::advanceUntil(
            ms, [this] { bktest::pass(mWorld); }, f);
    }
    int dozor(xui8 inst) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.2", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        keep(fd);
        // The clock is driven: no segment may wait for a delayed ack.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeDOZOR;
        b.mIMSEntType = sldIMSEntityPCSCF;
        b.mHostID = 1;
        xui32 before = mHub->mUserUid->mHoldBucket;
        sendAll(fd, msg(zurOraTypePrcInfo, inst, &b, sizeof(b)));
        EXPECT_TRUE(run([&] { return mHub->mUserUid->mHoldBucket == before + 1; }));
        drain(fd);
        return fd;
    }
    // A worker that reads only when told: a small receive buffer, so what
    // it does not read stays in the hub's queue.
    int worker() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        keep(fd);
        sendAll(fd, prcInfo(1, kHubName));
        EXPECT_TRUE(run([&] { return mHub->mXdiConn != nullptr; }));
        return fd;
    }
    xui32 toWorker() {
        xui32 n = 0;
        bkCTCPConnGetQueuedBytes(mHub->mXdiConn, &n);
        return n;
    }
    SldUserInfo* onlyUser() {
        SldUserInfo* u = nullptr;
        xi32 id = 0;
        mHub->mUserUid->mRewind();
        return mHub->mUserUid->mNext(&u, &id) == uTrue ? u : nullptr;
    }
};

// Users stop being read above 1 MiB queued to the worker and are read again
// below 256 KiB; ticks meanwhile do not count toward their watchdog, and
// nothing they sent is lost.
TEST_F(Hold, UsersWaitWhileTheQueueToTheWorkerIsLong) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int u = dozor(5);
    SldUserInfo* user = onlyUser();
    ASSERT_NE(user, nullptr);

    // The user sends as fast as the hub reads, until the hub stops reading.
    const std::string one = ctrlTbl(0);
    xui32 sent = 0;
    std::string out;
    for (xui32 n = 0; n < 4000; n++)
        out += ctrlTbl(n);
    size_t off = 0;
    ASSERT_TRUE(run(
        [&] {
            ssize_t k = send(u, out.data() + off, out.size() - off, MSG_DONTWAIT);
            if (k > 0)
                off += (size_t)k;
            return mHub->mHolding == uTrue;
        },
        20000));
    sent = (xui32)(off / one.size());
    EXPECT_GT(toWorker(), (xui32)SLD_HUB_HOLD_HIGH);
    EXPECT_LE(toWorker(), (xui32)SLD_HUB_HOLD_HIGH + (xui32)one.size() + 64);
    EXPECT_EQ(bkCTCPConnIsReadPaused(user->mConn), uTrue);
    EXPECT_EQ(bkCTCPConnIsReadPaused(mHub->mXdiConn), uFalse) << "the worker's link is read";

    // Held: nothing more is taken from the user, for as long as it lasts,
    // and the silent user outlives many watchdog ticks.
    xui32 held = toWorker();
    run([] { return false; }, 8000);
    EXPECT_EQ(toWorker(), held);
    EXPECT_EQ(mHub->mUserUid->mHoldBucket, 1u);
    EXPECT_EQ(mHub->mHolding, uTrue);

    // A new user's connection waits as well, and is not closed for its
    // silence while it does.
    int late = socket(AF_INET, SOCK_STREAM, 0);
    {
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.2", &h.sin_addr);
        ASSERT_EQ(connect(late, (sockaddr*)&h, sizeof(h)), 0);
        keep(late);
    }
    run([] { return false; }, 6000);
    EXPECT_FALSE(peerClosed(late));

    // The worker reads: below 256 KiB the user is read again, and in the end
    // every request the user sent reached the worker once, in order.
    std::string got;
    xui32 atResume = 0xFFFFFFFF;
    ASSERT_TRUE(run(
        [&] {
            char buf[65536];
            ssize_t k;
            while ((k = recv(w, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                got.append(buf, (size_t)k);
            if (mHub->mHolding != uTrue && atResume == 0xFFFFFFFF)
                atResume = toWorker();
            k = send(u, out.data() + off, out.size() - off, MSG_DONTWAIT);
            if (k > 0)
                off += (size_t)k;
            return off == out.size() && got.size() >= out.size();
        },
        20000));
    EXPECT_LT(atResume, (xui32)SLD_HUB_HOLD_LOW);
    EXPECT_GT(off / one.size(), sent);
    ASSERT_EQ(got.size(), out.size());
    EXPECT_TRUE(got == out) << "requests lost, repeated or out of order";

    // Read again, the user's silence counts again.
    run([] { return false; }, 5500);
    EXPECT_EQ(mHub->mUserUid->mHoldBucket, 0u);
}

// A hub that loses its worker executes nothing for a second: a worker that
// links again in time gets the waiting requests; without one the hub then
// executes them itself.
TEST_F(Hold, LostWorkerGetsItsTimeToLinkAgain) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int u = dozor(5);
    forget(w);
    ASSERT_TRUE(run([&] { return mHub->mXdiConn == nullptr; }));
    EXPECT_EQ(mHub->mHolding, uTrue);

    // Within the second: the request waits; the worker comes back and gets it.
    sendAll(u, ctrlTbl(1, sldCtrlTypeSearch));
    run([] { return false; }, 500);
    EXPECT_TRUE(drain(u).empty());
    int w2 = worker();
    std::vector<std::string> fwd;
    ASSERT_TRUE(run([&] {
        for (auto& m : drain(w2))
            fwd.push_back(m);
        return !fwd.empty();
    }));
    EXPECT_EQ(fwd[0], ctrlTbl(1, sldCtrlTypeSearch));
    EXPECT_EQ(mHub->mHolding, uFalse);

    // Gone for good: after the second the hub answers itself.
    forget(w2);
    ASSERT_TRUE(run([&] { return mHub->mXdiConn == nullptr; }));
    sendAll(u, ctrlTbl(2, sldCtrlTypeSearch));
    run([] { return false; }, 900);
    EXPECT_TRUE(drain(u).empty());
    std::vector<std::string> ans;
    ASSERT_TRUE(run([&] {
        for (auto& m : drain(u))
            ans.push_back(m);
        return !ans.empty();
    }));
    ZurOraHeader h;
    memcpy(&h, ans[0].data(), sizeof(h));
    EXPECT_EQ(h.mMsgType, zurOraTypeCtrlTblRes);
    EXPECT_EQ(mHub->mHolding, uFalse);
    EXPECT_EQ(mHub->mHoldTmid, 0u) << "nothing left to watch";
}

} // namespace
