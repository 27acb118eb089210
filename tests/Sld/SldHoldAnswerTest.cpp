// Table control in the hub: every request a user has with the worker is
// answered once, to that user, whatever happens meanwhile to the user's
// registration, to the route of the worker's answers and to the worker's
// link. The event loop runs on a driven clock.
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "HaTestNode.h"
#include "SldSpokeKit.h"

#include <netinet/tcp.h>

namespace {

using namespace sldtest;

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

hatest::NodeEnv g_nodeEnv;

class HoldAnswer : public SpokeLink {
  protected:
    void openUsers() {
        snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
        ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
    }
    bool run(std::function<bool()> f, int64_t ms = 3000) {
        return bktest::DrivenClock::advanceUntil(
            ms, [this] { bktest::pass(mWorld); }, f);
    }
    // A DOZOR registered once its PrcInfo is answered (a registration may
    // replace another one of the same key).
    int dozor(xui8 inst, xui8 host) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.2", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        keep(fd);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeDOZOR;
        b.mIMSEntType = sldIMSEntityPCSCF;
        b.mHostID = host;
        sendAll(fd, msg(zurOraTypePrcInfo, inst, &b, sizeof(b)));
        std::vector<std::string> got;
        EXPECT_TRUE(run([&] {
            for (auto& m : drain(fd))
                got.push_back(m);
            return !got.empty();
        }));
        return fd;
    }
    int worker() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        keep(fd);
        BkCTCPConn* before = mHub->mXdiConn;
        sendAll(fd, prcInfo(1, kHubName));
        EXPECT_TRUE(run([&] { return mHub->mXdiConn != nullptr && mHub->mXdiConn != before; }));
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
    void SetUp() override {
        SpokeLink::SetUp();
        mHa.open(mWorld);
    }
    void TearDown() override {
        mHa.close();
        SpokeLink::TearDown();
    }
    hatest::RemoteActiveHa mHa;
};

// A DOZOR that registers again while the worker still has requests of its
// earlier registration: the new registration's own request is answered
// when the worker's link drops, whatever the answers to the earlier
// registration's requests did meanwhile.
TEST_F(HoldAnswer, ARegistrationThatReplacesAnotherHasItsOwnRequestsAnswered) {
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
    ASSERT_TRUE(run([&] { return mHub->mXdiConn == nullptr; }));
    std::vector<std::string> got = take(a2, 8, 3000);
    EXPECT_TRUE(hasKey(got, "sip:ans3@example.net"))
        << "the request of the new registration was never answered (" << got.size()
        << " messages after the worker's link dropped)";
}

// A worker that links while another is linked takes table control over:
// the request the earlier one had is answered, not lost with its link.
TEST_F(HoldAnswer, ARequestWithAWorkerThatIsTakenOverIsAnswered) {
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

// Answers that the hub's route sends elsewhere (the user's host is not its
// cluster's active host) must not lock the user's window: the worker has
// answered every request it got, so the rest of the user's requests reach
// it, and nothing is owed any more.
TEST_F(HoldAnswer, AnswersRoutedElsewhereDoNotLockTheUsersWindow) {
    bktest::DrivenClock clock;
    openUsers();
    int w = worker();
    int a = dozor(5, 1); // host 1: answers to {1,5} look for host 2
    SldUserInfo* ua = nullptr;
    mHub->mUserUid->mWalkById([&](SldUserInfo* x) { ua = x; });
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
    EXPECT_TRUE(run([&] { return mHub->mOwes(ua) == uFalse; }, 1000))
        << "owed for good: the watchdog can never remove it";
}

} // namespace
