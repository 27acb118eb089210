// Table control in the hub: each user's requests wait alone, a window of
// them with the worker; the watchdog and owed answers; the hand-back of
// table control when the worker goes. The event loop runs on a driven clock (one test per process:
// the timer wheel belongs to the first world).
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "HaTestNode.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <algorithm>
#include <set>

#include <netinet/tcp.h>

namespace {

using namespace sldtest;

std::string ctrlTbl(xui32 n, SldCtrlType type = sldCtrlTypeInsert, xui8 inst = 5) {
    SldCtrlTbl b{};
    b.mCtrlType = type;
    b.mDOZOR = SldPrcAddr{3, inst};
    b.mKeyNum = 1;
    snprintf(b.mKeyInfo[0].mKey, sizeof(b.mKeyInfo[0].mKey), "sip:hold%u@example.net", n);
    std::string m = msg(zurOraTypeCtrlTbl, inst, &b, sizeof(b));
    return m;
}

// A request as the worker got it, with the user index the test sends (the
// hub puts a stamp of its own there).
std::string unstamped(std::string m) {
    const xui32 idx = 9;
    if (m.size() >= sizeof(ZurOraHeader))
        memcpy(&m[offsetof(ZurOraHeader, mUserIdx)], &idx, sizeof(idx));
    return m;
}

// Cluster 1's active host is host 2: answers to {1, inst} go to the DOZOR
// of that instance on host 2.
std::string request(xui32 n, xui8 inst = 5) {
    SldCtrlTbl b{};
    b.mCtrlType = sldCtrlTypeSearch;
    b.mDOZOR = SldPrcAddr{1, inst};
    b.mKeyNum = 1;
    snprintf(b.mKeyInfo[0].mKey, sizeof(b.mKeyInfo[0].mKey), "sip:ans%u@example.net", n);
    std::string m = msg(zurOraTypeCtrlTbl, inst, &b, sizeof(b));
    ZurOraHeader h;
    memcpy(&h, m.data(), sizeof(h));
    h.mSrc = SldPrcAddr{1, inst};
    memcpy(&m[0], &h, sizeof(h));
    return m;
}

// What the worker sends back for a request: the head echoed, source and
// destination swapped, the key answered.
std::string answerTo(const std::string& req) {
    ZurOraHeader h;
    memcpy(&h, req.data(), sizeof(h));
    SldCtrlTbl b{};
    memcpy(&b, req.data() + sizeof(h), sizeof(b));
    SldCtrlTblRes r{};
    r.mCtrlType = b.mCtrlType;
    r.mDOZOR = b.mDOZOR;
    r.mKeyNum = 1;
    r.mKeyInfoRes[0].mResult = uTrue;
    memcpy(r.mKeyInfoRes[0].mKey, b.mKeyInfo[0].mKey, sizeof(r.mKeyInfoRes[0].mKey));
    std::string m = msg(zurOraTypeCtrlTblRes, 0, &r, sizeof(r));
    ZurOraHeader a;
    memcpy(&a, m.data(), sizeof(a));
    a.mUserIdx = h.mUserIdx;
    a.mSrc = h.mDest;
    a.mDest = h.mSrc;
    memcpy(&m[0], &a, sizeof(a));
    return m;
}

std::string keyOf(const std::string& m) {
    ZurOraHeader h;
    memcpy(&h, m.data(), sizeof(h));
    if (h.mMsgType == zurOraTypeCtrlTblRes) {
        SldCtrlTblRes r{};
        memcpy(&r, m.data() + sizeof(h), std::min(sizeof(r), m.size() - sizeof(h)));
        return r.mKeyInfoRes[0].mKey;
    }
    SldCtrlTbl b{};
    memcpy(&b, m.data() + sizeof(h), std::min(sizeof(b), m.size() - sizeof(h)));
    return b.mKeyInfo[0].mKey;
}

// The HA topology comes from the environment, fixed before main runs: the
// answers' users are found by the active host of cluster 1, host 2.
hatest::NodeEnv g_nodeEnv;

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
    int dozor(xui8 inst, xui8 host = 1) {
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
        b.mHostID = host;
        // Registered once its PrcInfo is answered (a registration may
        // replace another one of the same key).
        sendAll(fd, msg(zurOraTypePrcInfo, inst, &b, sizeof(b)));
        EXPECT_TRUE(run([&] { return !drain(fd).empty(); }));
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
        BkCTCPConn* before = mHub->mGetXdiConn();
        sendAll(fd, prcInfo(1, kHubName));
        EXPECT_TRUE(
            run([&] { return mHub->mGetXdiConn() != nullptr && mHub->mGetXdiConn() != before; }));
        EXPECT_TRUE(run([&] { return takePrcInfoRes(fd); })) << "taken by the hub";
        return fd;
    }
    // Every whole message that arrives on fd within ms, or until n came.
    std::vector<std::string> take(int fd, size_t n, int64_t ms = 3000) {
        std::vector<std::string> got;
        run(
            [&] {
                for (auto& m : drain(fd))
                    got.push_back(m);
                return got.size() >= n;
            },
            ms);
        return got;
    }
    static bool hasKey(const std::vector<std::string>& v, const std::string& key) {
        for (auto& m : v)
            if (keyOf(m) == key)
                return true;
        return false;
    }
    xui32 toWorker() {
        xui32 n = 0;
        bkCTCPConnGetQueuedBytes(mHub->mGetXdiConn(), &n);
        return n;
    }
    SldUserInfo* userOf(xui8 inst) {
        SldUserInfo* u = nullptr;
        SldUserInfo* found = nullptr;
        mHub->mGetUserUid()->mWalkById([&](SldUserInfo* x) {
            if (x->mUserKey.mInst == inst)
                found = x;
        });
        (void)u;
        return found;
    }
    void SetUp() override {
        SpokeLink::SetUp();
        mHa.open(mWorld);
    }
    void TearDown() override {
        mHa.close();
        SpokeLink::TearDown();
    }
    hatest::RemoteActiveHa mHa;
    SldUserInfo* onlyUser() {
        SldUserInfo* u = nullptr;
        xi32 id = 0;
        mHub->mGetUserUid()->mRewind();
        return mHub->mGetUserUid()->mNext(&u, &id) == uTrue ? u : nullptr;
    }
};

