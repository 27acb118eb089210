// Reading: the read handler cuts a connection's byte stream into messages
// by the service's framing (TPKT, fixed head or raw) and hands each
// complete message to the owner; the abort step that ends a connection on
// a failure; the raw connection's request for more bytes; blocking mode.
//
// Every length that comes from the wire is checked against the service's
// maximum before anything is allocated or read. A framed read asks for
// exactly the bytes missing, so it never takes bytes of the next message;
// only a connection in batches reads ahead: what its socket holds, with one
// read, cut into messages from its buffer (the bytes of the messages not
// delivered yet stay there, read ahead). Whoever began a message (a read
// ahead hands its last one over when batches are turned off), a framed
// read checks the counts it goes on from and grows the buffer to the
// message's length before it reads: no byte lands past the buffer.
//
// The lines about what a peer did (it closed, its read failed, its length
// was refused) are gated per service and cause (BkCTCPPeerLine): the first
// of a burst is written, the rest counted.
#include "BkCTCP.h"
#include "BkCTCPInt.h"
#include "BkLog.h"

#include "BkUtil.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Replaces the receive buffer by a zeroed one of `len` usable bytes that
// starts with the first `keep` bytes of `src`; uFalse when it cannot be made
// (nothing changed then).
Boolean growReadBuff(BkCTCPMsg* msg, xui32 len, const xc8* src, xui32 keep) {
    xc8* nb = new (std::nothrow) xc8[static_cast<size_t>(len) + 1];
    if (nb == nullptr)
        return uFalse;
    std::memset(nb, 0, static_cast<size_t>(len) + 1);
    if (keep > 0)
        std::memcpy(nb, src, keep);
    delete[] msg->mReadBuff;
    msg->mReadBuff = nb;
    msg->mReadBuffLen = len;
    msg->mReadHeadTPKT = reinterpret_cast<BkCTCPHeadTPKT*>(nb);
    return uTrue;
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Outcome of one pass.
enum PassResult {
    passDelivered, // a message went to the owner and the connection is still ours
    passPartial,   // raw: bytes still missing; the next pass reads on
    passStop,      // would-block or a partial framed read: end the event
    passGone,      // the connection ended or left the service: touch nothing
};

// Hands the message at `at` (len bytes) to the owner.
PassResult deliver(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, bool raw, xc8* at,
                   xui32 len) {
    msg->mDoingRead = 0;
    if (ent->mHandleRead == nullptr) {
        if (raw) {
            BKAPPLOG(LOG_CRIT, "ERROR: fd(%d) mHandleRead is null", conn->mFd);
        } else {
            BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> ERROR: [read body] fd(%d) mHandleRead is null",
                     conn->mFd);
        }
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        return passGone;
    }
    BkCTCPMagicKey key = conn->mMagicKey;
    ent->mHandleRead(ent, conn, at, len);
    // The callback may have disconnected the connection, taken it out, or
    // let another connection take the slot: then it is no longer ours.
    if (conn->mEntity != ent || conn->mMagicKey != key || conn->mMsg != msg)
        return passGone;
    return passDelivered;
}

PassResult readRaw(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, BkSensorRdFd* sensor) {
    xi32 fd = conn->mFd;
    xui32 want = msg->mReadRestLen != 0 ? msg->mReadRestLen : msg->mReadBuffLen;
    // Never past the buffer: the gathered bytes may already fill part of it.
    xui32 room = msg->mReadBuffLen - msg->mReadPktLen;
    if (want > room)
        want = room;
    if (want == 0) {
        BKAPPLOG(
            LOG_CRIT,
            "<bkCTCPHandleRdFdFn> ERROR : fd(%d) no room to read. mReadPktLen(%u) mReadBuffLen(%u)",
            fd, msg->mReadPktLen, msg->mReadBuffLen);
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        return passGone;
    }
    ssize_t n = read(fd, msg->mReadBuff + msg->mReadPktLen, want);
    if (n < 0) {
        int err = errno;
        if (ent->mPeerLine(wouldBlock(err) ? bkCTCPPeerReadWouldBlock : bkCTCPPeerReadFailed,
                           conn) == uTrue)
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> ERROR : fd(%d) socket readLen(%d) errno(%d)(%s) "
                     "mReadRestLen(%d) mReadBuffLen(%d)",
                     fd, static_cast<int>(n), err, strerror(err), msg->mReadRestLen,
                     msg->mReadBuffLen);
        if (wouldBlock(err)) {
            bkSensorRdFdEnable(sensor);
            return passStop;
        }
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        return passGone;
    }
    if (n == 0) {
        // The peer closed: read sets no errno, so whatever it holds is stale.
        const int err = 0;
        if (ent->mPeerLine(bkCTCPPeerClosed, conn) == uTrue)
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> ERROR : fd(%d) socket readLen(%d) errno(%d)(%s)", fd, 0,
                     err, strerror(err));
        bkCTCPMakeAbort(ent, conn, bkCTCPStateCLOSE);
        return passGone;
    }
    msg->mReadsGot++;
    BKLOG(LOG_DEB0, "readNoHead:fd(%d) %s", fd,
          bkUtilGetHexDump(msg->mReadBuff + msg->mReadPktLen, static_cast<xui32>(n), uTrue));
    msg->mReadPktLen += static_cast<xui32>(n);
    if (msg->mReadRestLen != 0) {
        msg->mReadRestLen -= static_cast<xui32>(n);
        if (msg->mReadRestLen != 0)
            return passPartial;
    }
    return deliver(ent, conn, msg, true, msg->mReadBuff, msg->mReadPktLen);
}

