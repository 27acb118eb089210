// The long wait of a TCP client whose peer never completes the handshake:
// the connect is tested after each wait of the shared in-progress list and
// cancelled at the test after the last one. The full list spans 16.7 s; the
// test follows its first ten waits, then moves the request's index to the
// list's end to keep the run near 10 s.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPFixture.h"
#include "ULog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using ctcptest::Harness;

TEST(CtcpSlow, ConnectStuckInProgressIsCancelledAfterWaitList)
{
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

    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPReqConnOpt o;
    bkCTCPReqConnOptSetDefault(&o);
    char host[] = "127.0.0.1";
    BkCTCPConn* c = nullptr;
    ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, host, 44001, nullptr, 0, nullptr, &o, &c),
              bkRtn_SUCCESS);

    std::vector<xui32> waits;
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            if (c->mEntity != nullptr && c->mInprogressRetryVal > waits.size())
                waits.push_back(c->mSensorTimer->mReload);
            return waits.size() == 10 || !h.mEvents.empty();
        },
        3000));
    ASSERT_TRUE(h.mEvents.empty());
    for (size_t i = 0; i < waits.size(); i++) EXPECT_EQ(waits[i], g_BkCTCPInprogressToutList[i]) << i;

    // Skip ahead to the last two waits (4000 and 5000 ms).
    c->mInprogressRetryVal = 17;
    g_logLev = LOG_TTY | LOG_MIN;
    g_procMask = LOG_APP;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    bool cancelled = h.pumpUntil([&] { return h.hasEvent(bkCTCPStateCANCEL); }, 13000);
    std::string out = testing::internal::GetCapturedStdout();
    g_logLev = 0;
    ASSERT_TRUE(cancelled);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    start)
                  .count();
    EXPECT_GE(ms, 9000 - 10);
    EXPECT_LT(ms, 10500); // a further 5000 ms wait would not be seen here
    ASSERT_EQ(h.mEvents.size(), 1u);
    EXPECT_EQ(h.mEvents[0].conn, c);
    EXPECT_TRUE(h.mEvents[0].hadEntity);
    EXPECT_NE(out.find("TCP:CANCEL EINPROGRESS"), std::string::npos) << out;
    EXPECT_NE(out.find("inprogress(19:19)"), std::string::npos) << out;
    EXPECT_EQ(h.holdNum(), 0u);
    for (int f : fill) close(f);
    close(l);
    h.destroy();
}