// A user's table control waits alone: at most a window of its requests is
// with the worker, the rest is kept in order, and its reads pause only past
// its own bound; another user's messages and requests go on meanwhile. Its
// silence while answers are owed does not count; the answers release the
// rest a window at a time, and every request reaches the worker once, in
// order.
TEST_F(Hold, TableControlWaitsForItsOwnUserAlone) {
    int st = -1, sd = -1;
    spoke(0, &st, &sd); // on the real clock
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 2);
    int b = dozor(6, 2);
    SldUserInfo* ua = userOf(5);
    SldUserInfo* ub = userOf(6);
    ASSERT_NE(ua, nullptr);
    ASSERT_NE(ub, nullptr);

    const xui32 total = SLD_USER_HELD_MAX + SLD_USER_INFLIGHT_MAX + 100;
    const std::string one = ctrlTbl(0);
    std::string out;
    for (xui32 n = 0; n < total; n++)
        out += ctrlTbl(n);
    size_t off = 0;
    auto push = [&] {
        ssize_t k =
            off < out.size() ? send(a, out.data() + off, out.size() - off, MSG_DONTWAIT) : 0;
        if (k > 0)
            off += (size_t)k;
    };
    std::string fwd; // what reached the worker, as bytes
    auto pull = [&] {
        char buf[65536];
        ssize_t k;
        while ((k = recv(w, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            fwd.append(buf, (size_t)k);
    };
    ASSERT_TRUE(run(
        [&] {
            push();
            pull();
            return mHub->mGetTblCtrl().mPausedFor(ua) == uTrue;
        },
        20000));
    run(
        [&] {
            pull();
            return false;
        },
        300);
    EXPECT_EQ(mHub->mGetTblCtrl().mHeldOf(ua), (xui32)SLD_USER_HELD_MAX);
    EXPECT_EQ(bkCTCPConnIsReadPaused(ua->mConn), uTrue);
    EXPECT_EQ(fwd.size(), (size_t)SLD_USER_INFLIGHT_MAX * one.size()) << "one window at the worker";
    EXPECT_EQ(mHub->mGetTblCtrl().mHolding, uFalse) << "table control as a whole goes on";

    // The other user: its SIP message reaches the spoke at once, its search
    // the worker, and its reads never pause.
    SldOutSIPMsg sip{};
    sip.mProt = sldTpProtUDP;
    sip.mSIPMsgLen = 7;
    memcpy(sip.mSIPMsg, "OPTIONS", 7);
    const std::string outSip =
        msg(zurOraTypeOutSIPMsg, 6, &sip, (xui32)offsetof(SldOutSIPMsg, mSIPMsg) + 7);
    sendAll(b, outSip);
    std::vector<std::string> atSpoke;
    ASSERT_TRUE(run([&] {
        for (auto& m : drain(st))
            atSpoke.push_back(m);
        return !atSpoke.empty();
    }));
    EXPECT_EQ(atSpoke[0], outSip);
    const std::string search = ctrlTbl(9999, sldCtrlTypeSearch, 6);
    const size_t before = fwd.size();
    sendAll(b, search);
    ASSERT_TRUE(run([&] {
        pull();
        return fwd.size() >= before + search.size();
    }));
    std::string sent = fwd.substr(before);
    memcpy(&sent[offsetof(ZurOraHeader, mUserIdx)], &search[offsetof(ZurOraHeader, mUserIdx)], 4);
    EXPECT_EQ(sent, search);
    fwd.resize(before);
    EXPECT_EQ(bkCTCPConnIsReadPaused(ub->mConn), uFalse);

    // Silent while it is owed answers: still there after many ticks.
    run(
        [&] {
            pull();
            return false;
        },
        6000);
    EXPECT_EQ(userOf(5), ua);

    // The worker answers whatever it has: the kept requests follow, never
    // more than a window at the worker, until all are through in order.
    SldCtrlTblRes res{};
    res.mKeyNum = 1;
    std::string answer = msg(zurOraTypeCtrlTblRes, 0, &res, sizeof(res));
    {
        ZurOraHeader h;
        memcpy(&h, answer.data(), sizeof(h));
        h.mDest = SldPrcAddr{1, 5};
        memcpy(&answer[0], &h, sizeof(h));
    }
    size_t answered = 0, got = 0, maxOut = 0;
    std::string replies; // not yet taken by the hub: the loop must go on
    ASSERT_TRUE(run(
        [&] {
            push();
            pull();
            const size_t at = fwd.size() / one.size();
            maxOut = std::max(maxOut, at - answered);
            // The worker echoes each request's user index.
            for (; answered < at; answered++) {
                std::string r = answer;
                memcpy(&r[offsetof(ZurOraHeader, mUserIdx)],
                       fwd.data() + answered * one.size() + offsetof(ZurOraHeader, mUserIdx), 4);
                replies += r;
            }
            ssize_t k = replies.empty() ? 0 : send(w, replies.data(), replies.size(), MSG_DONTWAIT);
            if (k > 0)
                replies.erase(0, (size_t)k);
            got += drain(a).size();
            return got >= total;
        },
        30000));
    EXPECT_LE(maxOut, (size_t)SLD_USER_INFLIGHT_MAX);
    ASSERT_EQ(fwd.size(), out.size());
    // The hub sends each under a stamp of its own in the user-index field;
    // the rest is as the user sent it, in order, once.
    std::set<xui32> stamps;
    for (size_t at = 0; at < fwd.size(); at += one.size()) {
        xui32 stamp = 0;
        memcpy(&stamp, &fwd[at + offsetof(ZurOraHeader, mUserIdx)], 4);
        stamps.insert(stamp);
        memcpy(&fwd[at + offsetof(ZurOraHeader, mUserIdx)],
               &out[at + offsetof(ZurOraHeader, mUserIdx)], 4);
    }
    EXPECT_EQ(stamps.size(), (size_t)total);
    EXPECT_TRUE(fwd == out) << "requests lost, repeated or out of order";
    EXPECT_EQ(mHub->mGetTblCtrl().mHeldOf(ua), 0u);
    EXPECT_EQ(mHub->mGetTblCtrl().mPausedFor(ua), uFalse);
    EXPECT_EQ(bkCTCPConnIsReadPaused(ua->mConn), uFalse);
}

// Owed answers keep a silent user only while they can still come: once the
// worker's link drops, its silence counts, and the watchdog's removal is
// logged with the user's type, instance and host.
TEST_F(Hold, OwedAnswersKeepASilentUserUntilTheWorkerGoes) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 2);
    SldUserInfo* ua = userOf(5);
    ASSERT_NE(ua, nullptr);
    sendAll(a, ctrlTbl(1));
    ASSERT_TRUE(run([&] { return pending(w) > 0; }));
    EXPECT_EQ(mHub->mGetTblCtrl().mOwes(ua), uTrue);
    run([] { return false; }, 7000);
    EXPECT_EQ(userOf(5), ua) << "a user owed an answer was removed for its silence";

    ULogCapture cap(LOG_WARN);
    forget(w);
    ASSERT_TRUE(run([&] { return mHub->mGetXdiConn() == nullptr; }));
    EXPECT_EQ(mHub->mGetTblCtrl().mOwes(ua), uFalse);
    // The answer that will not come from the worker: the request answered
    // as refused.
    std::vector<std::string> got;
    ASSERT_TRUE(run([&] {
        for (auto& m : drain(a))
            got.push_back(m);
        return !got.empty();
    }));
    SldCtrlTblRes res{};
    ASSERT_EQ(got[0].size(), sizeof(ZurOraHeader) + sizeof(res));
    memcpy(&res, got[0].data() + sizeof(ZurOraHeader), sizeof(res));
    EXPECT_EQ(res.mKeyNum, 1u);
    EXPECT_EQ(res.mKeyInfoRes[0].mResult, uFalse);
    EXPECT_STREQ(res.mKeyInfoRes[0].mKey, "sip:hold1@example.net");
    ASSERT_TRUE(run([&] { return userOf(5) == nullptr; }, 7000));
    const std::string log = cap.take();
    EXPECT_NE(log.find("watchdog [user=sldPrcTypeDOZOR:5:2][mWatchdogCnt=3]"), std::string::npos)
        << log;
}