// Reads at most `len` bytes at `at` (a framed read asks for exactly the
// bytes missing): n bytes read, or the pass's end.
bool readPiece(BkCTCPEntity* ent, BkCTCPConn* conn, BkSensorRdFd* sensor, xc8* at, xui32 len,
               bool head, ssize_t* got, PassResult* end) {
    xi32 fd = conn->mFd;
    ssize_t n = read(fd, at, len);
    if (n < 0) {
        int err = errno;
        if (wouldBlock(err)) {
            bkSensorRdFdEnable(sensor);
            *end = passStop;
            return false;
        }
        const bool line = ent->mPeerLine(bkCTCPPeerReadFailed, conn) == uTrue;
        if (line && head) {
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> ERROR: [read head] fd(%d) mHostName(%s) "
                     "mLocalHostName(%s).socket readLen = -1.err(%d:%s)",
                     fd, conn->mHostName, conn->mLocalHostName, err, strerror(err));
        } else if (line) {
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> ERROR: [read body] fd(%d) socket readLen = -1. err(%s)",
                     fd, strerror(err));
        }
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        *end = passGone;
        return false;
    }
    if (n == 0) {
        const int err = 0; // end of file: no errno of its own
        if (ent->mPeerLine(bkCTCPPeerClosed, conn) == uTrue)
            BKAPPLOG(
                LOG_CRIT,
                "<bkCTCPHandleRdFdFn> ERROR : [read %s] fd(%d) socket readLen(%d) errno(%d)(%s)",
                head ? "head" : "body", fd, 0, err, strerror(err));
        bkCTCPMakeAbort(ent, conn, bkCTCPStateCLOSE);
        *end = passGone;
        return false;
    }
    conn->mMsg->mReadsGot++;
    *got = n;
    return true;
}

bool bodyAllowed(const BkCTCPEntity* ent, xi32 body) {
    return body >= 0 && static_cast<xui32>(body) <= ent->mMaxReadHandleBufSize;
}

// Ends the connection (ABORT) for a body length the service does not allow,
// with the head it came in; the counts only go into the log lines.
void refuseBody(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* head, xi32 body, xui32 pktLen,
                xui32 restHeadLen, xui32 readLen) {
    const xui32 headLen = ent->mHeadLen;
    if (ent->mPeerLine(bkCTCPPeerLengthRefused, conn) == uTrue) {
        BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> ERROR: [read head] fd(%d) socket mReadBodyLen(%d)",
                 conn->mFd, body);
        BKAPPLOG(LOG_CRIT,
                 "<bkCTCPHandleRdFdFn> pktLen(%u) headLen(%u) restHeadLen(%u) readLen(%u)", pktLen,
                 headLen, restHeadLen, readLen);
        BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> header %s",
                 bkUtilGetHexDump(head, headLen, uTrue));
    }
    bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
}

