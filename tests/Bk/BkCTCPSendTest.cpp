// Sending: writing at once or queueing in order, the write handler, the
// OVERFLOW event, TPKT sending, length limits and write errors.
#include "BkCTCP.h"
#include "BkCTCPFixture.h"
#include "GenPool.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using ctcptest::Harness;

namespace {

std::string numbered(xui32 seq, size_t len) {
    std::string m(len, static_cast<char>('A' + seq % 26));
    std::memcpy(&m[0], &seq, sizeof seq);
    return m;
}

// Reads what the non-blocking peer has, appending to out.
void drain(int peer, std::string* out) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        out->append(buf, static_cast<size_t>(n));
    }
}

void shrinkBuffers(int connFd, int peer) {
    int sz = 4096;
    setsockopt(connFd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
}

xui32 msgCount(BkCTCPConn* c) {
    xui32 n = 0;
    EXPECT_EQ(bkCTCPConnGetMsgCount(c, &n), bkRtn_SUCCESS);
    return n;
}

Boolean isWriting(BkCTCPConn* c) {
    Boolean w = uFalse;
    EXPECT_EQ(bkCTCPConnIsWriting(c, &w), bkRtn_SUCCESS);
    return w;
}

} // namespace

TEST(CtcpSend, MessageTakenWholeLeavesTheConnectionIdle) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    char msg[] = "hello";
    ASSERT_EQ(bkCTCPConnSend(c, msg, 5, uFalse), bkRtn_SUCCESS);
    EXPECT_EQ(isWriting(c), uFalse);
    EXPECT_EQ(msgCount(c), 0u);
    EXPECT_EQ(c->mSensorWrFd->mEnabled, 0);
    char got[8] = {0};
    ASSERT_TRUE(ctcptest::readAll(peer, got, 5));
    EXPECT_STREQ(got, "hello");
    h.destroy();
    close(peer);
}

TEST(CtcpSend, TinySocketBufferKeepsOrderAndGrowsTheQueue) {
    Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mOutBuffGorwNotifyFn = Harness::sGrow;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->mFd, peer);

    const xui32 kN = 200;
    const size_t kLen = 700;
    std::string want;
    for (xui32 i = 0; i < kN; i++) {
        std::string m = numbered(i, kLen);
        want += m;
        ASSERT_EQ(bkCTCPConnSend(c, &m[0], static_cast<xui32>(m.size()), uTrue), bkRtn_SUCCESS)
            << i;
    }
    EXPECT_EQ(isWriting(c), uTrue);
    EXPECT_GT(msgCount(c), 100u);
    EXPECT_EQ(c->mSensorWrFd->mEnabled, 1);
    // The queue outgrew its 65536 bytes: the notice got the old size.
    ASSERT_FALSE(h.mGrows.empty());
    EXPECT_EQ(h.mGrows[0], 65536);

    std::string got;
    h.pumpUntil(
        [&] {
            drain(peer, &got);
            return got.size() >= want.size();
        },
        5000);
    EXPECT_TRUE(got == want) << "bytes arrived out of order or lost";
    h.cycle(0);
    EXPECT_EQ(isWriting(c), uFalse);
    EXPECT_EQ(c->mSensorWrFd->mEnabled, 0);
    EXPECT_TRUE(h.mEvents.size() == 1u) << "only CONNECTED";
    h.destroy();
    close(peer);
}

TEST(CtcpSend, OneWritabilityEventWritesEveryQueuedMessage) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->mFd, peer);
    // Fill the socket until a part is pending.
    std::string big(3000, 'x');
    int guard = 0;
    while (c->mMsg->mDoingWrite == 0 && guard++ < 1000) {
        ASSERT_EQ(bkCTCPConnSend(c, &big[0], static_cast<xui32>(big.size()), uFalse),
                  bkRtn_SUCCESS);
    }
    ASSERT_EQ(c->mMsg->mDoingWrite, 1);
    char m[] = "abc";
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(bkCTCPConnSend(c, m, 3, uFalse), bkRtn_SUCCESS);
    EXPECT_EQ(msgCount(c), 3u);
    std::string got;
    drain(peer, &got);
    // The peer emptied its side: one event writes the pending part and all three.
    h.cycle(50);
    EXPECT_EQ(msgCount(c), 0u);
    EXPECT_EQ(isWriting(c), uFalse);
    drain(peer, &got);
    EXPECT_EQ(got.substr(got.size() - 9), "abcabcabc");
    h.destroy();
    close(peer);
}