// A hub that loses its worker executes nothing for a second (what the
// worker sent may still be on its way to DBRM): a worker that links again
// meanwhile gets the waiting requests once the second is over; without one
// the hub then executes them itself.
TEST_F(Hold, LostWorkerGetsItsTimeToLinkAgain) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int u = dozor(5);
    forget(w);
    ASSERT_TRUE(run([&] { return mHub->mGetXdiConn() == nullptr; }));
    const int64_t lost = bktest::DrivenClock::elapsedMs();
    EXPECT_EQ(mHub->mGetTblCtrl().mHolding, uTrue);
    EXPECT_EQ(mHub->mGetTblCtrl().mControlMoving(), uTrue);

    // Within the second: the request waits; the worker comes back and gets it
    // when the second is over, not before.
    sendAll(u, ctrlTbl(1, sldCtrlTypeSearch));
    run([] { return false; }, 500);
    EXPECT_TRUE(drain(u).empty());
    int w2 = worker();
    run([&] { return bktest::DrivenClock::elapsedMs() - lost >= SLD_HANDBACK_MS - 50; });
    EXPECT_TRUE(drain(w2).empty()) << "forwarded before the hand-back was over";
    std::vector<std::string> fwd;
    ASSERT_TRUE(run([&] {
        for (auto& m : drain(w2))
            fwd.push_back(m);
        return !fwd.empty();
    }));
    EXPECT_EQ(unstamped(fwd[0]), ctrlTbl(1, sldCtrlTypeSearch));
    EXPECT_EQ(mHub->mGetTblCtrl().mHolding, uFalse);

    // Gone for good: the request it had is answered as refused, and after
    // the second the hub answers itself.
    forget(w2);
    ASSERT_TRUE(run([&] { return mHub->mGetXdiConn() == nullptr; }));
    std::vector<std::string> refused;
    ASSERT_TRUE(run([&] {
        for (auto& m : drain(u))
            refused.push_back(m);
        return !refused.empty();
    }));
    SldCtrlTblRes r{};
    memcpy(&r, refused[0].data() + sizeof(ZurOraHeader), sizeof(r));
    EXPECT_EQ(r.mKeyInfoRes[0].mResult, uFalse);
    EXPECT_STREQ(r.mKeyInfoRes[0].mKey, "sip:hold1@example.net");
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
    EXPECT_EQ(mHub->mGetTblCtrl().mHolding, uFalse);
    EXPECT_EQ(mHub->mGetTblCtrl().mHoldTmid, 0u) << "nothing left to watch";
}