// The body length that the complete head at `head` gives (a TPKT head
// gets its length written back in host order), checked against the
// service's maximum; false once the connection has been ended (ABORT) for a
// bad one. The counts only go into the log lines.
bool checkHead(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* head, xui32 pktLen, xui32 restHeadLen,
               xui32 readLen, xi32* body) {
    if (ent->mEntType == bkCTCPEntityTPKT) {
        // The head may sit anywhere in the buffer: no aligned access.
        xui16 wire;
        std::memcpy(&wire, head + offsetof(BkCTCPHeadTPKT, mPayLoadLen), sizeof(wire));
        const xui16 total = ntohs(wire);
        std::memcpy(head + offsetof(BkCTCPHeadTPKT, mPayLoadLen), &total, sizeof(total));
        *body = static_cast<xi32>(total) - 4;
    } else if (ent->mEntType == bkCTCPEntityHead && ent->mHandleHead != nullptr) {
        *body = static_cast<xi32>(ent->mHandleHead(head));
    } else {
        BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> ERROR: unknown entity type");
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        return false;
    }
    if (!bodyAllowed(ent, *body)) {
        refuseBody(ent, conn, head, *body, pktLen, restHeadLen, readLen);
        return false;
    }
    return true;
}

// Ends a connection whose read state does not add up: reading on would put
// bytes outside the buffer.
void refuseState(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg) {
    BKAPPLOG(LOG_CRIT,
             "<bkCTCPHandleRdFdFn> ERROR: fd(%d) read state out of bounds. headLen(%u) "
             "restHeadLen(%u) bodyLen(%d) restLen(%u) buffLen(%u)",
             conn->mFd, msg->mHeadLen, msg->mReadRestHeadLen, msg->mReadBodyLen, msg->mReadRestLen,
             msg->mReadBuffLen);
    bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
}

// Replaces the buffer by one of `need` bytes that keeps the first `keep`;
// false once the connection has been ended (ABORT) when it cannot be made.
bool growOrAbort(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, xui64 need, xui32 keep) {
    if (need > 0xFFFFFFFEull ||
        growReadBuff(msg, static_cast<xui32>(need), msg->mReadBuff, keep) != uTrue) {
        BKAPPLOG(LOG_CRIT, "msg->mReadBuff = new xc8[%d] Fail", static_cast<int>(need + 1));
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        return false;
    }
    return true;
}

// A message's head still being read: what is missing lies within the head
// and the buffer holds the whole head (a head longer than the starting
// buffer grows it). False once the connection has been ended.
bool headInBuffer(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg) {
    const xui32 headLen = msg->mHeadLen;
    const xui32 have = headLen - msg->mReadRestHeadLen;
    if (msg->mReadRestHeadLen > headLen || have > msg->mReadBuffLen) {
        refuseState(ent, conn, msg);
        return false;
    }
    if (headLen > msg->mReadBuffLen)
        return growOrAbort(ent, conn, msg, headLen, have);
    return true;
}

// A message whose head is complete, whatever reading left it so (this one,
// or a read ahead that handed it over): its body length is one the service
// allows, what is missing lies within the body, and the buffer holds the
// whole message (a longer one grows it, keeping the bytes already read).
// Nothing is read or delivered past the buffer, whatever the counts say.
// False once the connection has been ended.
bool bodyInBuffer(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg) {
    const xui32 headLen = msg->mHeadLen;
    const xi32 body = msg->mReadBodyLen;
    if (headLen > msg->mReadBuffLen) {
        refuseState(ent, conn, msg);
        return false;
    }
    if (!bodyAllowed(ent, body)) {
        refuseBody(ent, conn, msg->mReadBuff, body, msg->mReadPktLen, msg->mReadRestHeadLen, 0);
        return false;
    }
    const xui64 need = static_cast<xui64>(headLen) + static_cast<xui64>(body);
    if (msg->mReadRestLen > static_cast<xui32>(body) ||
        need - msg->mReadRestLen > msg->mReadBuffLen) {
        refuseState(ent, conn, msg);
        return false;
    }
    if (need > msg->mReadBuffLen)
        return growOrAbort(ent, conn, msg, need, static_cast<xui32>(need - msg->mReadRestLen));
    return true;
}