TEST(CtcpSend, OverflowWithoutGrowthDropsTheMessageAndKeepsTheConnection) {
    Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mPoolGrowNum = 0;
    opt.mQueueLen = 4096;
    opt.mOutBuffGorwNotifyFn = Harness::sGrow;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->mFd, peer);
    h.mEvents.clear();
    bool wholeAtEvent = false;
    h.mOnEvent = [&](BkCTCPConn* cc, BkCTCPState s) {
        if (s == bkCTCPStateOVERFLOW)
            wholeAtEvent = cc->mEntity != nullptr && cc->mFd >= 0;
    };
    std::string want;
    xui32 seq = 0;
    BkRtn r = bkRtn_SUCCESS;
    while (seq < 1000) {
        std::string m = numbered(seq, 1000);
        r = bkCTCPConnSend(c, &m[0], 1000, uFalse);
        if (r != bkRtn_SUCCESS)
            break;
        want += m;
        seq++;
    }
    EXPECT_EQ(r, bkRtn_BADSTATE);
    ASSERT_EQ(h.mEvents.size(), 1u);
    EXPECT_EQ(h.mEvents[0].state, bkCTCPStateOVERFLOW);
    EXPECT_TRUE(wholeAtEvent);
    EXPECT_EQ(c->mState, bkCTCPStateCONNECTED);
    EXPECT_TRUE(h.mGrows.empty());
    EXPECT_EQ(c->mMsg->mOutgoingMsg->mQueueSize, 4096u);
    // Everything accepted before the overflow arrives, in order.
    std::string got;
    h.pumpUntil(
        [&] {
            drain(peer, &got);
            return got.size() >= want.size();
        },
        3000);
    EXPECT_TRUE(got == want);
    // The connection keeps working.
    char m[] = "after";
    EXPECT_EQ(bkCTCPConnSend(c, m, 5, uFalse), bkRtn_SUCCESS);
    h.destroy();
    close(peer);
}

TEST(CtcpSend, SendAfterPeerResetReportsAbortBeforeReturning) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer, bkCTCPConnTypeTCP);
    ASSERT_NE(c, nullptr);
    h.mEvents.clear();
    linger lg = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    usleep(50 * 1000);
    bool inSend = false;
    bool eventInSend = false;
    h.mOnEvent = [&](BkCTCPConn*, BkCTCPState s) {
        if (s == bkCTCPStateABORT)
            eventInSend = inSend;
    };
    char m[] = "late";
    inSend = true;
    BkRtn r = bkCTCPConnSend(c, m, 4, uFalse);
    inSend = false;
    EXPECT_EQ(r, bkRtn_BADSTATE);
    ASSERT_EQ(h.mEvents.size(), 1u);
    EXPECT_EQ(h.mEvents[0].state, bkCTCPStateABORT);
    EXPECT_TRUE(h.mEvents[0].hadEntity);
    EXPECT_TRUE(eventInSend);
    EXPECT_EQ(c->mEntity, nullptr);
    EXPECT_EQ(h.holdNum(), 0u);
    h.destroy();
}