// A DOZOR that registers again while the worker still has requests of its
// earlier registration: the new registration's own request is answered
// when the worker's link drops, whatever the answers to the earlier
// registration's requests did meanwhile.
TEST_F(Hold, ARegistrationThatReplacesAnotherHasItsOwnRequestsAnswered) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 2);
    sendAll(a, request(1));
    sendAll(a, request(2));
    std::vector<std::string> fwd = take(w, 2);
    ASSERT_EQ(fwd.size(), 2u);

    int a2 = dozor(5, 2); // replaces the first registration
    sendAll(a2, request(3));
    std::vector<std::string> more = take(w, 1);
    ASSERT_EQ(more.size(), 1u);
    ASSERT_EQ(keyOf(more[0]), "sip:ans3@example.net");

    // The worker answers the first registration's first request (its answer
    // goes to the user that holds the key now), then goes away.
    sendAll(w, answerTo(fwd[0]));
    take(a2, 1, 500);
    forget(w);
    ASSERT_TRUE(run([&] { return mHub->mGetXdiConn() == nullptr; }));
    std::vector<std::string> got = take(a2, 8, 3000);
    EXPECT_TRUE(hasKey(got, "sip:ans3@example.net"))
        << "the request of the new registration was never answered (" << got.size()
        << " messages after the worker's link dropped)";
}

