// Closing: the owner's hard and soft disconnects, the soft-close window and
// its timer, and destruction of a service with live connections.
#include "BkCTCP.h"
#include "BkCTCPFixture.h"
#include "BkDrivenClock.h"
#include "BkTTm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

using ctcptest::Harness;

namespace {

// What the peer sees without blocking: 1 data, 0 end of stream, -errno.
int peerRead(int peer, int waitMs = 200) {
    pollfd p = {peer, POLLIN, 0};
    poll(&p, 1, waitMs);
    char b[64];
    ssize_t n = recv(peer, b, sizeof b, MSG_DONTWAIT);
    if (n > 0)
        return 1;
    if (n == 0)
        return 0;
    return -errno;
}

// uTrue when the peer's connection has been reset (a send fails).
bool peerWasReset(int peer) {
    usleep(20 * 1000);
    ssize_t n = send(peer, "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n < 0 && (errno == EPIPE || errno == ECONNRESET);
}

std::string tpkt(const std::string& body) {
    xui16 total = static_cast<xui16>(body.size() + 4);
    std::string m(4, '\0');
    m[0] = 3;
    m[2] = static_cast<char>(total >> 8);
    m[3] = static_cast<char>(total & 0xFF);
    return m + body;
}

} // namespace

TEST(CtcpClose, SoftCloseGivesEndOfStreamNowAndResetAboutTwoSecondsLater) {
    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer, bkCTCPConnTypeTCP);
    ASSERT_NE(c, nullptr);
    h.mEvents.clear();
    const int64_t t0 = bktest::DrivenClock::elapsedMs();
    ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
    EXPECT_NE(c->mSoftTmID, 0u);
    EXPECT_EQ(c->mState, bkCTCPStateCONNECTED);
    EXPECT_EQ(peerRead(peer), 0) << "end of stream at once";
    EXPECT_EQ(h.holdNum(), 1u) << "counted during the window";

    // The peer may still send: it is delivered.
    std::string m = tpkt("late");
    ASSERT_TRUE(ctcptest::writeAll(peer, m.data(), m.size()));
    h.pumpUntil([&] { return !h.mMsgs.empty(); }, 1000);
    ASSERT_EQ(h.mMsgs.size(), 1u);
    EXPECT_EQ(h.mMsgs[0].substr(4), "late");

    ASSERT_TRUE(h.advanceUntil([&] { return h.holdNum() == 0; }, 3000));
    const int64_t ms = bktest::DrivenClock::elapsedMs() - t0;
    EXPECT_GE(ms, 2000);
    EXPECT_LE(ms, 2100);
    EXPECT_TRUE(peerWasReset(peer));
    EXPECT_TRUE(h.mEvents.empty()) << "no event at any time";
    EXPECT_EQ(c->mEntity, nullptr);
    EXPECT_EQ(c->mSoftTmID, 0u);
    h.destroy();
    close(peer);
}

TEST(CtcpClose, SoftWindowEndsEarlyWithoutEvent) {
    enum How { PeerCloses, SecondRequest, QueuedMessages, SendInWindow };
    for (How how : {PeerCloses, SecondRequest, QueuedMessages, SendInWindow}) {
        SCOPED_TRACE(how);
        bktest::DrivenClock clock;
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
        int peer = -1;
        BkCTCPConn* c = h.push(&peer, bkCTCPConnTypeTCP);
        ASSERT_NE(c, nullptr);
        h.mEvents.clear();
        if (how == QueuedMessages) {
            int sz = 4096;
            setsockopt(c->mFd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
            setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
            std::string big(4000, 'q');
            for (int i = 0; i < 200 && c->mMsg->mOutgoingMsg->mCurPCount == 0; i++)
                ASSERT_EQ(bkCTCPConnSend(c, &big[0], 4000, uFalse), bkRtn_SUCCESS);
            ASSERT_GT(c->mMsg->mOutgoingMsg->mCurPCount, 0u);
        }
        ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
        ASSERT_NE(c->mSoftTmID, 0u);
        xui32 tmId = c->mSoftTmID;
        if (how == PeerCloses) {
            h.advance(100);
            EXPECT_EQ(h.holdNum(), 1u);
            close(peer);
            peer = -1;
        } else if (how == SecondRequest) {
            ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
            EXPECT_EQ(h.holdNum(), 0u) << "hard at once";
        } else if (how == SendInWindow) {
            // The writing side is shut: the write fails, unreported.
            char m[] = "late";
            EXPECT_EQ(bkCTCPConnSend(c, m, 4, uFalse), bkRtn_BADSTATE);
            EXPECT_EQ(h.holdNum(), 0u);
        }
        // The clock stands still here: the window ends without its timer.
        ASSERT_TRUE(h.pumpUntil([&] { return h.holdNum() == 0; }, 1500));
        EXPECT_TRUE(h.mEvents.empty());
        BkTTm ttm;
        EXPECT_NE(bkMTmGetUserTTm(h.mWorld, tmId, &ttm), bkRtn_SUCCESS) << "timer cancelled";
        if (peer >= 0) {
            EXPECT_TRUE(peerWasReset(peer));
            close(peer);
        }
        h.destroy();
    }
}

TEST(CtcpClose, HardCloseCases) {
    struct Case {
        const char* name;
        BkCTCPConnType type;
        Boolean serviceSoft;
        Boolean connSoft;
    } cases[] = {
        {"service without soft close", bkCTCPConnTypeTCP, uFalse, uTrue},
        {"connection without soft close", bkCTCPConnTypeTCP, uTrue, uFalse},
        {"UNIX-domain", bkCTCPConnTypeUnTCP, uTrue, uTrue},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mSoftClose = k.serviceSoft;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
        int peer = -1;
        BkCTCPConn* c = h.push(&peer, k.type);
        ASSERT_NE(c, nullptr);
        c->mIsSoftClose = k.connSoft;
        h.mEvents.clear();
        ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
        EXPECT_EQ(h.holdNum(), 0u);
        EXPECT_EQ(c->mSoftTmID, 0u);
        EXPECT_EQ(c->mFd, -1);
        if (k.type == bkCTCPConnTypeTCP) {
            EXPECT_EQ(peerRead(peer), -ECONNRESET) << "linger 0 resets the peer";
        } else {
            EXPECT_EQ(peerRead(peer), 0);
        }
        h.pumpFor(20);
        EXPECT_TRUE(h.mEvents.empty());
        h.destroy();
        close(peer);
    }
}

TEST(CtcpClose, RequestArguments) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bkCTCPRequestDisConn(nullptr, c), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPRequestDisConn(h.mEnt, nullptr), bkRtn_BADARG);
    EXPECT_EQ(h.holdNum(), 1u);
    ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
    // A second request on the cleaned record only logs.
    EXPECT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
    EXPECT_EQ(h.holdNum(), 0u);
    h.destroy();
    close(peer);
}

