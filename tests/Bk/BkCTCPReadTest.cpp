// Connection services: options, slots and magic keys, and reading with the
// three framings over socket pairs pushed into a service.
#include "BkCTCP.h"
#include "BkCTCPFixture.h"
#include "BkDrivenClock.h"
#include "ULog.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using ctcptest::Harness;

namespace {

std::string tpkt(xui16 total, const std::string& body, xui8 vrsn = 3, xui8 resv = 0) {
    std::string m(4, '\0');
    m[0] = static_cast<char>(vrsn);
    m[1] = static_cast<char>(resv);
    m[2] = static_cast<char>(total >> 8);
    m[3] = static_cast<char>(total & 0xFF);
    return m + body;
}

// Fixed head of 8 bytes: a 32-bit body length in host order, then 4 bytes.
const xui32 kHead = 8;
xui32 headLen8(xc8* head) {
    xui32 v;
    std::memcpy(&v, head, 4);
    return v;
}
std::string fixedMsg(xui32 bodyLenField, const std::string& body) {
    std::string m(kHead, 'h');
    std::memcpy(&m[0], &bodyLenField, 4);
    return m + body;
}

BkCTCPMsg* slotMsg(BkCTCPEntity* e, xui32 idx) {
    return static_cast<BkCTCPMsg*>(e->mConnArray->mArray[idx]->mPtr);
}

bool peerSeesEnd(int peer) {
    char b[16];
    ssize_t n = read(peer, b, sizeof b);
    return n <= 0;
}

// The framed readings run without batches and with them (reading ahead):
// the same messages, the same refusals, the same events.
const xui32 kBatches[] = {0, 8};

// A pushed connection with batches of `batch` messages (0: none).
BkCTCPConn* pushWith(Harness& h, int* peer, xui32 batch) {
    BkCTCPConn* c = h.push(peer);
    if (c != nullptr && batch > 0 && bkCTCPConnSetBatch(c, batch) != bkRtn_SUCCESS)
        return nullptr;
    return c;
}

} // namespace

TEST(CtcpService, DefaultsAndBufferLengths) {
    BkCTCPInitOpt o;
    ASSERT_EQ(bkCTCPInitOptSetDefault(&o), bkRtn_SUCCESS);
    EXPECT_EQ(o.mMaxEleNum, 20u);
    EXPECT_EQ(o.mGrowNum, 20u);
    EXPECT_EQ(o.mBuffLen, 1024u);
    EXPECT_EQ(o.mQueueLen, 65536u);
    EXPECT_EQ(o.mHandleHead, nullptr);
    EXPECT_EQ(o.mHeadLen, 0u);
    EXPECT_EQ(o.mPoolGrowNum, 65536u);
    EXPECT_EQ(o.mMaxReadHandleBufSize, 65000u);
    EXPECT_EQ(o.mSockBuffLen, 256000u);
    EXPECT_EQ(o.mOnePollRcvNum, 1u);
    EXPECT_EQ(o.mOutBuffGorwNotifyFn, nullptr);
    EXPECT_EQ(o.mSoftClose, uTrue);
    EXPECT_EQ(bkCTCPInitOptSetDefault(nullptr), bkRtn_BADARG);

    struct Case {
        BkCTCPEntityType type;
        xui32 buffLen;
        xui32 headLenOpt;
        xui32 wantBuff;
        xui32 wantHead;
    } cases[] = {
        {bkCTCPEntityNoHead, 100000, 24, 65000, 0},
        {bkCTCPEntityTPKT, 512, 24, 512, 4},
        {bkCTCPEntityHead, 1024, 24, 1024, 24},
    };
    for (const Case& c : cases) {
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mBuffLen = c.buffLen;
        opt.mHeadLen = c.headLenOpt;
        opt.mHandleHead = headLen8;
        ASSERT_TRUE(h.init(c.type, &opt));
        EXPECT_EQ(h.mEnt->mBuffLen, c.wantBuff);
        EXPECT_EQ(h.mEnt->mHeadLen, c.wantHead);
        EXPECT_EQ(slotMsg(h.mEnt, 0)->mReadBuffLen, c.wantBuff);
        EXPECT_EQ(h.mEnt->mSoftIntv, 2000u);
        EXPECT_EQ(h.holdNum(), 0u);
        h.destroy();
    }
    BkCTCPEntity* e = nullptr;
    EXPECT_EQ(bkCTCPInit(nullptr, bkCTCPEntityTPKT, nullptr, nullptr, nullptr, &o, &e),
              bkRtn_BADARG);
}

TEST(CtcpService, SlotGrowthAndMagicKeys) {
    Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mMaxEleNum = 2;
    opt.mGrowNum = 2;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
    int p[3];
    BkCTCPConn* c0 = h.push(&p[0]);
    BkCTCPConn* c1 = h.push(&p[1]);
    ASSERT_NE(c0, nullptr);
    ASSERT_NE(c1, nullptr);
    BkCTCPMagicKey k0 = c0->mMagicKey;
    BkCTCPConn* c2 = h.push(&p[2]);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(h.mEnt->mConnArray->mMaxEleNum, 4u);
    EXPECT_NE(slotMsg(h.mEnt, 3), nullptr) << "a grown slot gets its own I/O record";
    EXPECT_EQ(h.holdNum(), 3u);
    EXPECT_EQ(h.mEvents.size(), 3u) << "each push-in reports CONNECTED";

    // The slot's next connection: same address and index, larger count.
    ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, c0), bkRtn_SUCCESS);
    int q;
    BkCTCPConn* again = h.push(&q);
    EXPECT_EQ(again, c0);
    EXPECT_EQ(again->mMagicKey & 0xFFFFFFFFull, k0 & 0xFFFFFFFFull);
    EXPECT_GT(again->mMagicKey >> 32, k0 >> 32);
    h.destroy();
    for (int fd : {p[0], p[1], p[2], q})
        close(fd);

    // A full service without growth refuses the next connection.
    Harness f;
    opt.mGrowNum = 0;
    ASSERT_TRUE(f.init(bkCTCPEntityNoHead, &opt));
    int a, b, c;
    ASSERT_NE(f.push(&a), nullptr);
    ASSERT_NE(f.push(&b), nullptr);
    EXPECT_EQ(f.push(&c), nullptr);
    f.destroy();
    close(a);
    close(b);
}

TEST(CtcpService, TextsAndRecordImage) {
    char buf[32];
    EXPECT_STREQ(bkCTCPState2Str(bkCTCPStateRSVD, nullptr), "Unknown");
    EXPECT_EQ(bkCTCPState2Str(bkCTCPStateCONNECTED, buf), buf);
    EXPECT_STREQ(buf, "bkCTCPStateCONNECTED");
    EXPECT_STREQ(bkCTCPChoice2Str(static_cast<BkCTCPChoice>(7), nullptr), "Unknown");
    EXPECT_STREQ(bkCTCPConnPrintInfo(nullptr, buf, 32), "");
    EXPECT_EQ(bkCTCPConnGetSize(), 528);

    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int p;
    BkCTCPConn* c = h.push(&p);
    ASSERT_NE(c, nullptr);
    char small[10];
    EXPECT_EQ(bkCTCPConnPrintInfo(c, small, sizeof small), small);
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_EQ(std::string(small), std::string(c->mPrintInfo()).substr(0, 9));
    void* up = &p;
    ASSERT_EQ(bkCTCPConnSetUserPtr(c, up), bkRtn_SUCCESS);
    EXPECT_EQ(bkCTCPConnSetUserPtr(c, nullptr), bkRtn_BADARG);
    void* got = nullptr;
    ASSERT_EQ(bkCTCPConnGetUserPtr(c, &got), bkRtn_SUCCESS);
    EXPECT_EQ(got, up);
    h.destroy();
    close(p);
}