TEST(CtcpSend, LengthLimits) {
    struct Case {
        const char* name;
        xui32 maxOpt;
        xui32 len;
        BkRtn want;
    } cases[] = {
        {"65535 under a larger maximum", 70000, 65535, bkRtn_SUCCESS},
        {"65536 is above 16 bits", 70000, 65536, bkRtn_BADSTATE},
        {"above the service maximum", 65000, 65001, bkRtn_BADSTATE},
        {"one byte", 65000, 1, bkRtn_SUCCESS},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mMaxReadHandleBufSize = k.maxOpt;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
        int peer = -1;
        BkCTCPConn* c = h.push(&peer);
        ASSERT_NE(c, nullptr);
        std::string m(k.len, 'q');
        EXPECT_EQ(bkCTCPConnSend(c, &m[0], k.len, uFalse), k.want);
        std::string got;
        if (k.want == bkRtn_SUCCESS) {
            h.pumpUntil(
                [&] {
                    drain(peer, &got);
                    return got.size() >= k.len;
                },
                2000);
            EXPECT_EQ(got.size(), k.len);
        } else {
            drain(peer, &got);
            EXPECT_TRUE(got.empty()) << "nothing written";
            EXPECT_EQ(c->mState, bkCTCPStateCONNECTED);
        }
        h.destroy();
        close(peer);
    }
}

TEST(CtcpSend, TpktHeadAndLimits) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    static BkCTCPParamsTPKT pkt;
    ASSERT_EQ(bkCTCPConnSendTPKT(c, &pkt, 0, uFalse), bkRtn_SUCCESS);
    unsigned char head[4];
    ASSERT_TRUE(ctcptest::readAll(peer, head, 4));
    EXPECT_EQ(head[0], 3);
    EXPECT_EQ(head[1], 0);
    EXPECT_EQ(head[2], 0);
    EXPECT_EQ(head[3], 4);

    std::memcpy(pkt.mBody, "body", 4);
    ASSERT_EQ(bkCTCPConnSendTPKT(c, &pkt, 4, uFalse), bkRtn_SUCCESS);
    unsigned char m[8];
    ASSERT_TRUE(ctcptest::readAll(peer, m, 8));
    EXPECT_EQ(m[3], 8);
    EXPECT_EQ(std::memcmp(m + 4, "body", 4), 0);

    EXPECT_EQ(bkCTCPConnSendTPKT(c, &pkt, 65532, uFalse), bkRtn_BADSTATE);
    EXPECT_EQ(bkCTCPConnSendTPKT(c, &pkt, 0xFFFFFFFFu, uFalse), bkRtn_BADSTATE);
    EXPECT_EQ(bkCTCPConnSendTPKT(nullptr, &pkt, 1, uFalse), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPConnSendTPKT(c, nullptr, 1, uFalse), bkRtn_BADARG);
    h.destroy();
    close(peer);
}

TEST(CtcpSend, RefusedWhenNotConnectedOrCleaned) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    char m[] = "x";
    EXPECT_EQ(bkCTCPConnSend(nullptr, m, 1, uFalse), bkRtn_BADARG);
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bkCTCPConnSend(c, nullptr, 1, uFalse), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPConnSend(c, m, 0, uFalse), bkRtn_BADARG);
    c->mState = bkCTCPStateINIT;
    EXPECT_EQ(bkCTCPConnSend(c, m, 1, uFalse), bkRtn_BADSTATE);
    c->mState = bkCTCPStateCONNECTED;
    ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
    EXPECT_EQ(bkCTCPConnSend(c, m, 1, uFalse), bkRtn_BADSTATE) << "a record the owner disconnected";
    h.destroy();
    close(peer);
}

TEST(CtcpSend, ReplacedQueueTakesLaterMessages) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->mFd, peer);
    GenPool* old = nullptr;
    ASSERT_EQ(bkCTCPConnGetOutgoingQ(c, &old), bkRtn_SUCCESS);
    GenPool* fresh = nullptr;
    ASSERT_EQ(old->mClone(&fresh, 131072), uTrue);
    fresh->mUserPtr = c;
    ASSERT_EQ(bkCTCPConnSetOutgoingQ(c, fresh), bkRtn_SUCCESS);
    std::string big(3000, 'y');
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(bkCTCPConnSend(c, &big[0], 3000, uFalse), bkRtn_SUCCESS);
    EXPECT_GT(fresh->mCurPCount, 0u);
    EXPECT_EQ(old->mCurPCount, 0u);
    xui32 space = 0;
    ASSERT_EQ(bkCTCPConnGetRemSpace(c, &space), bkRtn_SUCCESS);
    EXPECT_EQ(space, fresh->mRemSpace);
    h.destroy(); // frees the slot's queue, now the fresh one
    delete old;
    close(peer);
}

