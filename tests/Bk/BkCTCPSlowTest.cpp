// The long wait of a TCP client whose peer never completes the handshake:
// the connect is tested after each wait of the shared in-progress list and
// cancelled at the test after the last one. The list spans 16.7 s; the
// test moves a driven clock through all of it.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPFixture.h"
#include "BkDrivenClock.h"
#include "TestLeakCheck.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

using ctcptest::Harness;

TEST(CtcpSlow, ConnectStuckInProgressIsCancelledAfterWaitList) {
    vormtest::LeakCheck leaks;
    // A listener whose accept queue is full drops further handshakes.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(44001);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr*)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(l, 0), 0);
    std::vector<int> fill;
    for (int i = 0; i < 3; i++) {
        int f = socket(AF_INET, SOCK_STREAM, 0);
        ctcptest::setNonBlock(f);
        connect(f, (sockaddr*)&sa, sizeof(sa));
        fill.push_back(f);
    }

    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPReqConnOpt o;
    bkCTCPReqConnOptSetDefault(&o);
    char host[] = "127.0.0.1";
    BkCTCPConn* c = nullptr;
    ULogCapture cap(LOG_MIN, LOG_APP);
    ASSERT_EQ(
        bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, host, 44001, nullptr, 0, nullptr, &o, &c),
        bkRtn_SUCCESS);

    const int64_t start = bktest::DrivenClock::elapsedMs();
    std::vector<xui32> waits;
    bool cancelled = h.advanceUntil(
        [&] {
            if (c->mEntity != nullptr && c->mInprogressRetryVal > waits.size())
                waits.push_back(c->mSensorTimer->mReload);
            return h.hasEvent(bkCTCPStateCANCEL);
        },
        20000);
    const int64_t took = bktest::DrivenClock::elapsedMs() - start;
    std::string out = cap.take();
    ASSERT_TRUE(cancelled);

    // Every wait of the list, in order, then the cancel at the last test.
    int64_t total = 0;
    ASSERT_EQ(waits.size(), g_BkCTCPInprogressToutListSize);
    for (size_t i = 0; i < waits.size(); i++) {
        EXPECT_EQ(waits[i], g_BkCTCPInprogressToutList[i]) << i;
        total += g_BkCTCPInprogressToutList[i];
    }
    EXPECT_GE(took, total);
    EXPECT_LE(took, total + 20);
    ASSERT_EQ(h.mEvents.size(), 1u);
    EXPECT_EQ(h.mEvents[0].conn, c);
    EXPECT_TRUE(h.mEvents[0].hadEntity);
    EXPECT_NE(out.find("TCP:CANCEL EINPROGRESS"), std::string::npos) << out;
    EXPECT_NE(out.find("inprogress(19:19)"), std::string::npos) << out;
    EXPECT_EQ(h.holdNum(), 0u);
    for (int f : fill)
        close(f);
    close(l);
    h.destroy();
}