// ---- TPKT -------------------------------------------------------------------

TEST(CtcpRead, TpktLengths) {
    struct Case {
        const char* name;
        std::string wire;
        bool delivered;
        BkCTCPState event; // INIT: none
    } cases[] = {
        {"length 0", tpkt(0, ""), false, bkCTCPStateABORT},
        {"length 1", tpkt(1, ""), false, bkCTCPStateABORT},
        {"length 2", tpkt(2, ""), false, bkCTCPStateABORT},
        {"length 3", tpkt(3, ""), false, bkCTCPStateABORT},
        {"head alone", tpkt(4, ""), true, bkCTCPStateINIT},
        {"body", tpkt(9, "hello"), true, bkCTCPStateINIT},
        {"odd version and reserved", tpkt(6, "ok", 7, 9), true, bkCTCPStateINIT},
        {"above the maximum", tpkt(65535, "x"), false, bkCTCPStateABORT},
    };
    for (xui32 batch : kBatches)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (batch ? ", batches" : ""));
            Harness h;
            ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
            int peer = -1;
            BkCTCPConn* conn = pushWith(h, &peer, batch);
            ASSERT_NE(conn, nullptr);
            h.mEvents.clear();
            ASSERT_TRUE(ctcptest::writeAll(peer, c.wire.data(), c.wire.size()));
            h.pumpUntil([&] { return !h.mMsgs.empty() || !h.mEvents.empty(); }, 1000);
            if (c.delivered) {
                ASSERT_EQ(h.mMsgs.size(), 1u);
                const std::string& m = h.mMsgs[0];
                ASSERT_EQ(m.size(), c.wire.size());
                // The callback sees the length in host byte order.
                xui16 len;
                std::memcpy(&len, m.data() + 2, 2);
                EXPECT_EQ(len, m.size());
                EXPECT_EQ(m.substr(4), c.wire.substr(4));
                EXPECT_EQ(m.substr(0, 2), c.wire.substr(0, 2));
                EXPECT_TRUE(h.mEvents.empty());
            } else {
                EXPECT_TRUE(h.mMsgs.empty());
                ASSERT_EQ(h.mEvents.size(), 1u);
                EXPECT_EQ(h.mEvents[0].state, c.event);
                EXPECT_TRUE(h.mEvents[0].hadEntity);
                EXPECT_EQ(h.holdNum(), 0u);
                EXPECT_TRUE(peerSeesEnd(peer));
            }
            h.destroy();
            close(peer);
        }
}

// ---- Fixed head -------------------------------------------------------------

TEST(CtcpRead, FixedHeadLengthsAgainstTheMaximum) {
    const xui32 kMax = 3000; // above the 1024-byte starting buffer
    struct Case {
        const char* name;
        xui32 field;
        bool delivered;
    } cases[] = {
        {"head alone", 0, true},
        {"small body", 10, true},
        {"exactly the maximum", kMax, true},
        {"one above the maximum", kMax + 1, false},
        {"top bit set", 0x80000000u, false},
        {"huge", 0x7FFFFFFFu, false},
    };
    for (xui32 batch : kBatches)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (batch ? ", batches" : ""));
            Harness h;
            BkCTCPInitOpt opt;
            bkCTCPInitOptSetDefault(&opt);
            opt.mHeadLen = kHead;
            opt.mHandleHead = headLen8;
            opt.mMaxReadHandleBufSize = kMax;
            ASSERT_TRUE(h.init(bkCTCPEntityHead, &opt));
            int peer = -1;
            BkCTCPConn* conn = pushWith(h, &peer, batch);
            ASSERT_NE(conn, nullptr);
            xui32 idx = conn->mArrId;
            h.mEvents.clear();
            std::string body(c.delivered ? c.field : 16, 'b');
            for (size_t i = 0; i < body.size(); i++)
                body[i] = static_cast<char>('a' + i % 26);
            std::string wire = fixedMsg(c.field, body);
            ASSERT_TRUE(ctcptest::writeAll(peer, wire.data(), wire.size()));
            h.pumpUntil([&] { return !h.mMsgs.empty() || !h.mEvents.empty(); }, 1000);
            if (c.delivered) {
                ASSERT_EQ(h.mMsgs.size(), 1u);
                EXPECT_EQ(h.mMsgs[0], wire) << "head included, in order";
                EXPECT_TRUE(h.mEvents.empty());
                // The slot keeps a buffer grown to exactly the longest message.
                xui32 want = kHead + c.field > 1024 ? kHead + c.field : 1024;
                EXPECT_EQ(slotMsg(h.mEnt, idx)->mReadBuffLen, want);
            } else {
                EXPECT_TRUE(h.mMsgs.empty());
                ASSERT_EQ(h.mEvents.size(), 1u);
                EXPECT_EQ(h.mEvents[0].state, bkCTCPStateABORT);
                // Refused on the head alone: nothing was allocated for it.
                EXPECT_EQ(slotMsg(h.mEnt, idx)->mReadBuffLen, 1024u);
            }
            h.destroy();
            close(peer);
        }
}

TEST(CtcpRead, BytesArrivingOneByOne) {
    struct Case {
        BkCTCPEntityType type;
        std::string wire;
    } cases[] = {
        {bkCTCPEntityTPKT, tpkt(12, "abcdefgh")},
        {bkCTCPEntityHead, fixedMsg(5, "vwxyz")},
    };
    for (xui32 batch : kBatches)
        for (const Case& c : cases) {
            SCOPED_TRACE(batch ? "batches" : "message by message");
            Harness h;
            BkCTCPInitOpt opt;
            bkCTCPInitOptSetDefault(&opt);
            opt.mHeadLen = kHead;
            opt.mHandleHead = headLen8;
            ASSERT_TRUE(h.init(c.type, &opt));
            int peer = -1;
            ASSERT_NE(pushWith(h, &peer, batch), nullptr);
            for (size_t i = 0; i < c.wire.size(); i++) {
                ASSERT_TRUE(h.mMsgs.empty()) << "delivered early, after byte " << i;
                ASSERT_TRUE(ctcptest::writeAll(peer, &c.wire[i], 1));
                h.cycle(5);
                h.cycle(0);
            }
            h.pumpUntil([&] { return !h.mMsgs.empty(); }, 500);
            ASSERT_EQ(h.mMsgs.size(), 1u);
            std::string want = c.wire;
            if (c.type == bkCTCPEntityTPKT) {
                xui16 len = static_cast<xui16>(want.size());
                std::memcpy(&want[2], &len, 2);
            }
            EXPECT_EQ(h.mMsgs[0], want);
            EXPECT_TRUE(h.mEvents.size() == 1u && h.mEvents[0].state == bkCTCPStateCONNECTED);
            h.destroy();
            close(peer);
        }
}

TEST(CtcpRead, PacingDeliversPerReadinessEvent) {
    for (xui32 pacing : {1u, 2u}) {
        SCOPED_TRACE(pacing);
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mOnePollRcvNum = pacing;
        ASSERT_TRUE(h.init(bkCTCPEntityTPKT, &opt));
        int peer = -1;
        ASSERT_NE(h.push(&peer), nullptr);
        std::string two = tpkt(5, "1") + tpkt(6, "22");
        ASSERT_TRUE(ctcptest::writeAll(peer, two.data(), two.size()));
        h.pumpUntil([&] { return h.mMsgs.size() >= 2; }, 1000);
        ASSERT_EQ(h.mMsgs.size(), 2u);
        EXPECT_EQ(h.mMsgs[0].substr(4), "1");
        EXPECT_EQ(h.mMsgs[1].substr(4), "22");
        if (pacing == 1) {
            EXPECT_LT(h.mMsgCycle[0], h.mMsgCycle[1]) << "one message per readiness event";
        } else {
            EXPECT_EQ(h.mMsgCycle[0], h.mMsgCycle[1]) << "both in one readiness event";
        }
        h.destroy();
        close(peer);
    }
}

