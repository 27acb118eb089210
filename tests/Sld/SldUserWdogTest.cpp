// The user watchdog on its armed timer, with the event loop on a driven
// clock. The timer wheel belongs to the first world of the process, so this
// file holds this one test.
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "SldSpokeKit.h"

#include <netinet/tcp.h>

namespace {

using namespace sldtest;

class UserWdog : public SpokeLink {};

// A user that never speaks after its registration is gone four to five
// seconds later; one that sends watchdog messages stays.
TEST_F(UserWdog, ArmedTimerRemovesASilentUser) {
    bktest::DrivenClock clock;
    // The watchdog's ticks count from its arming, on a wheel that has caught
    // up with the clock.
    bktest::settle(mWorld);
    snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
    ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
    ASSERT_NE(mHub->mGetWdogTmid(), 0u);
    auto connectUser = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.2", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        // Each watchdog message leaves at once: a small write held back for
        // an acknowledgement would reach the hub after the driven clock's tick.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return keep(fd);
    };
    SldPrcInfo b{};
    b.mPrcType = sldPrcTypeApp;
    b.mIMSEntType = sldIMSEntityPCSCF;
    b.mHostID = 1;
    int quiet = connectUser();
    sendAll(quiet, msg(zurOraTypePrcInfo, 1, &b, sizeof(b)));
    int talky = connectUser();
    sendAll(talky, msg(zurOraTypePrcInfo, 2, &b, sizeof(b)));
    // Served with the clock standing: no tick comes between the arming and
    // the advances below.
    for (int i = 0; i < 3000 && mHub->mGetUserUid()->mHoldBucket != 2u; i++)
        bktest::pass(mWorld, 1);
    ASSERT_EQ(mHub->mGetUserUid()->mHoldBucket, 2u);
    for (int i = 0; i < 7; i++) {
        sendAll(talky, msg(zurOraTypeWatchdog, 2, nullptr, 0));
        bktest::advance(mWorld, 500);
        if (i == 5) {
            EXPECT_EQ(mHub->mGetUserUid()->mHoldBucket, 2u); // 3.5 s: three silent ticks
        }
    }
    bktest::advance(mWorld, 1600);
    EXPECT_EQ(mHub->mGetUserUid()->mHoldBucket, 1u);
    // The one left is the talking user; closing the silent one's connection
    // is checked where the ticks are called directly.
    SldUserInfo* u = nullptr;
    xi32 id = 0;
    mHub->mGetUserUid()->mRewind();
    ASSERT_EQ(mHub->mGetUserUid()->mNext(&u, &id), uTrue);
    EXPECT_EQ(u->mUserKey.mInst, 2);
    EXPECT_FALSE(peerClosed(talky));
}

} // namespace