PassResult readFramed(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, BkSensorRdFd* sensor) {
    xi32 fd = conn->mFd;
    xui32 headLen = msg->mHeadLen;
    if (msg->mReadRestHeadLen > 0) {
        if (!headInBuffer(ent, conn, msg))
            return passGone;
        xui32 off = headLen - msg->mReadRestHeadLen;
        ssize_t n = 0;
        PassResult end = passStop;
        if (!readPiece(ent, conn, sensor, msg->mReadBuff + off, msg->mReadRestHeadLen, true, &n,
                       &end))
            return end;
        BKLOG(LOG_DEB0, "<bkCTCPHandleRdFdFn> readHead:fd(%d) %s read(%d)", fd,
              bkUtilGetHexDump(msg->mReadBuff + off, static_cast<xui32>(n), uTrue),
              static_cast<int>(n));
        msg->mReadRestHeadLen = static_cast<xui16>(msg->mReadRestHeadLen - n);
        if (msg->mReadRestHeadLen > 0) {
            bkSensorRdFdEnable(sensor);
            return passStop;
        }

        // The head is complete: its length decides everything that follows.
        xi32 body;
        if (!checkHead(ent, conn, msg->mReadBuff, msg->mReadPktLen, msg->mReadRestHeadLen,
                       static_cast<xui32>(n), &body))
            return passGone;
        msg->mReadBodyLen = body;
        msg->mReadRestLen = static_cast<xui32>(body);
    }

    // The body goes into a buffer that holds the whole message, however its
    // head was read.
    if (!bodyInBuffer(ent, conn, msg))
        return passGone;
    if (msg->mReadRestLen > 0) {
        xui32 off = headLen + static_cast<xui32>(msg->mReadBodyLen) - msg->mReadRestLen;
        ssize_t n = 0;
        PassResult end = passStop;
        if (!readPiece(ent, conn, sensor, msg->mReadBuff + off, msg->mReadRestLen, false, &n, &end))
            return end;
        BKLOG(LOG_DEB0, "readBody:fd(%d) %s", fd,
              bkUtilGetHexDump(msg->mReadBuff + off, static_cast<xui32>(n), uTrue));
        msg->mReadRestLen -= static_cast<xui32>(n);
        if (msg->mReadRestLen > 0) {
            bkSensorRdFdEnable(sensor);
            BKLOG(LOG_DEB0, "fd(%d) msg->mReadRestLen(%d) --> need to read more later", fd,
                  msg->mReadRestLen);
            return passStop;
        }
    }
    msg->mReadPktLen = headLen + static_cast<xui32>(msg->mReadBodyLen);
    return deliver(ent, conn, msg, false, msg->mReadBuff, msg->mReadPktLen);
}

// ---- Batches: reading ahead

void heldFn(BkWorld* world, BkSensorTimer* timer);

// Complete messages are held (behind a pause, or beyond the event's count)
// while the socket may stay quiet: a timer due at once delivers them in the
// loop's next cycle.
void armHeld(BkCTCPConn* conn) {
    if (conn->mSensorTimer != nullptr || conn->mEntity == nullptr)
        return;
    if (bkCTCPRegisterTimer(conn, heldFn, 0, 1000) != bkRtn_SUCCESS)
        BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> ERROR: fd(%d) no timer for %u bytes read ahead",
                 conn->mFd, conn->mMsg != nullptr ? conn->mMsg->mAheadLen : 0u);
}

void heldFn(BkWorld* world, BkSensorTimer* timer) {
    BkCTCPConn* conn = static_cast<BkCTCPConn*>(timer->mUserPtr);
    bkWorldUnregister(world, timer);
    if (conn == nullptr || conn->mSensorTimer != timer)
        return;
    conn->mSensorTimer = nullptr;
    if (conn->mState == bkCTCPStateCONNECTED && conn->mSensorRdFd != nullptr)
        bkCTCPHandleRdFdFn(world, conn->mSensorRdFd);
}

// The message begun among the bytes read ahead moves to the buffer's start,
// which is made to hold it whole: its head, and once the head is checked
// its body too (a longer message grows the buffer, as without batches).
// False once the connection has been ended for want of memory.
bool holdBegun(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg) {
    if (msg->mAheadAt > 0) {
        std::memmove(msg->mReadBuff, msg->mReadBuff + msg->mAheadAt, msg->mAheadLen);
        msg->mAheadAt = 0;
    }
    const xui32 headLen = ent->mHeadLen;
    const xui64 need = msg->mAheadHead != 0
                           ? static_cast<xui64>(headLen) + static_cast<xui64>(msg->mReadBodyLen)
                           : headLen;
    if (need > msg->mReadBuffLen)
        return growOrAbort(ent, conn, msg, need, msg->mAheadLen);
    return true;
}