TEST(CtcpRead, ReadCallbackDisconnectsInTheMiddleOfABurst) {
    for (xui32 batch : kBatches) {
        SCOPED_TRACE(batch ? "batches" : "message by message");
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mOnePollRcvNum = 8;
        ASSERT_TRUE(h.init(bkCTCPEntityTPKT, &opt));
        int peer = -1;
        BkCTCPConn* conn = pushWith(h, &peer, batch);
        ASSERT_NE(conn, nullptr);
        h.mEvents.clear();
        h.mOnRead = [&](BkCTCPConn* c, xc8*, xui32) {
            if (h.mMsgs.size() == 2) {
                EXPECT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
            }
        };
        std::string burst = tpkt(5, "a") + tpkt(5, "b") + tpkt(5, "c") + tpkt(5, "d");
        ASSERT_TRUE(ctcptest::writeAll(peer, burst.data(), burst.size()));
        h.pumpUntil([&] { return h.mMsgs.size() >= 2; }, 1000);
        h.pumpFor(30);
        EXPECT_EQ(h.mMsgs.size(), 2u);
        EXPECT_TRUE(h.mEvents.empty()) << "the owner's own disconnect reports nothing";
        EXPECT_EQ(h.holdNum(), 0u);
        EXPECT_EQ(conn->mEntity, nullptr);
        EXPECT_EQ(conn->mFd, -1);
        EXPECT_TRUE(peerSeesEnd(peer));
        h.destroy();
        close(peer);
    }
}

TEST(CtcpRead, PeerCloseReportsCloseOnceWithTheRecordWhole) {
    for (xui32 batch : kBatches)
        for (bool midMessage : {false, true}) {
            SCOPED_TRACE(std::string(midMessage ? "mid-message" : "between messages") +
                         (batch ? ", batches" : ""));
            Harness h;
            ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
            int peer = -1;
            BkCTCPConn* conn = pushWith(h, &peer, batch);
            ASSERT_NE(conn, nullptr);
            h.mEvents.clear();
            int fdAtEvent = -2;
            h.mOnEvent = [&](BkCTCPConn* c, BkCTCPState) {
                fdAtEvent = c->mFd;
                // A request inside the closing event changes nothing.
                EXPECT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
                EXPECT_NE(c->mEntity, nullptr);
            };
            if (midMessage) {
                std::string part = tpkt(20, "abc");
                ASSERT_TRUE(ctcptest::writeAll(peer, part.data(), part.size()));
            }
            close(peer);
            // The close line names no errno of an earlier failed call.
            std::string log = uLogCaptured(LOG_CRIT, [&] {
                errno = EINTR;
                h.pumpUntil([&] { return !h.mEvents.empty(); }, 1000);
            });
            EXPECT_NE(log.find("socket readLen(0) errno(0)("), std::string::npos) << log;
            h.pumpFor(20);
            ASSERT_EQ(h.mEvents.size(), 1u);
            EXPECT_EQ(h.mEvents[0].state, bkCTCPStateCLOSE);
            EXPECT_GE(fdAtEvent, 0);
            EXPECT_TRUE(h.mMsgs.empty());
            EXPECT_EQ(conn->mEntity, nullptr);
            EXPECT_EQ(conn->mMsg, nullptr);
            EXPECT_EQ(conn->mFd, -1);
            EXPECT_EQ(h.holdNum(), 0u);
            h.destroy();
        }
}

TEST(CtcpRead, MissingReadCallbackAbortsOnTheFirstMessage) {
    struct Case {
        BkCTCPEntityType type;
        std::string wire;
    } cases[] = {
        {bkCTCPEntityTPKT, tpkt(6, "ab")},
        {bkCTCPEntityNoHead, "raw bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Harness h;
        ASSERT_TRUE(h.init(c.type));
        h.mEnt->mHandleRead = nullptr;
        int peer = -1;
        BkCTCPConn* conn = h.push(&peer);
        ASSERT_NE(conn, nullptr);
        h.mEvents.clear();
        ASSERT_TRUE(ctcptest::writeAll(peer, c.wire.data(), c.wire.size()));
        h.pumpUntil([&] { return !h.mEvents.empty(); }, 1000);
        ASSERT_EQ(h.mEvents.size(), 1u);
        EXPECT_EQ(h.mEvents[0].state, bkCTCPStateABORT);
        EXPECT_TRUE(h.mEvents[0].hadEntity);
        EXPECT_EQ(h.holdNum(), 0u);
        EXPECT_TRUE(peerSeesEnd(peer));
        h.destroy();
        close(peer);
    }
}

TEST(CtcpRead, GrownBufferServesTheSlotsNextConnection) {
    for (xui32 batch : kBatches) {
        SCOPED_TRACE(batch ? "batches" : "message by message");
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
        int peer = -1;
        BkCTCPConn* conn = pushWith(h, &peer, batch);
        ASSERT_NE(conn, nullptr);
        xui32 idx = conn->mArrId;
        std::string big = tpkt(3000, std::string(2996, 'B'));
        ASSERT_TRUE(ctcptest::writeAll(peer, big.data(), big.size()));
        ASSERT_TRUE(h.pumpUntil([&] { return h.mMsgs.size() == 1; }, 1000));
        EXPECT_EQ(slotMsg(h.mEnt, idx)->mReadBuffLen, 3000u);
        ASSERT_EQ(bkCTCPRequestDisConn(h.mEnt, conn), bkRtn_SUCCESS);
        close(peer);

        // The next connection of the slot reads with the larger buffer, from an
        // empty reading state.
        BkCTCPConn* next = h.push(&peer);
        ASSERT_EQ(next, conn);
        EXPECT_EQ(slotMsg(h.mEnt, idx)->mReadBuffLen, 3000u);
        std::string small = tpkt(7, "xyz");
        ASSERT_TRUE(ctcptest::writeAll(peer, small.data(), small.size()));
        ASSERT_TRUE(h.pumpUntil([&] { return h.mMsgs.size() == 2; }, 1000));
        EXPECT_EQ(h.mMsgs[1].substr(4), "xyz");
        h.destroy();
        close(peer);
    }
}

// ---- Raw ----------------------------------------------------------------------

TEST(CtcpRead, RawGetMorePktKeepsAndGathers) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* conn = h.push(&peer);
    ASSERT_NE(conn, nullptr);
    h.mOnRead = [&](BkCTCPConn* c, xc8*, xui32) {
        if (h.mMsgs.size() == 1) {
            EXPECT_EQ(bkCTCPConnGetMorePkt(c, 2, 6), bkRtn_SUCCESS);
        }
    };
    ASSERT_TRUE(ctcptest::writeAll(peer, "HDabcd", 6));
    h.pumpUntil([&] { return h.mMsgs.size() == 1; }, 1000);
    ASSERT_EQ(h.mMsgs.size(), 1u);
    EXPECT_EQ(h.mMsgs[0], "HDabcd");
    // Six more bytes, over several events.
    for (const char* piece : {"12", "34", "56XY"}) {
        ASSERT_TRUE(ctcptest::writeAll(peer, piece, std::strlen(piece)));
        h.cycle(5);
    }
    h.pumpUntil([&] { return h.mMsgs.size() >= 2; }, 1000);
    ASSERT_GE(h.mMsgs.size(), 2u);
    EXPECT_EQ(h.mMsgs[1], "abcd123456");
    h.pumpUntil([&] { return h.mMsgs.size() >= 3; }, 1000);
    ASSERT_EQ(h.mMsgs.size(), 3u);
    EXPECT_EQ(h.mMsgs[2], "XY");

    // Refusals change nothing.
    EXPECT_EQ(bkCTCPConnGetMorePkt(nullptr, 0, 0), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPConnGetMorePkt(conn, 3, 0), bkRtn_BADVAL) << "offset beyond the packet";
    EXPECT_EQ(bkCTCPConnGetMorePkt(conn, 0, 65000), bkRtn_BADVAL)
        << "kept + more above the maximum";
    EXPECT_EQ(conn->mMsg->mReadPktLen, 2u);
    h.destroy();
    close(peer);

    Harness f;
    ASSERT_TRUE(f.init(bkCTCPEntityTPKT));
    BkCTCPConn* fc = f.push(&peer);
    EXPECT_EQ(bkCTCPConnGetMorePkt(fc, 0, 1), bkRtn_BADVAL) << "framed connection";
    f.destroy();
    close(peer);
}

