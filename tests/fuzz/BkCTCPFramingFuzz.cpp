// Fuzz target: arbitrary bytes from a peer, in arbitrary pieces, into each
// framing of a connection service through a socket pair.
//
// Input: framing (TPKT, 8-byte fixed head, raw), pacing 1-4, behaviour bits
// (raw: ask for more bytes from the read callback, framed: turn batches off
// from it after a few messages, wherever the read ahead stands; echo each
// message back; disconnect from inside the read callback after a few
// messages; batches of the pacing's count, which read ahead), then pieces
// of the stream, each written before the loop runs a few turns.
//
// Checked on every delivery: a framed message is head plus a body within
// the maximum and the delivered messages put together are exactly the start
// of what the peer sent; a raw delivery fits the buffer. At the end the
// peer's close ends the connection with one closing event (CLOSE, or ABORT
// for a bad length) and the slot is free again.
#include "BkCTCP.h"
#include "BkCTCPFixture.h"
#include "ULog.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using ctcptest::Harness;

namespace {

const xui32 kHead = 8;
const xui32 kMax = 2000;

xui32 headLen8(xc8* head) {
    xui32 v;
    std::memcpy(&v, head, 4);
    return v;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Run {
    int framing = 0;
    bool getMore = false;
    bool echo = false;
    size_t disconnectAfter = 0; // 0: never
    size_t batchesOffAfter = 0; // 0: never
    std::string sent;           // what the peer wrote
    std::string framedSeen;     // framed messages as they were on the wire
    bool moreAsked = false;
};

Run* g_run = nullptr;

struct Services {
    Harness h[3];
    Services() {
        g_logLev = 0; // quiet: the CRIT lines of bad input are expected
        BkWorld* w = ctcptest::newWorld();
        BkCTCPInitOpt opt;
        bkCTCPInitOptSetDefault(&opt);
        opt.mMaxReadHandleBufSize = kMax;
        opt.mBuffLen = 64; // small, so that buffers grow
        opt.mHeadLen = kHead;
        opt.mHandleHead = headLen8;
        const BkCTCPEntityType types[3] = {bkCTCPEntityTPKT, bkCTCPEntityHead, bkCTCPEntityNoHead};
        for (int i = 0; i < 3; i++) {
            check(h[i].init(types[i], &opt, w), "service");
            h[i].mOnRead = [this, i](BkCTCPConn* c, xc8* msg, xui32 len) {
                onRead(i, c, msg, len);
            };
        }
    }

    void onRead(int i, BkCTCPConn* c, xc8* msg, xui32 len) {
        Run& r = *g_run;
        BkCTCPEntity* e = h[i].mEnt;
        if (i == 0) {
            check(len >= 4 && len <= 4 + kMax, "TPKT length in range");
            xui16 field;
            std::memcpy(&field, msg + 2, 2);
            check(field == len, "TPKT length in host order");
            std::string wire(msg, len);
            xui16 be = htons(field);
            std::memcpy(&wire[2], &be, 2);
            r.framedSeen += wire;
        } else if (i == 1) {
            xui32 body = headLen8(msg);
            check(body <= kMax && len == kHead + body, "fixed-head length");
            r.framedSeen.append(msg, len);
        } else {
            check(len >= 1 && len <= c->mMsg->mReadBuffLen && len <= kMax, "raw length");
            if (!r.moreAsked && !r.getMore)
                r.framedSeen.append(msg, len);
        }
        if (i != 2) {
            check(r.sent.compare(0, r.framedSeen.size(), r.framedSeen) == 0,
                  "messages are the start of the stream");
        }
        if (r.batchesOffAfter != 0 && h[i].mMsgs.size() == r.batchesOffAfter)
            check(bkCTCPConnSetBatch(c, 0) == bkRtn_SUCCESS, "batches off");
        if (r.echo)
            (void)bkCTCPConnSend(c, msg, len, uFalse);
        if (r.getMore && i == 2) {
            xui32 off = static_cast<xui32>(static_cast<xuc8>(msg[0])) % (len + 1);
            xui32 more = static_cast<xui32>(static_cast<xuc8>(msg[len - 1])) % 300;
            if (bkCTCPConnGetMorePkt(c, off, more) == bkRtn_SUCCESS)
                r.moreAsked = true;
        }
        if (r.disconnectAfter != 0 && h[i].mMsgs.size() == r.disconnectAfter) {
            check(bkCTCPRequestDisConn(e, c) == bkRtn_SUCCESS, "disconnect");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Services* s = new Services();
    FuzzedDataProvider in(data, size);
    Run r;
    r.framing = in.ConsumeIntegralInRange<int>(0, 2);
    xui32 pacing = in.ConsumeIntegralInRange<xui32>(1, 4);
    uint8_t bits = in.ConsumeIntegral<uint8_t>();
    r.getMore = (bits & 1) != 0;
    r.echo = (bits & 2) != 0;
    r.disconnectAfter = (bits & 4) != 0 ? 1 + (bits >> 4) : 0;
    const bool batches = (bits & 8) != 0;
    if (batches && r.framing != 2 && r.getMore)
        r.batchesOffAfter = 1 + (bits >> 4);
    g_run = &r;

    Harness& h = s->h[r.framing];
    h.mEnt->mOnePollRcvNum = pacing;
    h.mMsgs.clear();
    h.mMsgCycle.clear();
    h.mEvents.clear();
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    check(c != nullptr, "push-in");
    if (batches)
        check(bkCTCPConnSetBatch(c, pacing) == bkRtn_SUCCESS, "batches");
    h.mEvents.clear();
    BkCTCPMagicKey key = c->mMagicKey;
    auto alive = [&] { return c->mEntity == h.mEnt && c->mMagicKey == key; };

    while (in.remaining_bytes() > 0) {
        size_t n = in.ConsumeIntegralInRange<size_t>(1, 300);
        std::string piece = in.ConsumeBytesAsString(n);
        if (!alive())
            break;
        if (!ctcptest::writeAll(peer, piece.data(), piece.size()))
            break;
        r.sent += piece;
        for (int k = 0; k < 3; k++)
            h.cycle(0);
    }
    // The peer's end: the connection ends with one event, unless the owner
    // ended it first (no event then).
    shutdown(peer, SHUT_WR);
    for (int k = 0; k < 200000 && alive(); k++)
        h.cycle(0);
    check(!alive(), "the peer's close ends the connection");
    size_t closing = 0;
    for (const ctcptest::Event& e : h.mEvents) {
        check(e.state == bkCTCPStateCLOSE || e.state == bkCTCPStateABORT ||
                  e.state == bkCTCPStateOVERFLOW,
              "only closing or overflow events");
        if (e.state != bkCTCPStateOVERFLOW) {
            closing++;
            check(e.hadEntity, "closing event sees the record whole");
        }
    }
    bool ownerEnded = r.disconnectAfter != 0 && h.mMsgs.size() >= r.disconnectAfter;
    check(closing == (ownerEnded ? 0u : 1u), "one closing event unless the owner disconnected");
    if (r.framing == 2 && !ownerEnded) {
        for (const ctcptest::Event& e : h.mEvents)
            if (e.state != bkCTCPStateOVERFLOW)
                check(e.state == bkCTCPStateCLOSE, "raw ends by CLOSE");
    }
    if (r.framing == 2 && !ownerEnded && !r.getMore) {
        check(r.framedSeen == r.sent, "raw delivers every byte, in order");
    }
    if (r.framing != 2 && !ownerEnded) {
        for (const ctcptest::Event& e : h.mEvents)
            if (e.state == bkCTCPStateCLOSE)
                check(r.framedSeen.size() <= r.sent.size(), "no bytes invented");
    }
    check(h.holdNum() == 0, "slot given back");
    close(peer);
    g_run = nullptr;
    return 0;
}