// A peer that never reads: the queue grows step by step to its cap, every
// step announced with the old size, and the message past the cap is refused
// with the connection kept. The work is linear in the bytes queued: a step
// that copied the whole queue into a fresh buffer would touch the pages of
// every earlier size again (hundreds of times the cap; the time itself is
// measured in GenPoolBench).
TEST(CtcpSend, NonReadingPeerQueueReachesItsCap) {
    Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mOutBuffGorwNotifyFn = Harness::sGrow;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->mFd, peer);
    const xui32 step = c->mMsg->mOutgoingMsg->mPoolGrowSize;
    ASSERT_GT(step, 0u);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's realloc always copies: a smaller cap keeps this quick.
    c->mMsg->mOutgoingMsg->mMaxGrowSize = 64 * step;
    const bool countPages = false;
#else
    const bool countPages = true;
#endif
    std::string m(60000, 'q');
    BkRtn r = bkRtn_SUCCESS;
    xui32 sent = 0;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    while (sent < 5000) {
        r = bkCTCPConnSend(c, &m[0], static_cast<xui32>(m.size()), uFalse);
        if (r != bkRtn_SUCCESS)
            break;
        sent++;
    }
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(r, bkRtn_BADSTATE);
    GenPool* q = c->mMsg->mOutgoingMsg;
    const long pages = static_cast<long>(q->mMaxGrowSize / static_cast<xui32>(getpagesize()));
    if (countPages) {
        EXPECT_LT(after.ru_minflt - before.ru_minflt, 4 * pages)
            << "pages touched while the queue grew to " << q->mQueueSize << " bytes";
    }
    EXPECT_EQ(q->mQueueSize, q->mMaxGrowSize - q->mMaxGrowSize % step);
    ASSERT_FALSE(h.mGrows.empty());
    for (size_t i = 0; i < h.mGrows.size(); i++)
        ASSERT_EQ(h.mGrows[i], static_cast<int>(65536 + step * i)) << i;
    EXPECT_EQ(c->mState, bkCTCPStateCONNECTED);
    EXPECT_GT(sent, q->mMaxGrowSize / 65536u);
    h.destroy();
    close(peer);
}

// The queued bytes count what waits in the queue and the unwritten part of
// the message being written; with the socket, what the peer has not taken.
TEST(CtcpSend, QueuedBytesFollowTheQueueAndTheSocket) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer, bkCTCPConnTypeTCP);
    ASSERT_NE(c, nullptr);
    shrinkBuffers(c->mFd, peer);
    xui32 q = 1;
    ASSERT_EQ(bkCTCPConnGetQueuedBytes(c, &q), bkRtn_SUCCESS);
    EXPECT_EQ(q, 0u);
    const size_t kLen = 1000;
    const xui32 kN = 100;
    std::string want;
    for (xui32 i = 0; i < kN; i++) {
        std::string m = numbered(i, kLen);
        want += m;
        ASSERT_EQ(bkCTCPConnSend(c, &m[0], (xui32)m.size(), uTrue), bkRtn_SUCCESS);
    }
    ASSERT_EQ(bkCTCPConnGetQueuedBytes(c, &q), bkRtn_SUCCESS);
    xui32 withSock = 0;
    ASSERT_EQ(bkCTCPConnGetQueuedBytes(c, &withSock, uTrue), bkRtn_SUCCESS);
    // Most of it waits; each queued record carries its head.
    EXPECT_GT(q, (kN / 2) * kLen);
    EXPECT_LE(q, kN * (kLen + 48));
    EXPECT_GT(withSock, q) << "the socket holds what the peer has not taken";
    std::string got;
    h.pumpUntil(
        [&] {
            drain(peer, &got);
            return got.size() >= want.size();
        },
        5000);
    EXPECT_TRUE(got == want);
    h.cycle(0);
    ASSERT_EQ(bkCTCPConnGetQueuedBytes(c, &q, uTrue), bkRtn_SUCCESS);
    EXPECT_EQ(q, 0u);
    EXPECT_EQ(bkCTCPConnGetQueuedBytes(nullptr, &q), bkRtn_BADARG);
    h.destroy();
    close(peer);
}