TEST(CtcpRead, RawDeliversEachReadUpToTheBufferLength) {
    Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mBuffLen = 16;
    opt.mOnePollRcvNum = 8;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
    int peer = -1;
    ASSERT_NE(h.push(&peer), nullptr);
    h.mEvents.clear();
    std::string wire;
    for (int i = 0; i < 40; i++)
        wire += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ctcptest::writeAll(peer, wire.data(), wire.size()));
    size_t got = 0;
    h.pumpUntil(
        [&] {
            got = 0;
            for (const std::string& m : h.mMsgs)
                got += m.size();
            return got >= wire.size();
        },
        1000);
    std::string all;
    for (const std::string& m : h.mMsgs) {
        EXPECT_LE(m.size(), 16u) << "never more than the buffer";
        all += m;
    }
    EXPECT_EQ(all, wire);
    ASSERT_EQ(h.mMsgs.size(), 3u) << "the bytes waiting in the socket: 16, 16 and 8";
    EXPECT_TRUE(h.mEvents.empty());
    h.destroy();
    close(peer);
}

TEST(CtcpRead, GetMorePktOnAFullBufferIsRefusedNotReadAsClose) {
    Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mBuffLen = 16;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &opt));
    int peer = -1;
    BkCTCPConn* conn = h.push(&peer);
    ASSERT_NE(conn, nullptr);
    h.mEvents.clear();
    BkRtn got = bkRtn_SUCCESS;
    h.mOnRead = [&](BkCTCPConn* c, xc8*, xui32 len) {
        if (h.mMsgs.size() == 1) {
            EXPECT_EQ(len, 16u);
            got = bkCTCPConnGetMorePkt(c, 0, 0);
        }
    };
    ASSERT_TRUE(ctcptest::writeAll(peer, "0123456789abcdef", 16));
    h.pumpUntil([&] { return h.mMsgs.size() == 1; }, 1000);
    EXPECT_EQ(got, bkRtn_BADVAL);
    ASSERT_TRUE(ctcptest::writeAll(peer, "next", 4));
    h.pumpUntil([&] { return h.mMsgs.size() == 2 || !h.mEvents.empty(); }, 1000);
    EXPECT_TRUE(h.mEvents.empty()) << "never taken for the peer's close";
    ASSERT_EQ(h.mMsgs.size(), 2u);
    EXPECT_EQ(h.mMsgs[1], "next");
    EXPECT_EQ(conn->mState, bkCTCPStateCONNECTED);
    h.destroy();
    close(peer);
}

TEST(CtcpRead, FixedHeadLongerThanTheStartingBuffer) {
    for (xui32 batch : kBatches) {
        SCOPED_TRACE(batch ? "batches" : "message by message");
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mBuffLen = 4;
        opt.mHeadLen = kHead;
        opt.mHandleHead = headLen8;
        ASSERT_TRUE(h.init(bkCTCPEntityHead, &opt));
        int peer = -1;
        ASSERT_NE(pushWith(h, &peer, batch), nullptr);
        std::string wire = fixedMsg(3, "xyz") + fixedMsg(1, "!");
        ASSERT_TRUE(ctcptest::writeAll(peer, wire.data(), wire.size()));
        h.pumpUntil([&] { return h.mMsgs.size() == 2; }, 1000);
        ASSERT_EQ(h.mMsgs.size(), 2u);
        EXPECT_EQ(h.mMsgs[0] + h.mMsgs[1], wire);
        h.destroy();
        close(peer);
    }
}