// Batches turned off: a message begun is read on message by message, its
// bytes at the start of a buffer that holds it whole and what it misses in
// the counts of that reading. False once the connection has been ended.
bool leaveAhead(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg) {
    if (msg->mAheadLen == 0) {
        msg->mAheadAt = 0;
        msg->mAheadHead = 0;
        return true;
    }
    if (!holdBegun(ent, conn, msg))
        return false;
    const xui32 headLen = ent->mHeadLen;
    if (msg->mAheadHead != 0) {
        msg->mReadRestHeadLen = 0;
        msg->mReadRestLen = headLen + static_cast<xui32>(msg->mReadBodyLen) - msg->mAheadLen;
    } else {
        msg->mReadRestHeadLen = static_cast<xui16>(headLen - msg->mAheadLen);
        msg->mReadRestLen = 0;
    }
    msg->mReadPktLen = 0;
    msg->mDoingRead = 1;
    msg->mAheadLen = 0;
    msg->mAheadHead = 0;
    return true;
}

// A connection in batches (or one still holding bytes read ahead): the
// messages held are delivered, up to `passes` of them, and when none is
// whole any more the socket is read once more, with what it holds, as long
// as the last read filled the buffer.
void readAhead(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, BkSensorRdFd* sensor,
               xui32 passes) {
    const xi32 fd = conn->mFd;
    const xui32 headLen = ent->mHeadLen;
    xui32 delivered = 0;
    bool more = true; // the socket may hold more
    for (;;) {
        // The messages that are whole, in order.
        while (msg->mAheadLen >= headLen) {
            xc8* at = msg->mReadBuff + msg->mAheadAt;
            if (msg->mAheadHead == 0) {
                xi32 body;
                if (!checkHead(ent, conn, at, msg->mAheadLen, 0, msg->mAheadLen, &body))
                    return;
                msg->mReadBodyLen = body;
                msg->mAheadHead = 1;
            }
            const xui32 len = headLen + static_cast<xui32>(msg->mReadBodyLen);
            if (msg->mAheadLen < len)
                break;
            if (delivered >= passes) {
                armHeld(conn);
                return;
            }
            msg->mAheadAt += len;
            msg->mAheadLen -= len;
            msg->mAheadHead = 0;
            msg->mReadPktLen = len;
            // Owners read a message as their records: it is handed on at the
            // alignment of an allocation (the buffer's own), moved back into
            // the bytes delivered before it when it lies off.
            const size_t skew = reinterpret_cast<uintptr_t>(at) % alignof(std::max_align_t);
            if (skew != 0) {
                std::memmove(at - skew, at, len);
                at -= skew;
            }
            if (deliver(ent, conn, msg, false, at, len) == passGone)
                return;
            delivered++;
            // Paused: the rest waits for the resume, which delivers it.
            if (msg->mReadPaused != 0)
                return;
        }
        if (msg->mAheadLen == 0)
            msg->mAheadAt = 0;
        if (msg->mBatchNum == 0) {
            leaveAhead(ent, conn, msg);
            return;
        }
        if (!more || delivered >= passes)
            return;
        if (!holdBegun(ent, conn, msg))
            return;
        const xui32 room = msg->mReadBuffLen - msg->mAheadLen;
        ssize_t n = 0;
        PassResult end = passStop;
        if (!readPiece(ent, conn, sensor, msg->mReadBuff + msg->mAheadLen, room,
                       msg->mAheadLen < headLen, &n, &end))
            return;
        BKLOG(LOG_DEB0, "<bkCTCPHandleRdFdFn> readAhead:fd(%d) read(%d) held(%u) %s", fd,
              static_cast<int>(n), msg->mAheadLen,
              bkUtilGetHexDump(msg->mReadBuff + msg->mAheadLen, static_cast<xui32>(n), uTrue));
        msg->mAheadLen += static_cast<xui32>(n);
        // A read that left room found the socket empty: the next bytes make
        // the descriptor ready again.
        more = static_cast<xui32>(n) == room;
    }
}

} // namespace