// A worker that links while another is linked takes table control over:
// the request the earlier one had is answered, not lost with its link.
TEST_F(Hold, ARequestWithAWorkerThatIsTakenOverIsAnswered) {
    bktest::DrivenClock clock;
    openUsers();
    int w1 = worker();
    int a = dozor(5, 2);
    sendAll(a, request(1));
    ASSERT_EQ(take(w1, 1).size(), 1u);
    int w2 = worker();
    forget(w1);
    std::vector<std::string> got = take(a, 1, 5000);
    EXPECT_TRUE(hasKey(got, "sip:ans1@example.net"))
        << "the request the first worker had was never answered";
    (void)w2;
}

// A worker taken over is let go, not dropped: it reads the end of its link,
// its answers to what it had still reach the users, and the new worker gets
// requests only once the old one has closed its side and the hand-back is
// over. One that never closes is closed after a bound, and what it still
// owed is answered from the tables.
TEST_F(Hold, AWorkerTakenOverIsLetGoAndAnswersWhatItHadUntilItCloses) {
    bktest::DrivenClock clock;
    openUsers();
    int w1 = worker();
    int a = dozor(5, 2);
    sendAll(a, request(1));
    sendAll(a, request(2));
    std::vector<std::string> had = take(w1, 2);
    ASSERT_EQ(had.size(), 2u);
    int w2 = worker();
    EXPECT_TRUE(run([&] { return peerClosed(w1); })) << "the old worker reads the end";
    EXPECT_EQ(mHub->mGetTblCtrl().mControlMoving(), uTrue);
    // It answers the first of what it had: the user gets that answer.
    sendAll(w1, answerTo(had[0]));
    std::vector<std::string> got = take(a, 1, 1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(keyOf(got[0]), "sip:ans1@example.net");
    SldCtrlTblRes r{};
    memcpy(&r, got[0].data() + sizeof(ZurOraHeader), sizeof(r));
    EXPECT_EQ(r.mKeyInfoRes[0].mResult, uTrue) << "the worker's own answer, not the tables'";
    // A new request waits while the old worker's link is open.
    sendAll(a, request(3));
    run([] { return false; }, 2000);
    EXPECT_TRUE(drain(w2).empty());
    EXPECT_TRUE(drain(a).empty()) << "the second request is not answered while it may still run";
    // It closes its side: what it owed is answered from the tables, and after
    // the hand-back the new worker gets the waiting request.
    forget(w1);
    std::vector<std::string> owed = take(a, 1, 1000);
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(keyOf(owed[0]), "sip:ans2@example.net");
    const int64_t closed = bktest::DrivenClock::elapsedMs();
    std::vector<std::string> fwd = take(w2, 1, 3000);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(keyOf(fwd[0]), "sip:ans3@example.net");
    EXPECT_GE(bktest::DrivenClock::elapsedMs() - closed, SLD_HANDBACK_MS - 20);

    // A third worker takes over from the second, which never closes its side:
    // after the bound the hub closes it and answers what it had.
    int w3 = worker();
    const int64_t let = bktest::DrivenClock::elapsedMs();
    std::vector<std::string> late = take(a, 1, SLD_RETIRE_MS + 1000);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(keyOf(late[0]), "sip:ans3@example.net");
    EXPECT_GE(bktest::DrivenClock::elapsedMs() - let, SLD_RETIRE_MS - 20);
    EXPECT_TRUE(run([&] { return mHub->mGetTblCtrl().mControlMoving() != uTrue; }));
    (void)w3;
}

// A worker let go that reads nothing (stopped, say) has its receive window
// full: the FIN of the half-close waits behind what the hub sent, so its
// system would never learn the end. The hub resets the link before it
// answers from the tables what the worker had, so that the worker, once it
// runs again, finds its link ended and executes none of it: at the bound
// when everything it was sent is in the sockets (one user's window), at
// once when the hub still had some of it queued (four users' windows),
// which cannot be sent after the half-close.
class HoldLetGo : public Hold, public ::testing::WithParamInterface<int> {};

TEST_P(HoldLetGo, AWorkerLetGoWithAFullWindowIsResetBeforeItsRequestsAreAnswered) {
    const int users = GetParam();
    bktest::DrivenClock clock;
    openUsers();
    int w1 = worker();
    std::vector<int> dozors;
    for (int u = 0; u < users; u++)
        dozors.push_back(dozor((xui8)(5 + u), 2));
    const xui32 n = SLD_USER_INFLIGHT_MAX * (xui32)users;
    for (int u = 0; u < users; u++)
        for (xui32 i = 0; i < SLD_USER_INFLIGHT_MAX; i++)
            sendAll(dozors[u], request(i, (xui8)(5 + u)));
    auto state = [](int fd) {
        tcp_info ti{};
        socklen_t len = sizeof(ti);
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
        return (int)ti.tcpi_state;
    };
    // Every window sent, far more than the worker's small receive buffer
    // takes: most of it stays on the hub's side of the link.
    const std::string one = request(0);
    ASSERT_TRUE(run([&] {
        xui32 unsent = 0;
        bkCTCPConnGetQueuedBytes(mHub->mGetXdiConn(), &unsent, uTrue);
        return pending(w1) + unsent >= n * one.size();
    }));
    const int hubFd = mHub->mGetXdiConn()->mFd;
    char closeLine[64];
    snprintf(closeLine, sizeof(closeLine), "bkCTCPMakeClose(%d)", hubFd);

    ULogCapture cap(LOG_DEB0 | LOG_WARN);
    const int64_t let = bktest::DrivenClock::elapsedMs();
    int w2 = worker();
    std::vector<std::string> got;
    int atFirst = -1;
    int64_t answeredAt = -1;
    ASSERT_TRUE(run(
        [&] {
            for (int d : dozors)
                for (auto& m : drain(d)) {
                    if (atFirst < 0) {
                        atFirst = state(w1);
                        answeredAt = bktest::DrivenClock::elapsedMs();
                    }
                    got.push_back(m);
                }
            return got.size() >= n;
        },
        SLD_RETIRE_MS + 1000));
    const std::string log = cap.take();
    EXPECT_EQ(atFirst, TCP_CLOSE) << "the worker's system did not learn the end";
    const size_t reset = log.find(closeLine);
    const size_t answered = log.find("table-control requests unanswered: answered from the tables");
    ASSERT_NE(reset, std::string::npos) << closeLine;
    ASSERT_NE(answered, std::string::npos);
    EXPECT_LT(reset, answered) << "answered from the tables before the worker's reset";
    if (users == 1)
        EXPECT_GE(answeredAt - let, SLD_RETIRE_MS - 20) << "not at the bound";
    else
        EXPECT_LT(answeredAt - let, SLD_RETIRE_MS / 2) << "the hub's queue was sent after all";
    std::set<std::string> keys;
    for (auto& m : got) {
        ZurOraHeader h;
        memcpy(&h, m.data(), sizeof(h));
        keys.insert(std::to_string(h.mDest.mInst) + keyOf(m));
    }
    EXPECT_EQ(keys.size(), (size_t)n) << "each request answered once";
    (void)w2;
}

INSTANTIATE_TEST_SUITE_P(Users, HoldLetGo, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param == 1 ? std::string("EndedAtTheBound")
                                                 : std::string("EndedAtOnce");
                         });