TEST(CtcpRead, SetBlockRefusals) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* conn = h.push(&peer);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(bkCTCPConnSetBlock(nullptr, uTrue), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPConnSetBlock(conn, uTrue), bkRtn_SUCCESS);
    EXPECT_EQ(fcntl(conn->mFd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(bkCTCPConnSetBlock(conn, uFalse), bkRtn_SUCCESS);
    EXPECT_NE(fcntl(conn->mFd, F_GETFL) & O_NONBLOCK, 0);
    BkCTCPConn fake;
    fake.mInitConn(h.mWorld);
    fake.mChoice = bkCTCPChoiceServer;
    fake.mFd = 5;
    EXPECT_EQ(bkCTCPConnSetBlock(&fake, uTrue), bkRtn_BADVAL);
    fake.mChoice = bkCTCPChoiceClient;
    fake.mFd = 0;
    EXPECT_EQ(bkCTCPConnSetBlock(&fake, uTrue), bkRtn_BADVAL);
    h.destroy();
    close(peer);
}

// A paused connection reads nothing, also not the rest of a burst or of a
// message begun, and a peer that closes meanwhile is seen once it resumes.
TEST(CtcpRead, PausedReadingHoldsEveryMessageUntilResumed) {
    for (xui32 batch : kBatches) {
        SCOPED_TRACE(batch ? "batches" : "message by message");
        Harness h;
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mOnePollRcvNum = 8;
        ASSERT_TRUE(h.init(bkCTCPEntityTPKT, &opt));
        int peer = -1;
        BkCTCPConn* conn = pushWith(h, &peer, batch);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(bkCTCPConnIsReadPaused(conn), uFalse);
        // Paused from its own read callback after the second of four.
        h.mOnRead = [&](BkCTCPConn* c, xc8*, xui32) {
            if (h.mMsgs.size() == 2) {
                EXPECT_EQ(bkCTCPConnPauseRead(c, uTrue), bkRtn_SUCCESS);
            }
        };
        std::string burst = tpkt(5, "a") + tpkt(5, "b") + tpkt(5, "c") + tpkt(5, "d");
        ASSERT_TRUE(ctcptest::writeAll(peer, burst.data(), burst.size()));
        h.pumpUntil([&] { return h.mMsgs.size() >= 2; }, 1000);
        h.pumpFor(30);
        ASSERT_EQ(h.mMsgs.size(), 2u);
        EXPECT_EQ(bkCTCPConnIsReadPaused(conn), uTrue);

        // Half a message and more arrive while paused: nothing is delivered.
        std::string half = tpkt(6, "ef");
        ASSERT_TRUE(ctcptest::writeAll(peer, half.data(), 3));
        h.pumpFor(30);
        EXPECT_EQ(h.mMsgs.size(), 2u);

        h.mOnRead = nullptr;
        EXPECT_EQ(bkCTCPConnPauseRead(conn, uFalse), bkRtn_SUCCESS);
        h.pumpUntil([&] { return h.mMsgs.size() >= 4; }, 1000);
        ASSERT_EQ(h.mMsgs.size(), 4u);
        EXPECT_EQ(h.mMsgs[3].substr(4), "d");
        // Paused again from outside, in the middle of the half message.
        EXPECT_EQ(bkCTCPConnPauseRead(conn, uTrue), bkRtn_SUCCESS);
        ASSERT_TRUE(ctcptest::writeAll(peer, half.data() + 3, half.size() - 3));
        close(peer);
        h.pumpFor(30);
        EXPECT_EQ(h.mMsgs.size(), 4u);
        EXPECT_FALSE(h.hasEvent(bkCTCPStateCLOSE));
        EXPECT_EQ(bkCTCPConnPauseRead(conn, uFalse), bkRtn_SUCCESS);
        h.pumpUntil([&] { return h.hasEvent(bkCTCPStateCLOSE); }, 1000);
        ASSERT_EQ(h.mMsgs.size(), 5u);
        EXPECT_EQ(h.mMsgs[4].substr(4), "ef");
        EXPECT_TRUE(h.hasEvent(bkCTCPStateCLOSE));
        // A record that is gone cannot be paused; its slot's next one reads.
        EXPECT_NE(bkCTCPConnPauseRead(conn, uTrue), bkRtn_SUCCESS);
        h.destroy();
    }
}

// ---- Batches: reading ahead -------------------------------------------------

namespace {

// A stream of fixed-head messages of mixed lengths: some longer than the
// 64-byte starting buffer, one at the maximum, one of a head alone.
std::vector<std::string> mixedMessages(xui32 max) {
    std::vector<std::string> out;
    const xui32 lens[] = {5, 0, 60, 200, 3, max, 1, 90, 0, 33};
    for (size_t i = 0; i < sizeof lens / sizeof lens[0]; i++) {
        std::string body(lens[i], 'a');
        for (size_t k = 0; k < body.size(); k++)
            body[k] = static_cast<char>('a' + (i * 7 + k) % 26);
        out.push_back(fixedMsg(lens[i], body));
    }
    return out;
}

// A fixed-head (or TPKT) service with a 64-byte starting buffer, its
// connection in batches of perEvent messages.
struct Ahead {
    Harness h;
    int peer = -1;
    BkCTCPConn* c = nullptr;
    static constexpr xui32 kBuff = 64;
    static constexpr xui32 kMax = 500;
    bool start(xui32 perEvent, BkCTCPEntityType type = bkCTCPEntityHead) {
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mBuffLen = kBuff;
        opt.mHeadLen = kHead;
        opt.mHandleHead = headLen8;
        opt.mMaxReadHandleBufSize = kMax;
        if (!h.init(type, &opt))
            return false;
        c = pushWith(h, &peer, perEvent);
        h.mEvents.clear();
        return c != nullptr;
    }
    ~Ahead() {
        h.destroy();
        if (peer >= 0)
            close(peer);
    }
};

} // namespace

// However the stream is cut, every message arrives whole and in order, and
// the buffer grows to the longest message only.
TEST(CtcpReadAhead, MessagesCutAnywhereArriveWhole) {
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(100), size_t(4096)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Ahead a;
        ASSERT_TRUE(a.start(8));
        const std::vector<std::string> msgs = mixedMessages(Ahead::kMax);
        std::string wire;
        for (const std::string& m : msgs)
            wire += m;
        for (size_t at = 0; at < wire.size(); at += piece) {
            ASSERT_TRUE(
                ctcptest::writeAll(a.peer, wire.data() + at, std::min(piece, wire.size() - at)));
            a.h.cycle(0);
        }
        ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == msgs.size(); }, 2000));
        EXPECT_EQ(a.h.mMsgs, msgs);
        EXPECT_TRUE(a.h.mEvents.empty());
        EXPECT_EQ(a.c->mMsg->mReadBuffLen, kHead + Ahead::kMax);
        EXPECT_EQ(a.c->mMsg->mAheadLen, 0u);
    }
}

// Owners read a message as their records: messages of odd lengths read
// ahead together are each handed on aligned as an allocation is.
TEST(CtcpReadAhead, MessagesAreHandedOnAligned) {
    Ahead a;
    ASSERT_TRUE(a.start(16));
    std::vector<uintptr_t> skew;
    a.h.mOnRead = [&](BkCTCPConn*, xc8* m, xui32) {
        skew.push_back(reinterpret_cast<uintptr_t>(m) % alignof(std::max_align_t));
    };
    std::string wire;
    for (xui32 len = 1; len <= 9; len++)
        wire += fixedMsg(len, std::string(len, static_cast<char>('0' + len)));
    ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
    ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == 9; }, 1000));
    EXPECT_EQ(skew, std::vector<uintptr_t>(9, 0));
    std::string got;
    for (const std::string& m : a.h.mMsgs)
        got += m;
    EXPECT_EQ(got, wire);
}

// One readiness event delivers perEvent messages; the rest, already read,
// follow in the next cycles although the socket stays quiet.
TEST(CtcpReadAhead, MessagesBeyondTheEventsCountFollowInTheNextCycles) {
    Ahead a;
    ASSERT_TRUE(a.start(2));
    std::string wire;
    for (char c = 'a'; c < 'f'; c++)
        wire += fixedMsg(1, std::string(1, c));
    ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
    ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == 5; }, 2000));
    const std::vector<xui32>& cy = a.h.mMsgCycle;
    EXPECT_EQ(cy[0], cy[1]);
    EXPECT_EQ(cy[2], cy[3]);
    EXPECT_GT(cy[2], cy[1]);
    EXPECT_GT(cy[4], cy[3]);
    std::string got;
    for (const std::string& m : a.h.mMsgs)
        got += m;
    EXPECT_EQ(got, wire);
}

// A peer that lies in a head behind good messages: the good ones are
// delivered, then the connection ends (ABORT) on the head alone, with the
// lines of reading message by message; nothing was allocated for it.
TEST(CtcpReadAhead, LyingHeadBehindGoodMessagesEndsTheConnection) {
    Ahead a;
    ASSERT_TRUE(a.start(8));
    std::string wire =
        fixedMsg(2, "ok") + fixedMsg(3, "yes") + fixedMsg(0x7FFFFFFFu, "lie") + fixedMsg(2, "no");
    std::string log = uLogCaptured(LOG_CRIT, [&] {
        ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
        a.h.pumpUntil([&] { return !a.h.mEvents.empty(); }, 1000);
    });
    ASSERT_EQ(a.h.mMsgs.size(), 2u);
    EXPECT_EQ(a.h.mMsgs[1], fixedMsg(3, "yes"));
    ASSERT_EQ(a.h.mEvents.size(), 1u);
    EXPECT_EQ(a.h.mEvents[0].state, bkCTCPStateABORT);
    EXPECT_NE(log.find("[read head] fd("), std::string::npos) << log;
    EXPECT_NE(log.find("socket mReadBodyLen(2147483647)"), std::string::npos) << log;
    EXPECT_EQ(a.h.holdNum(), 0u);
    EXPECT_TRUE(peerSeesEnd(a.peer));
}

// A peer that closes after a few messages and half of one: the whole ones
// are delivered, then CLOSE once.
TEST(CtcpReadAhead, PeerCloseAfterMessagesDeliversTheWholeOnes) {
    Ahead a;
    ASSERT_TRUE(a.start(8));
    std::string wire = fixedMsg(1, "a") + fixedMsg(1, "b") + fixedMsg(1, "c") +
                       fixedMsg(10, "half").substr(0, kHead + 4);
    ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
    close(a.peer);
    a.peer = -1;
    ASSERT_TRUE(a.h.pumpUntil([&] { return !a.h.mEvents.empty(); }, 1000));
    a.h.pumpFor(20);
    EXPECT_EQ(a.h.mMsgs.size(), 3u);
    ASSERT_EQ(a.h.mEvents.size(), 1u);
    EXPECT_EQ(a.h.mEvents[0].state, bkCTCPStateCLOSE);
    EXPECT_EQ(a.h.holdNum(), 0u);
}