void bkCTCPHandleRdFdFn(BkWorld* pWorld, BkSensorRdFd* sensor) {
    BkCTCPConn* conn =
        bkCTCPReadyConn(pWorld, sensor, "bkCTCPHandleRdFdFn", __FILE_NAME__, __LINE__);
    if (conn == nullptr)
        return;
    BkCTCPEntity* ent = conn->mEntity;
    BkCTCPMsg* msg = conn->mMsg;

    // A paused connection reads nothing; its sensor waits for the resume.
    if (msg->mReadPaused != 0) {
        bkSensorRdFdDisable(sensor);
        return;
    }
    // A count of 0 would read nothing while the descriptor stays readable.
    xui32 passes = conn->mOnePollRcvNum > 0 ? conn->mOnePollRcvNum : 1;
    if (msg->mBatchNum > passes)
        passes = msg->mBatchNum;
    // Batches read ahead between messages; a message begun without them is
    // finished first.
    if (ent->mHeadLen > 0 && msg->mDoingRead == 0 && (msg->mBatchNum > 0 || msg->mAheadLen > 0)) {
        readAhead(ent, conn, msg, sensor, passes);
        return;
    }
    xui32 rcount = 0;
    for (xui32 i = 0; i < passes; i++) {
        if (msg->mDoingRead == 0) {
            msg->mReadRestHeadLen = static_cast<xui16>(msg->mHeadLen);
            msg->mReadPktLen = 0;
            msg->mReadRestLen = 0;
        }
        msg->mDoingRead = 1;
        PassResult r = ent->mHeadLen == 0 ? readRaw(ent, conn, msg, sensor)
                                          : readFramed(ent, conn, msg, sensor);
        if (r == passGone)
            return;
        if (r == passStop)
            break;
        if (r == passDelivered)
            rcount++;
        if (msg->mReadPaused != 0)
            break;
    }
    if (rcount > 1) {
        BKLOG(LOG_DEB0, "<bkCTCPHandleRdFd> rcount(%d) conn: %s", rcount, conn->mPrintInfo());
    }
}

void bkCTCPMakeAbort(BkCTCPEntity* pEntity, BkCTCPConn* pConn, BkCTCPState state) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPMakeAbort");
    if (pConn == nullptr)
        return;
    pConn->mState = state;
    bool softRunning = pConn->mConnType == bkCTCPConnTypeTCP && pConn->mIsSoftClose == uTrue &&
                       pConn->mSoftTmID != 0;
    if (!softRunning && pEntity != nullptr && pEntity->mHandleEvent != nullptr) {
        pEntity->mHandleEvent(pEntity, pConn, state);
    }
    // The state is no longer CONNECTED: this is always the hard clean.
    pConn->mClean();
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPMakeAbort");
}

Boolean BkCTCPConn::mGetMorePkt(xui32 offset, xui32 moreLen) {
    if (mEntity == nullptr || mMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "mGetMorePkt : conn(%p) is not in use", (void*)this);
        return uFalse;
    }
    if (mEntity->mHeadLen != 0) {
        BKAPPLOG(LOG_MIN, "mGetMorePkt : use only bkCTCPEntityNoHead");
        return uFalse;
    }
    BkCTCPMsg* msg = mMsg;
    xui32 pktLen = msg->mReadPktLen;
    if (offset > pktLen) {
        BKAPPLOG(LOG_MIN, "mGetMorePkt : too much offset(%u) > pktLen(%u)", offset, pktLen);
        return uFalse;
    }
    xui32 kept = pktLen - offset;
    if (static_cast<xui64>(kept) + moreLen > mEntity->mMaxReadHandleBufSize) {
        BKAPPLOG(LOG_MIN,
                 "mGetMorePkt : too much readLen(%u) - offset(%u) + moreLen(%u) > pktLen(%u)",
                 pktLen, offset, moreLen, mEntity->mMaxReadHandleBufSize);
        return uFalse;
    }
    xui32 rest = moreLen != 0 ? moreLen : msg->mReadBuffLen - kept;
    // Nothing left to read into: a read of 0 bytes would pass for the
    // peer's close, so the request is refused.
    if (rest == 0) {
        BKAPPLOG(LOG_MIN, "mGetMorePkt : no room to read more. kept(%u) mReadBuffLen(%u)", kept,
                 msg->mReadBuffLen);
        return uFalse;
    }
    xui64 need = static_cast<xui64>(kept) + rest;
    if (need > msg->mReadBuffLen) {
        if (growReadBuff(msg, static_cast<xui32>(need), msg->mReadBuff + offset, kept) != uTrue) {
            BKAPPLOG(LOG_CRIT, "msg->mReadBuff = new xc8[%d] Fail", static_cast<int>(need + 1));
            return uFalse;
        }
        BKAPPLOG(LOG_CRIT, "<mGetMorePkt> mReadBuff new alloc(size:%d)", static_cast<int>(need));
    } else if (offset != 0 && kept > 0) {
        std::memmove(msg->mReadBuff, msg->mReadBuff + offset, kept);
    }
    msg->mReadPktLen = kept;
    msg->mReadRestLen = rest;
    msg->mDoingRead = 1;
    return uTrue;
}