// Answers that the hub's route sends elsewhere (the user's host is not its
// cluster's active host) must not lock the user's window: the worker has
// answered every request it got, so the rest of the user's requests reach
// it, and nothing is owed any more.
TEST_F(Hold, AnswersRoutedElsewhereDoNotLockTheUsersWindow) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 1); // host 1: answers to {1,5} look for host 2
    SldUserInfo* ua = nullptr;
    mHub->mGetUserUid()->mWalkById([&](SldUserInfo* x) { ua = x; });
    ASSERT_NE(ua, nullptr);
    const xui32 total = SLD_USER_INFLIGHT_MAX + 10;
    for (xui32 n = 0; n < total; n++)
        sendAll(a, request(n));
    size_t forwarded = 0;
    run(
        [&] {
            for (auto& m : drain(w)) {
                sendAll(w, answerTo(m));
                forwarded++;
            }
            return forwarded >= total;
        },
        5000);
    EXPECT_EQ(forwarded, (size_t)total) << "the user's window stays full of answers that went "
                                           "elsewhere: its table control has stopped";
    EXPECT_TRUE(run([&] { return mHub->mGetTblCtrl().mOwes(ua) == uFalse; }, 1000))
        << "owed for good: the watchdog can never remove it";
}

// An answer on the worker's link whose stamp names no request with the
// worker (a repeated one, say) reaches nobody: the user gets one answer per
// request, with its own user index.
TEST_F(Hold, AnAnswerToNoRequestReachesNobody) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 2);
    sendAll(a, request(1));
    std::vector<std::string> fwd = take(w, 1);
    ASSERT_EQ(fwd.size(), 1u);
    sendAll(w, answerTo(fwd[0]) + answerTo(fwd[0]));
    std::vector<std::string> got = take(a, 2, 2000);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got.size(), 1u) << "an answer relayed twice";
    for (auto& m : got) {
        ZurOraHeader h;
        memcpy(&h, m.data(), sizeof(h));
        EXPECT_EQ(h.mUserIdx, 9u) << "the hub's stamp reached the user";
    }
}