// Bytes read ahead would be lost with a taken-out descriptor: the take-out
// is refused while the connection holds any, and succeeds after the last.
TEST(CtcpReadAhead, TakeOutIsRefusedWhileBytesAreHeld) {
    Ahead a;
    ASSERT_TRUE(a.start(8));
    std::vector<BkRtn> rtn;
    int taken = -1;
    a.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
        BkCTCPConnSpec out;
        rtn.push_back(bkCTCPEntityTakeOut(a.h.mEnt, conn, &out));
        if (rtn.back() == bkRtn_SUCCESS)
            taken = out.mFd;
    };
    std::string wire = fixedMsg(1, "a") + fixedMsg(1, "b") + fixedMsg(1, "c");
    ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
    ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == 3; }, 1000));
    EXPECT_EQ(rtn, (std::vector<BkRtn>{bkRtn_BADSTATE, bkRtn_BADSTATE, bkRtn_SUCCESS}));
    ASSERT_GE(taken, 0);
    fcntl(taken, F_SETFL, fcntl(taken, F_GETFL, 0) & ~O_NONBLOCK);
    // The holder has the stream from the next byte on.
    std::string next = fixedMsg(1, "d");
    ASSERT_TRUE(ctcptest::writeAll(a.peer, next.data(), next.size()));
    char got[kHead + 1];
    ASSERT_TRUE(ctcptest::readAll(taken, got, sizeof got));
    EXPECT_EQ(std::string(got, sizeof got), next);
    close(taken);
}

// Batches turned off in the middle of the stream: what was read ahead is
// delivered first, the message begun is finished, and from then on each
// read takes one message's bytes only.
TEST(CtcpReadAhead, TurnedOffFinishesWhatWasReadAhead) {
    Ahead a;
    ASSERT_TRUE(a.start(8));
    a.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
        if (a.h.mMsgs.size() == 1) {
            EXPECT_EQ(bkCTCPConnSetBatch(conn, 0), bkRtn_SUCCESS);
        }
    };
    const std::string m2 = fixedMsg(6, "second");
    std::string wire = fixedMsg(1, "a") + fixedMsg(1, "b") + m2.substr(0, 11);
    ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
    ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == 2; }, 1000));
    a.h.pumpFor(10);
    EXPECT_EQ(a.c->mMsg->mAheadLen, 0u) << "the message begun went to the reading without";
    std::string rest = m2.substr(11) + fixedMsg(1, "c") + fixedMsg(1, "d");
    ULogCapture cap(LOG_DEB0, LOG_LIBBK);
    ASSERT_TRUE(ctcptest::writeAll(a.peer, rest.data(), rest.size()));
    ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == 5; }, 1000));
    const std::string log = cap.take();
    EXPECT_EQ(a.h.mMsgs[2], m2);
    EXPECT_EQ(a.h.mMsgs[4], fixedMsg(1, "d"));
    EXPECT_EQ(log.find("readAhead:fd("), std::string::npos) << log;
    EXPECT_LT(a.h.mMsgCycle[3], a.h.mMsgCycle[4]) << "one message per readiness event again";
}

namespace {

// A message of `total` bytes, head included, in the framing of `type` (TPKT
// or the 8-byte fixed head); its body bytes start at `seed`.
std::string framed(BkCTCPEntityType type, xui32 total, char seed) {
    const xui32 head = type == bkCTCPEntityTPKT ? 4 : kHead;
    std::string body(total - head, ' ');
    for (size_t k = 0; k < body.size(); k++)
        body[k] = static_cast<char>(seed + k % 23);
    return type == bkCTCPEntityTPKT ? tpkt(static_cast<xui16>(total), body)
                                    : fixedMsg(total - head, body);
}

// A message as the read callback sees it: a TPKT head's length in host order.
std::string asDelivered(BkCTCPEntityType type, std::string m) {
    if (type == bkCTCPEntityTPKT) {
        xui16 len = static_cast<xui16>(m.size());
        std::memcpy(&m[2], &len, 2);
    }
    return m;
}

const BkCTCPEntityType kFramings[] = {bkCTCPEntityTPKT, bkCTCPEntityHead};

} // namespace

// Batches turned off in the first message's callback while a later message
// is read ahead only in part: wherever the read ahead stopped in it (in its
// head, after its head, at the buffer's end, behind whole messages) and
// however long it is (up to the maximum, past the 64-byte buffer), the
// reading without batches finishes it whole in a buffer grown to its length,
// then reads the messages queued behind it, all in order.
TEST(CtcpReadAhead, TurnedOffMidMessageFinishesItWhole) {
    // Bytes of the message begun that are read ahead, from the head's length
    // and the room left in the buffer by the messages before it.
    using Cut = xui32 (*)(xui32 head, xui32 room);
    struct Case {
        const char* name;
        xui32 wholeAhead; // whole messages read ahead behind the first
        Cut cut;
        xui32 total; // the message begun, head included; 0: the maximum
    } cases[] = {
        {"one byte of the head", 0, [](xui32, xui32) { return 1u; }, 208},
        {"the head but its last byte", 0, [](xui32 h, xui32) { return h - 1; }, 208},
        {"the head, no body yet", 0, [](xui32 h, xui32) { return h; }, 208},
        {"part of a body longer than the buffer", 0, [](xui32, xui32) { return 20u; }, 208},
        {"part of a body that fits the buffer", 0, [](xui32, xui32) { return 20u; }, 40},
        {"part of a message one byte longer than the buffer", 0, [](xui32, xui32) { return 20u; },
         Ahead::kBuff + 1},
        {"part of a message of the maximum length", 0, [](xui32, xui32) { return 20u; }, 0},
        {"up to the buffer's end, a message longer than it", 0, [](xui32, xui32 r) { return r; },
         208},
        {"up to the buffer's end, a message of exactly its length", 0,
         [](xui32, xui32 r) { return r; }, Ahead::kBuff},
        {"behind whole messages, part of the head", 2, [](xui32 h, xui32) { return h - 1; }, 300},
        {"behind whole messages, part of the body", 2, [](xui32, xui32) { return 20u; }, 300},
        {"behind whole messages, up to the buffer's end", 2, [](xui32, xui32 r) { return r; }, 300},
    };
    for (BkCTCPEntityType type : kFramings) {
        const xui32 h = type == bkCTCPEntityTPKT ? 4 : kHead;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type == bkCTCPEntityTPKT ? "TPKT, " : "fixed head, ") +
                         c.name);
            Ahead a;
            ASSERT_TRUE(a.start(8, type));
            std::vector<std::string> sent{framed(type, h + 1, 'a')};
            for (xui32 i = 0; i < c.wholeAhead; i++)
                sent.push_back(framed(type, h + 3, static_cast<char>('b' + i)));
            std::string wire;
            for (const std::string& m : sent)
                wire += m;
            const xui32 total = c.total != 0 ? c.total : h + Ahead::kMax;
            const xui32 cut = c.cut(h, Ahead::kBuff - static_cast<xui32>(wire.size()));
            ASSERT_LT(cut, total);
            const std::string begun = framed(type, total, 'A');
            sent.push_back(begun);
            const size_t begunAt = sent.size();
            xui32 buffAtBegun = 0;
            a.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
                if (a.h.mMsgs.size() == 1) {
                    EXPECT_EQ(bkCTCPConnSetBatch(conn, 0), bkRtn_SUCCESS);
                }
                if (a.h.mMsgs.size() == begunAt)
                    buffAtBegun = conn->mMsg->mReadBuffLen;
            };
            // One write: the read ahead takes all of it at once.
            wire += begun.substr(0, cut);
            ASSERT_LE(wire.size(), Ahead::kBuff);
            ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
            ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == begunAt - 1; }, 1000));
            EXPECT_EQ(a.c->mMsg->mAheadLen, 0u) << "the message begun went to the reading without";
            if (cut >= h) {
                EXPECT_EQ(a.c->mMsg->mReadBuffLen, std::max(Ahead::kBuff, total))
                    << "handed over in a buffer that holds it whole";
            }

            std::string rest = begun.substr(cut);
            for (xui32 len : {h + 1, 300u, h, Ahead::kBuff}) {
                sent.push_back(framed(type, len, static_cast<char>('K' + sent.size())));
                rest += sent.back();
            }
            ASSERT_TRUE(ctcptest::writeAll(a.peer, rest.data(), rest.size()));
            ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() >= sent.size(); }, 2000));
            a.h.pumpFor(5);
            std::vector<std::string> want;
            for (const std::string& m : sent)
                want.push_back(asDelivered(type, m));
            EXPECT_EQ(a.h.mMsgs, want);
            EXPECT_TRUE(a.h.mEvents.empty());
            EXPECT_EQ(buffAtBegun, std::max(Ahead::kBuff, total));
        }
    }
}