BkRtn bkCTCPConnGetMorePkt(BkCTCPConn* pConn, xui32 offset, xui32 moreLen) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnGetMorePkt");
    if (pConn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetMorePkt : null input(%p)", (void*)pConn);
        return bkRtn_BADARG;
    }
    if (pConn->mGetMorePkt(offset, moreLen) != uTrue) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetMorePkt : get more-pkt fail");
        return bkRtn_BADVAL;
    }
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnGetMorePkt");
    return bkRtn_SUCCESS;
}

Boolean BkCTCPConn::mSetBlockingMode(Boolean isBlocking) {
    if (mChoice == bkCTCPChoiceServer) {
        BKAPPLOG(LOG_MIN, "mChoice is bkCTCPChoiceServer");
        return uFalse;
    }
    if (mFd == 0) {
        BKAPPLOG(LOG_MIN, "mFd is NULL");
        return uFalse;
    }
    int flags = fcntl(mFd, F_GETFL, 0);
    if (flags < 0) {
        BKAPPLOG(LOG_MIN, "fcntl : GET Flags Fail");
        return uFalse;
    }
    if (isBlocking == uTrue && (flags & O_NONBLOCK)) {
        if (fcntl(mFd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            BKAPPLOG(LOG_MIN, "fcntl : SET Flags Fail");
            return uFalse;
        }
    } else if (isBlocking != uTrue && !(flags & O_NONBLOCK)) {
        if (fcntl(mFd, F_SETFL, flags | O_NONBLOCK) < 0) {
            BKAPPLOG(LOG_MIN, "fcntl : SET Flags Fail");
            return uFalse;
        }
    } else if (isBlocking == uTrue) {
        BKLOG(LOG_DEB0, "fcntl : Blocking Mode");
    } else {
        BKLOG(LOG_DEB0, "fcntl : Non-Blocking Mode");
    }
    return uTrue;
}

BkRtn bkCTCPConnSetBlock(BkCTCPConn* pConn, Boolean isBlocking) {
    if (pConn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSetBlock : null input");
        return bkRtn_BADARG;
    }
    if (pConn->mSetBlockingMode(isBlocking) != uTrue) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSetBlock : set blocking mode fail ");
        return bkRtn_BADVAL;
    }
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPConnPauseRead(BkCTCPConn* pConn, Boolean pause) {
    if (pConn == nullptr || pConn->mMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnPauseRead : invalid conn(%p)", (void*)pConn);
        return bkRtn_BADARG;
    }
    if (pConn->mState != bkCTCPStateCONNECTED || pConn->mSensorRdFd == nullptr)
        return bkRtn_BADSTATE;
    BkCTCPMsg* m = pConn->mMsg;
    if (pause == uTrue) {
        m->mReadPaused = 1;
        if (pConn->mSensorRdFd->mEnabled != 0)
            bkSensorRdFdDisable(pConn->mSensorRdFd);
    } else {
        m->mReadPaused = 0;
        if (pConn->mSensorRdFd->mEnabled == 0)
            bkSensorRdFdEnable(pConn->mSensorRdFd);
        // What was read ahead does not make the descriptor ready.
        if (m->mAheadLen > 0)
            armHeld(pConn);
    }
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPConnGetReads(BkCTCPConn* pConn, xui64* reads) {
    if (pConn == nullptr || reads == nullptr || pConn->mMsg == nullptr || pConn->mEntity == nullptr)
        return bkRtn_BADARG;
    *reads = pConn->mMsg->mReadsGot;
    return bkRtn_SUCCESS;
}

Boolean bkCTCPConnIsReadPaused(BkCTCPConn* pConn) {
    return pConn != nullptr && pConn->mMsg != nullptr && pConn->mMsg->mReadPaused != 0 ? uTrue
                                                                                       : uFalse;
}
