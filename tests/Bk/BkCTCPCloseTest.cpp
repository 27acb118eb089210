// Closing: the owner's hard and soft disconnects, the soft-close window and
// its timer, and destruction of a service with live connections.
#include "BkCTCP.h"
#include "BkCTCPFixture.h"
#include "BkDrivenClock.h"
#include "BkTTm.h"
#include "ULog.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sstream>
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

namespace {

const char kSoftTimerLine[] = "<BkCTCPConn::mCleanHard> TIMER MUST BE CANCELDED!!!";
const char kSoftTimerCount[] =
    "<BkCTCPConn::mCleanHard> TIMER MUST BE CANCELDED!!!: %u more soft closes ended while their "
    "timer ran in the last %lld ms";

// The soft-close lines of a log: the event's own lines, the count lines,
// and the soft closes the count lines stand for.
struct SoftTimerLines {
    int firsts = 0;
    int counts = 0;
    long counted = 0;
    long long lastSpanMs = -1;
};
SoftTimerLines softTimerLines(const std::string& log) {
    SoftTimerLines r;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        const size_t at = l.find(kSoftTimerLine);
        if (at == std::string::npos)
            continue;
        unsigned more = 0;
        long long span = 0;
        if (sscanf(l.c_str() + at, kSoftTimerCount, &more, &span) == 2) {
            r.counts++;
            r.counted += more;
            r.lastSpanMs = span;
        } else if (l.size() == at + strlen(kSoftTimerLine)) {
            r.firsts++;
        } else {
            ADD_FAILURE() << "a line of neither form: " << l;
        }
    }
    return r;
}

} // namespace

// A burst of soft closes that end while their timer runs, whether the peer
// closed first or the timer expired: the first writes the line, the others
// are counted, one count line once the service's period has passed; after a
// silence the next writes its own line again, and a service that goes
// writes the count it still holds. Every timer is cancelled all the same.
TEST(CtcpClose, SoftClosesEndedWhileTheirTimerRanWriteOneLineThenACount) {
    enum How { PeerCloses, TimerExpires };
    for (How how : {PeerCloses, TimerExpires}) {
        SCOPED_TRACE(how == PeerCloses ? "the peer closes first" : "the timer expires");
        bktest::DrivenClock clock;
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mMaxEleNum = 40;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
        ULogCapture cap(LOG_MIN | LOG_CRIT, 0xFFFFFFFF);
        // n soft closes, ended together; the peers' ends closed.
        auto burst = [&](int n) {
            std::vector<int> peers;
            std::vector<xui32> timers;
            for (int i = 0; i < n; i++) {
                int peer = -1;
                BkCTCPConn* c = h.push(&peer, bkCTCPConnTypeTCP);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
                ASSERT_NE(c->mSoftTmID, 0u);
                peers.push_back(peer);
                timers.push_back(c->mSoftTmID);
            }
            if (how == PeerCloses) {
                for (int& p : peers) {
                    close(p);
                    p = -1;
                }
                ASSERT_TRUE(h.pumpUntil([&] { return h.holdNum() == 0; }, 2000));
            } else {
                ASSERT_TRUE(h.advanceUntil([&] { return h.holdNum() == 0; }, 2100));
            }
            for (xui32 id : timers) {
                BkTTm ttm;
                EXPECT_NE(bkMTmGetUserTTm(h.mWorld, id, &ttm), bkRtn_SUCCESS) << "timer " << id;
            }
            for (int p : peers)
                if (p >= 0)
                    close(p);
        };

        burst(5);
        SoftTimerLines l = softTimerLines(cap.takeAndGoOn());
        EXPECT_EQ(l.firsts, 1);
        EXPECT_EQ(l.counts, 0);
        burst(3); // within the period: counted too
        l = softTimerLines(cap.takeAndGoOn());
        EXPECT_EQ(l.firsts, 0);
        EXPECT_EQ(l.counts, 0);

        // The count comes from the service's timer, without a further close.
        std::string log;
        ASSERT_TRUE(h.advanceUntil(
            [&] {
                log += cap.takeAndGoOn();
                return softTimerLines(log).counts > 0;
            },
            BK_CTCP_SOFT_LOG_MS));
        l = softTimerLines(log);
        EXPECT_EQ(l.firsts, 0) << log;
        EXPECT_EQ(l.counts, 1) << log;
        EXPECT_EQ(l.counted, 7) << log;
        EXPECT_LE(l.lastSpanMs, (long long)BK_CTCP_SOFT_LOG_MS) << log;
        EXPECT_GE(l.lastSpanMs, (long long)BK_CTCP_SOFT_LOG_MS - 2100) << log;

        // A period without one ends the burst: the next has its own line.
        clock.step(BK_CTCP_SOFT_LOG_MS);
        h.advance(2);
        burst(3);
        l = softTimerLines(cap.takeAndGoOn());
        EXPECT_EQ(l.firsts, 1);
        EXPECT_EQ(l.counts, 0);

        h.destroy();
        l = softTimerLines(cap.take());
        EXPECT_EQ(l.firsts, 0);
        EXPECT_EQ(l.counts, 1) << "the service's end writes its count";
        EXPECT_EQ(l.counted, 2);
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