// Requests padded far past their record pause their user by bytes, long
// before the count would: what the hub keeps for one user stays bounded.
TEST_F(Hold, PaddedRequestsPauseTheirUserByBytes) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 2);
    SldUserInfo* ua = userOf(5);
    ASSERT_NE(ua, nullptr);
    std::string body(60000, '\0');
    SldCtrlTbl b{};
    b.mCtrlType = sldCtrlTypeInsert;
    b.mDOZOR = SldPrcAddr{3, 5};
    b.mKeyNum = 1;
    memcpy(&body[0], &b, sizeof(b));
    const std::string one = msg(zurOraTypeCtrlTbl, 5, body.data(), (xui32)body.size());
    std::string out;
    for (xui32 n = 0; n < SLD_USER_INFLIGHT_MAX + 100; n++)
        out += one;
    size_t off = 0;
    ASSERT_TRUE(run(
        [&] {
            ssize_t k =
                off < out.size() ? send(a, out.data() + off, out.size() - off, MSG_DONTWAIT) : 0;
            if (k > 0)
                off += (size_t)k;
            char buf[65536];
            (void)recv(w, buf, sizeof(buf), MSG_DONTWAIT);
            return mHub->mGetTblCtrl().mPausedFor(ua) == uTrue;
        },
        20000));
    EXPECT_LT(mHub->mGetTblCtrl().mHeldOf(ua), (xui32)SLD_USER_HELD_MAX);
    EXPECT_LE((size_t)mHub->mGetTblCtrl().mHeldOf(ua) * one.size(),
              (size_t)SLD_USER_HELD_BYTES + one.size());
}

} // namespace