// A head that the read ahead left incomplete is checked once the reading
// without batches completes it: a length past the maximum ends the
// connection (ABORT) with the lines of any bad length, and nothing is
// allocated for it.
TEST(CtcpReadAhead, TurnedOffMidHeadStillRefusesALyingLength) {
    for (BkCTCPEntityType type : kFramings) {
        SCOPED_TRACE(type == bkCTCPEntityTPKT ? "TPKT" : "fixed head");
        const xui32 h = type == bkCTCPEntityTPKT ? 4 : kHead;
        Ahead a;
        ASSERT_TRUE(a.start(8, type));
        a.h.mOnRead = [&](BkCTCPConn* conn, xc8*, xui32) {
            EXPECT_EQ(bkCTCPConnSetBatch(conn, 0), bkRtn_SUCCESS);
        };
        const std::string lie = type == bkCTCPEntityTPKT
                                    ? tpkt(static_cast<xui16>(h + Ahead::kMax + 1), "lie")
                                    : fixedMsg(Ahead::kMax + 1, "lie");
        std::string wire = framed(type, h + 1, 'a') + lie.substr(0, h - 1);
        ASSERT_TRUE(ctcptest::writeAll(a.peer, wire.data(), wire.size()));
        ASSERT_TRUE(a.h.pumpUntil([&] { return a.h.mMsgs.size() == 1; }, 1000));
        std::string log = uLogCaptured(LOG_CRIT, [&] {
            ASSERT_TRUE(ctcptest::writeAll(a.peer, lie.data() + h - 1, lie.size() - (h - 1)));
            a.h.pumpUntil([&] { return !a.h.mEvents.empty(); }, 1000);
        });
        EXPECT_EQ(a.h.mMsgs.size(), 1u);
        ASSERT_EQ(a.h.mEvents.size(), 1u);
        EXPECT_EQ(a.h.mEvents[0].state, bkCTCPStateABORT);
        EXPECT_LOG_HAS(log, "socket mReadBodyLen(501)");
        EXPECT_EQ(slotMsg(a.h.mEnt, 0)->mReadBuffLen, Ahead::kBuff);
        EXPECT_EQ(a.h.holdNum(), 0u);
        EXPECT_TRUE(peerSeesEnd(a.peer));
    }
}

// The reading message by message goes on from whatever state it finds in
// the slot (a message begun that the read ahead handed over) and never
// writes past the buffer: a body longer than the buffer grows it, a length
// past the maximum or counts that do not add up end the connection (ABORT)
// before anything is read.
TEST(CtcpRead, FramedReadBoundsTheStateItTakesOver) {
    struct Case {
        const char* name;
        xui16 restHead;
        xi32 body;
        xui32 rest;
        const char* line; // null: the message is delivered whole
    } cases[] = {
        {"a body longer than the buffer, partly read", 0, 200, 188, nullptr},
        {"a body of the maximum, its head alone read", 0, Ahead::kMax, Ahead::kMax, nullptr},
        {"a body past the maximum", 0, Ahead::kMax + 1, 100, "socket mReadBodyLen(501)"},
        {"a negative body", 0, -1, 100, "socket mReadBodyLen(-1)"},
        {"more missing than the body", 0, 200, 300, "read state out of bounds"},
        {"more of the head missing than the head", kHead + 1, 0, 0, "read state out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ahead a;
        ASSERT_TRUE(a.start(0));
        const xui32 body = c.body > 0 ? static_cast<xui32>(c.body) : 0;
        const std::string m = framed(bkCTCPEntityHead, kHead + body, 'a');
        const size_t have = c.line == nullptr ? kHead + body - c.rest : 20;
        BkCTCPMsg* msg = a.c->mMsg;
        std::memcpy(msg->mReadBuff, m.data(), std::min(have, m.size()));
        msg->mDoingRead = 1;
        msg->mReadPktLen = 0;
        msg->mReadRestHeadLen = c.restHead;
        msg->mReadBodyLen = c.body;
        msg->mReadRestLen = c.rest;
        const std::string more = c.line == nullptr ? m.substr(have) : std::string(64, 'z');
        std::string log = uLogCaptured(LOG_CRIT, [&] {
            ASSERT_TRUE(ctcptest::writeAll(a.peer, more.data(), more.size()));
            a.h.pumpUntil([&] { return !a.h.mMsgs.empty() || !a.h.mEvents.empty(); }, 1000);
        });
        if (c.line == nullptr) {
            ASSERT_EQ(a.h.mMsgs.size(), 1u);
            EXPECT_EQ(a.h.mMsgs[0], m);
            EXPECT_TRUE(a.h.mEvents.empty());
            EXPECT_EQ(msg->mReadBuffLen, kHead + body);
        } else {
            EXPECT_TRUE(a.h.mMsgs.empty());
            ASSERT_EQ(a.h.mEvents.size(), 1u);
            EXPECT_EQ(a.h.mEvents[0].state, bkCTCPStateABORT);
            EXPECT_LOG_HAS(log, c.line);
            EXPECT_EQ(slotMsg(a.h.mEnt, 0)->mReadBuffLen, Ahead::kBuff);
            EXPECT_EQ(a.h.holdNum(), 0u);
        }
    }
}

// The read and the write handler share their first steps: each line still
// names its handler and the handler's own source file.
TEST(CtcpHandlers, SensorWithoutConnectionOrRecordNamesItsHandler) {
    struct Side {
        const char* who;
        const char* file;
        bool read;
    } sides[] = {
        {"<bkCTCPHandleRdFdFn>", "(BkCTCPRead.cpp,", true},
        {"<bkCTCPHandleWrFdFn>", "(BkCTCPSend.cpp,", false},
    };
    for (const Side& s : sides) {
        SCOPED_TRACE(s.who);
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityTPKT));

        // A sensor whose connection is gone: its descriptor is closed.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ctcptest::setNonBlock(sv[0]);
        std::string log;
        if (s.read) {
            BkSensorRdFdOpt o{bkCTCPHandleRdFdFn, sv[0], 0, nullptr, nullptr};
            BkSensorRdFd* r = nullptr;
            ASSERT_EQ(bkWorldRegister(h.mWorld, &o, &r), bkRtn_SUCCESS);
            log = uLogCaptured(LOG_CRIT, [&] { bkCTCPHandleRdFdFn(h.mWorld, r); });
        } else {
            BkSensorWrFdOpt o{bkCTCPHandleWrFdFn, sv[0], 0, nullptr, nullptr};
            BkSensorWrFd* w = nullptr;
            ASSERT_EQ(bkWorldRegister(h.mWorld, &o, &w), bkRtn_SUCCESS);
            log = uLogCaptured(LOG_CRIT, [&] { bkCTCPHandleWrFdFn(h.mWorld, w); });
        }
        EXPECT_LOG_HAS(log, std::string(s.who) + " ERROR: fd(" + std::to_string(sv[0]) +
                                ") conn is null");
        EXPECT_LOG_HAS(log, s.file);
        EXPECT_TRUE(peerSeesEnd(sv[1]));
        close(sv[1]);

        // A connection without its I/O record ends (ABORT).
        int peer = -1;
        BkCTCPConn* conn = h.push(&peer);
        ASSERT_NE(conn, nullptr);
        h.mEvents.clear();
        xi32 fd = conn->mFd;
        conn->mMsg = nullptr;
        log = uLogCaptured(LOG_CRIT, [&] {
            if (s.read)
                bkCTCPHandleRdFdFn(h.mWorld, conn->mSensorRdFd);
            else
                bkCTCPHandleWrFdFn(h.mWorld, conn->mSensorWrFd);
        });
        EXPECT_LOG_HAS(log,
                       std::string(s.who) + " ERROR: fd(" + std::to_string(fd) + ") msg is null");
        EXPECT_LOG_HAS(log, s.file);
        ASSERT_EQ(h.mEvents.size(), 1u);
        EXPECT_EQ(h.mEvents[0].state, bkCTCPStateABORT);
        EXPECT_EQ(h.holdNum(), 0u);
        EXPECT_TRUE(peerSeesEnd(peer));
        h.destroy();
        close(peer);
    }
}