TEST(CtcpClose, DestroyEndsEverythingSilently) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int p1, p2;
    BkCTCPConn* queued = h.push(&p1, bkCTCPConnTypeTCP);
    BkCTCPConn* soft = h.push(&p2, bkCTCPConnTypeTCP);
    ASSERT_NE(queued, nullptr);
    ASSERT_NE(soft, nullptr);
    int sz = 4096;
    setsockopt(queued->mFd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(p1, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    std::string big(4000, 'w');
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(bkCTCPConnSend(queued, &big[0], 4000, uFalse), bkRtn_SUCCESS);
    ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, soft), bkRtn_SUCCESS);
    xui32 tmId = soft->mSoftTmID;
    ASSERT_NE(tmId, 0u);
    h.mEvents.clear();
    h.destroy();
    EXPECT_TRUE(h.mEvents.empty());
    BkTTm ttm;
    EXPECT_NE(bkMTmGetUserTTm(h.mWorld, tmId, &ttm), bkRtn_SUCCESS) << "the expiry never comes";
    EXPECT_TRUE(peerWasReset(p1));
    EXPECT_TRUE(peerWasReset(p2));
    h.pumpFor(30);
    close(p1);
    close(p2);
}

// Whether the peer has ended its side is the socket's own state: its FIN or
// its reset counts at once, also while what it sent before waits unread;
// our own half-close, an open stream and a UNIX-domain stream do not.
TEST(CtcpClose, PeerEndedFollowsThePeersFinOrReset) {
    enum How { Open, PeerShutsWrite, PeerResets, PeerCloses, OwnShutdown, UnixPeerShuts };
    struct Case {
        const char* name;
        How how;
        bool ended;
    } cases[] = {
        {"open", Open, false},
        {"peer's FIN behind unread data", PeerShutsWrite, true},
        {"peer's reset behind unread data", PeerResets, true},
        {"peer closes", PeerCloses, true},
        {"own half-close", OwnShutdown, false},
        {"UNIX-domain peer shuts its side", UnixPeerShuts, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
        int peer = -1;
        BkCTCPConn* c =
            h.push(&peer, k.how == UnixPeerShuts ? bkCTCPConnTypeUnTCP : bkCTCPConnTypeTCP);
        ASSERT_NE(c, nullptr);
        // Nothing is read here: what the peer sends stays in the socket.
        ASSERT_EQ(bkCTCPConnPauseRead(c, uTrue), bkRtn_SUCCESS);
        ASSERT_EQ(send(peer, "unread", 6, MSG_NOSIGNAL), 6);
        switch (k.how) {
        case Open:
            break;
        case PeerShutsWrite:
        case UnixPeerShuts:
            ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
            break;
        case PeerResets: {
            linger lg{1, 0};
            ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
            close(peer);
            peer = -1;
            break;
        }
        case PeerCloses:
            close(peer);
            peer = -1;
            break;
        case OwnShutdown:
            ASSERT_EQ(bkCTCPConnShutdownWrite(c), bkRtn_SUCCESS);
            ASSERT_EQ(peerRead(peer), 0) << "the peer has our FIN";
            break;
        }
        // The peer's segments reach this side's socket through loopback:
        // its data first, then its end.
        auto unread = [&] {
            int n = 0;
            ioctl(c->mFd, FIONREAD, &n);
            return n;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while ((unread() != 6 || (k.ended && bkCTCPConnPeerEnded(c) != uTrue)) &&
               std::chrono::steady_clock::now() < end)
            usleep(1000);
        EXPECT_EQ(bkCTCPConnPeerEnded(c), k.ended ? uTrue : uFalse);
        EXPECT_EQ(unread(), 6) << "the data before the end is still there";
        h.destroy();
        if (peer >= 0)
            close(peer);
    }
    EXPECT_EQ(bkCTCPConnPeerEnded(nullptr), uFalse);
}