// ---- Batches ------------------------------------------------------------------

namespace {

// A TPKT message of `len` bytes in all, its body filled with `fill`.
std::string tpkt(size_t len, char fill) {
    std::string m(len, fill);
    m[0] = 3;
    m[1] = 0;
    m[2] = static_cast<char>((len >> 8) & 0xFF);
    m[3] = static_cast<char>(len & 0xFF);
    return m;
}

int pendingAt(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A TPKT service whose pushed TCP connection serves requests in batches:
// every request read is answered at once with a 10-byte message ('a' + its
// order), unless the test's own callback says otherwise.
struct Batch {
    Harness h;
    int peer = -1;
    BkCTCPConn* c = nullptr;
    std::vector<int> peerPendingAtSend; // bytes at the peer after each send
    std::vector<BkRtn> sendRtn;

    bool start(xui32 perEvent = 8, BkCTCPInitOpt* opt = nullptr) {
        if (!h.init(bkCTCPEntityTPKT, opt))
            return false;
        c = h.push(&peer, bkCTCPConnTypeTCP);
        if (c == nullptr || bkCTCPConnSetBatch(c, perEvent) != bkRtn_SUCCESS)
            return false;
        // A read that would wait for bytes never written fails instead.
        timeval tv{2, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        h.mEvents.clear(); // the CONNECTED of the push
        h.mOnRead = [this](BkCTCPConn* conn, xc8*, xui32) { answer(conn); };
        return true;
    }
    void answer(BkCTCPConn* conn) {
        std::string a = tpkt(10, static_cast<char>('a' + sendRtn.size()));
        sendRtn.push_back(bkCTCPConnSend(conn, &a[0], 10, uTrue));
        peerPendingAtSend.push_back(pendingAt(peer));
    }
    ~Batch() {
        h.destroy();
        if (peer >= 0)
            close(peer);
    }
};

} // namespace

// The requests one readiness event finds are read in that event, and their
// answers leave together when the pass ends, in one write; a lone request's
// answer leaves in the pass that read it.
TEST(CtcpBatch, RequestsOfOnePassAreAnsweredWithOneWrite) {
    Batch b;
    ASSERT_TRUE(b.start());
    std::string reqs = tpkt(8, 'x') + tpkt(8, 'y') + tpkt(8, 'z');
    ASSERT_TRUE(ctcptest::writeAll(b.peer, reqs.data(), reqs.size()));
    ULogCapture cap(LOG_DEB0, LOG_LIBBK);
    ASSERT_TRUE(b.h.pumpUntil([&] { return b.h.mMsgs.size() == 3; }));
    const std::string log = cap.take();
    EXPECT_EQ(b.h.mMsgCycle,
              (std::vector<xui32>{b.h.mMsgCycle[0], b.h.mMsgCycle[0], b.h.mMsgCycle[0]}));
    EXPECT_EQ(b.sendRtn, (std::vector<BkRtn>{bkRtn_SUCCESS, bkRtn_SUCCESS, bkRtn_SUCCESS}));
    // Nothing was written while the pass ran; everything right after it.
    EXPECT_EQ(b.peerPendingAtSend, (std::vector<int>{0, 0, 0}));
    char got[30];
    ASSERT_TRUE(ctcptest::readAll(b.peer, got, 30));
    EXPECT_EQ(std::string(got, 30), tpkt(10, 'a') + tpkt(10, 'b') + tpkt(10, 'c'));
    EXPECT_EQ(countOf(log, "write:fd("), 1u) << log;
    EXPECT_EQ(countOf(log, "<mWriteMsgToSock> write:fd("), 0u) << log;
    EXPECT_EQ(isWriting(b.c), uFalse);
    // One read took the three requests, and left room: no read went to find
    // the socket empty.
    EXPECT_EQ(countOf(log, "readAhead:fd("), 1u) << log;
    EXPECT_EQ(b.c->mMsg->mAheadLen, 0u);

    const xui32 before = b.h.mCycle;
    std::string one = tpkt(8, 'w');
    ASSERT_TRUE(ctcptest::writeAll(b.peer, one.data(), one.size()));
    ASSERT_TRUE(b.h.pumpUntil([&] { return b.h.mMsgs.size() == 4; }));
    EXPECT_GT(b.h.mCycle, before);
    EXPECT_EQ(pendingAt(b.peer), 10) << "the answer left in the pass that read the request";
}

// Outside a pass a send is written at once, as without batches; inside one,
// until the pass ends, the gathered answer is pending output.
TEST(CtcpBatch, SendOutsideAPassIsWrittenAtOnce) {
    Batch b;
    ASSERT_TRUE(b.start());
    std::string m = tpkt(10, 'o');
    ASSERT_EQ(bkCTCPConnSend(b.c, &m[0], 10, uTrue), bkRtn_SUCCESS);
    EXPECT_EQ(isWriting(b.c), uFalse);
    EXPECT_EQ(pendingAt(b.peer), 10);
    std::vector<Boolean> writing;
    std::vector<xui32> queued;
    b.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
        b.answer(conn);
        writing.push_back(isWriting(conn));
        xui32 q = 0;
        bkCTCPConnGetQueuedBytes(conn, &q);
        queued.push_back(q);
    };
    std::string r = tpkt(8, 'r');
    ASSERT_TRUE(ctcptest::writeAll(b.peer, r.data(), r.size()));
    ASSERT_TRUE(b.h.pumpUntil([&] { return pendingAt(b.peer) == 20; }));
    EXPECT_EQ(writing, std::vector<Boolean>{uTrue});
    EXPECT_EQ(queued, std::vector<xui32>{10});
}

// A write that fails when the pass ends reports ABORT through the event
// callback, as for any pending output; the send itself had succeeded.
TEST(CtcpBatch, WriteErrorAtThePassEndReportsAbort) {
    Batch b;
    ASSERT_TRUE(b.start());
    b.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
        // The socket refuses writes from now on (reading still finds the
        // peer quiet): the answer is taken, its write fails.
        shutdown(conn->mFd, SHUT_WR);
        b.answer(conn);
    };
    xui32 eventCycle = 0;
    b.h.mOnEvent = [&](BkCTCPConn*, BkCTCPState) { eventCycle = b.h.mCycle; };
    std::string r = tpkt(8, 'r');
    ASSERT_TRUE(ctcptest::writeAll(b.peer, r.data(), r.size()));
    ULogCapture cap(LOG_CRIT, LOG_APP);
    ASSERT_TRUE(b.h.pumpUntil([&] { return !b.h.mEvents.empty(); }));
    const std::string log = cap.take();
    EXPECT_EQ(b.sendRtn, std::vector<BkRtn>{bkRtn_SUCCESS});
    ASSERT_EQ(b.h.mEvents.size(), 1u);
    EXPECT_EQ(b.h.mEvents[0].state, bkCTCPStateABORT);
    EXPECT_EQ(eventCycle, b.h.mMsgCycle[0]) << "at the end of the pass that read the request";
    EXPECT_NE(log.find("<bkCTCPHandleWrFdFn> ERROR: MsgWrite fd("), std::string::npos) << log;
    EXPECT_EQ(b.h.holdNum(), 0u);
}