namespace {

// How a hostile or careless peer ends its accepted connection.
enum class Hostile { Close, Reset, BadLength, CloseMidMessage };

void actOut(Hostile how, int peer) {
    switch (how) {
    case Hostile::Close:
        break;
    case Hostile::Reset: {
        linger lg{1, 0}; // closed with a reset: the service's read fails
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        break;
    }
    case Hostile::BadLength: {
        const std::string m = tpkt(2, ""); // shorter than its own head
        ctcptest::writeAll(peer, m.data(), m.size());
        break;
    }
    case Hostile::CloseMidMessage: {
        const std::string m = tpkt(40, "part");
        ctcptest::writeAll(peer, m.data(), m.size());
        break;
    }
    }
    close(peer);
}

size_t endedIn(const Harness& h) {
    size_t n = 0;
    for (const ctcptest::Event& e : h.mEvents)
        n += e.state == bkCTCPStateCLOSE || e.state == bkCTCPStateABORT ? 1 : 0;
    return n;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// The number a count line gives for a cause ("TCP peers: N more <what>"),
// summed over its lines.
unsigned countSaid(const std::string& text, const std::string& what) {
    unsigned sum = 0;
    const std::string head = "TCP peers: ";
    for (size_t p = text.find(head); p != std::string::npos; p = text.find(head, p + 1)) {
        const size_t eol = text.find('\n', p);
        const std::string line = text.substr(p, eol - p);
        if (line.find(" more " + what + " in the last ") != std::string::npos)
            sum += static_cast<unsigned>(std::stoul(line.substr(head.size())));
    }
    return sum;
}

} // namespace

// A burst of accepted connections whose peers close, reset, send a length
// the service refuses or close in the middle of a message: each cause's
// lines are written for its first connection, the rest counted, and the
// counts are said (the last ones by the gates' timers, a minute later)
// however the burst ends. A few lines, whatever the burst's size.
TEST(CtcpPeerLines, HostileBurstWritesBoundedLinesWithTheCounts) {
    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
    const Hostile kinds[] = {Hostile::Close, Hostile::Reset, Hostile::BadLength,
                             Hostile::CloseMidMessage};
    const int rounds = 15, perRound = 20; // 300 connections, 20 at a time
    ULogCapture cap(LOG_CRIT);
    size_t ended = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<int> peers;
        for (int i = 0; i < perRound; i++) {
            int peer = -1;
            ASSERT_NE(h.push(&peer, bkCTCPConnTypeTCP), nullptr);
            peers.push_back(peer);
        }
        for (int i = 0; i < perRound; i++)
            actOut(kinds[(r * perRound + i) % 4], peers[i]);
        ended += perRound;
        ASSERT_TRUE(h.pumpUntil([&] { return endedIn(h) == ended; }, 5000))
            << endedIn(h) << " of " << ended;
    }
    // The driven clock has stood still: the first lines alone so far.
    std::string log = cap.takeAndGoOn();
    EXPECT_EQ(countOf(log, "TCP peers: "), 0u) << log;
    // A period later the gates' timers write what is still counted.
    bktest::DrivenClock::step(BK_CTCP_PEER_LOG_MS);
    h.advance(10);
    log += cap.take();
    const unsigned each = rounds * perRound / 4;
    // Closed at once or in the middle of a message: one cause.
    EXPECT_EQ(countOf(log, "socket readLen(0) errno(0)"), 1u) << log;
    EXPECT_EQ(countSaid(log, "connections closed by their peer"), 2 * each - 1) << log;
    EXPECT_EQ(countOf(log, "socket readLen = -1"), 1u) << log;
    EXPECT_EQ(countSaid(log, "reads failed"), each - 1) << log;
    EXPECT_EQ(countOf(log, "socket mReadBodyLen("), 1u) << log;
    EXPECT_EQ(countOf(log, "<bkCTCPHandleRdFdFn> header "), 1u) << log;
    EXPECT_EQ(countSaid(log, "message lengths refused"), each - 1) << log;
    // Five lines of the first connections, one count line a cause.
    EXPECT_EQ(countOf(log, " CRI "), 5u + 3u) << log;
}

// The connections a service opened are gated by their peer: one peer that
// keeps failing costs its first line and a count, and does not hide the
// first line of another.
TEST(CtcpPeerLines, OpenedConnectionsAreGatedByTheirPeer) {
    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityTPKT));
    const int perPeer = 6;
    ULogCapture cap(LOG_CRIT);
    BkCTCPAddr peers[2];
    std::string addr[2]; // as the lines show them
    for (int i = 0; i < 2 * perPeer; i++) {
        int peer = -1;
        BkCTCPConn* c = h.push(&peer, bkCTCPConnTypeTCP);
        ASSERT_NE(c, nullptr);
        c->mChoice = bkCTCPChoiceClient;
        // Connections 0, 2, 4... to one peer, 1, 3, 5... to another.
        if (i < 2) {
            peers[i] = c->mPeerAddr;
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            ASSERT_EQ(getsockname(peer, (sockaddr*)&a, &len), 0);
            addr[i] = "127.0.0.1/" + std::to_string(ntohs(a.sin_port));
        }
        c->mPeerAddr = peers[i % 2];
        close(peer);
        ASSERT_TRUE(h.pumpUntil([&] { return endedIn(h) == (size_t)i + 1; }));
    }
    std::string log = cap.takeAndGoOn();
    EXPECT_EQ(countOf(log, "socket readLen(0) errno(0)"), 2u) << log;
    bktest::DrivenClock::step(BK_CTCP_PEER_LOG_MS);
    h.advance(10);
    log += cap.take();
    for (int p = 0; p < 2; p++) {
        const std::string line = "TCP peers: " + std::to_string(perPeer - 1) +
                                 " more connections closed by their peer in the last ";
        const size_t at = log.find("[peer(" + addr[p] + ")]");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.rfind(line, at), std::string::npos) << log;
    }
    EXPECT_EQ(countOf(log, "TCP peers: "), 2u) << log;
}