// What a pass gathered is written before the connection goes or is handed
// on: a disconnect (soft: the peer sees the answer, then the end) and a
// take-out (the holder's descriptor has nothing of ours left to write).
TEST(CtcpBatch, ConnectionEndingInThePassWritesWhatItGathered) {
    for (int takeOut = 0; takeOut < 2; takeOut++) {
        SCOPED_TRACE(takeOut ? "take-out" : "disconnect");
        Batch b;
        ASSERT_TRUE(b.start());
        int handed = -1;
        b.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
            b.answer(conn);
            if (takeOut) {
                BkCTCPConnSpec taken;
                ASSERT_EQ(bkCTCPEntityTakeOut(b.h.mEnt, conn, &taken), bkRtn_SUCCESS);
                handed = taken.mFd;
            } else {
                ASSERT_EQ(bkCTCPRequestDisConn(b.h.mEnt, conn), bkRtn_SUCCESS);
            }
        };
        std::string r = tpkt(8, 'r');
        ASSERT_TRUE(ctcptest::writeAll(b.peer, r.data(), r.size()));
        ASSERT_TRUE(b.h.pumpUntil([&] { return !b.h.mMsgs.empty(); }));
        b.h.cycle(0);
        char got[10];
        ASSERT_TRUE(ctcptest::readAll(b.peer, got, 10));
        EXPECT_EQ(std::string(got, 10), tpkt(10, 'a'));
        if (takeOut) {
            EXPECT_EQ(pendingAt(b.peer), 0);
            close(handed);
        } else {
            char c;
            EXPECT_EQ(recv(b.peer, &c, 1, 0), 0) << "the end of the stream follows the answer";
        }
    }
}

// Answers that outgrow the send buffer: what the pass gathered goes when
// the next one does not fit, and every answer arrives in order.
TEST(CtcpBatch, AnswersBeyondTheSendBufferKeepTheirOrder) {
    Batch b;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mBuffLen = 64;
    ASSERT_TRUE(b.start(8, &opt));
    b.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
        for (int i = 0; i < 5; i++)
            b.answer(conn); // 5 x 10 bytes per request, 64 bytes of buffer
    };
    std::string reqs = tpkt(8, 'x') + tpkt(8, 'y');
    ASSERT_TRUE(ctcptest::writeAll(b.peer, reqs.data(), reqs.size()));
    ASSERT_TRUE(b.h.pumpUntil([&] { return pendingAt(b.peer) == 100; }));
    char got[100];
    ASSERT_TRUE(ctcptest::readAll(b.peer, got, 100));
    std::string want;
    for (int i = 0; i < 10; i++)
        want += tpkt(10, static_cast<char>('a' + i));
    EXPECT_EQ(std::string(got, 100), want);
    // Six answers fit the buffer; the seventh sent them first.
    ASSERT_EQ(b.peerPendingAtSend.size(), 10u);
    EXPECT_EQ(b.peerPendingAtSend[5], 0);
    EXPECT_EQ(b.peerPendingAtSend[6], 60);
}

// A read callback that pauses its connection ends the batch there; the
// rest is read once reading resumes. A new connection in the slot starts
// without batches.
TEST(CtcpBatch, PauseEndsTheBatchAndANewConnectionStartsWithout) {
    Batch b;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mSoftClose = uFalse; // the slot is free at once
    ASSERT_TRUE(b.start(8, &opt));
    b.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
        b.answer(conn);
        if (b.h.mMsgs.size() == 1)
            bkCTCPConnPauseRead(conn, uTrue);
    };
    std::string reqs = tpkt(8, 'x') + tpkt(8, 'y') + tpkt(8, 'z');
    ASSERT_TRUE(ctcptest::writeAll(b.peer, reqs.data(), reqs.size()));
    ASSERT_TRUE(b.h.pumpUntil([&] { return pendingAt(b.peer) == 10; }));
    b.h.pumpFor(20);
    EXPECT_EQ(b.h.mMsgs.size(), 1u);
    ASSERT_EQ(bkCTCPConnPauseRead(b.c, uFalse), bkRtn_SUCCESS);
    ASSERT_TRUE(b.h.pumpUntil([&] { return b.h.mMsgs.size() == 3; }));

    BkCTCPMsg* slotMsg = b.c->mMsg;
    ASSERT_EQ(bkCTCPRequestDisConn(b.h.mEnt, b.c), bkRtn_SUCCESS);
    int peer2 = -1;
    BkCTCPConn* c2 = b.h.push(&peer2, bkCTCPConnTypeTCP);
    ASSERT_EQ(c2, b.c) << "the freed slot is taken again";
    EXPECT_EQ(c2->mMsg, slotMsg);
    EXPECT_EQ(c2->mMsg->mBatchNum, 0u);
    EXPECT_EQ(bkCTCPConnSetBatch(nullptr, 4), bkRtn_BADARG);
    close(peer2);
}
