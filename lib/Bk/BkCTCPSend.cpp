// Sending: a message is written at once when the connection has nothing
// pending; what the socket does not take stays as the pending part, and
// messages sent meanwhile wait in order in the slot's send queue, which the
// write handler drains. A message the queue cannot take is dropped and
// reported as OVERFLOW; write errors end the connection (ABORT).
//
// Batches (bkCTCPConnSetBatch): during a pass of the loop an idle connection's
// message becomes a pending part that is not tried yet (mGathering), the
// pass's later messages to it join that part while the send buffer holds
// them, and the pass's end hands it to the write handler: one write for
// them all. Until then it is pending output like any other, so order,
// queueing and errors follow the ordinary rules.
#include "BkCTCP.h"
#include "BkCTCPInt.h"
#include "BkLog.h"

#include "BkUtil.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A peer that reset the connection gives EPIPE, never a signal, even where
// the process has not ignored SIGPIPE.
inline ssize_t sockWrite(xi32 fd, const void* buf, size_t len) {
    // A failed send() has put nothing on the wire, so the retry with write() for a descriptor that
    // is not a socket cannot send bytes twice.
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, buf, len);
    return n;
}

// Both names are tested because POSIX lets them be different numbers. Either one means the socket
// took nothing, so the callers keep the whole piece as pending.
inline bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Asks the loop to run the write handler when the socket has room again. The null and mEnabled
// tests let callers ask repeatedly without checking first.
inline void wrEnable(BkCTCPConn* c) {
    if (c->mSensorWrFd != nullptr && c->mSensorWrFd->mEnabled == 0)
        bkSensorWrFdEnable(c->mSensorWrFd);
}

// Called once nothing is left to send. A socket is writable most of the time, so a sensor left
// enabled would keep calling the handler for no work.
inline void wrDisable(BkCTCPConn* c) {
    if (c->mSensorWrFd != nullptr && c->mSensorWrFd->mEnabled != 0)
        bkSensorWrFdDisable(c->mSensorWrFd);
}

// Makes the send buffer hold at least `len` bytes (it holds nothing that
// must be kept). uFalse when a larger buffer cannot be made.
Boolean fitWriteBuff(BkCTCPMsg* m, xui32 len) {
    // The buffer only grows: a shorter message reuses the larger one, and mWriteBuffLen stays the
    // capacity, not the length of what is stored.
    if (len <= m->mWriteBuffLen)
        return uTrue;
    // One byte more than recorded is allocated: len 100 gives 101 bytes and mWriteBuffLen 100.
    xc8* nb = new (std::nothrow) xc8[static_cast<size_t>(len) + 1];
    if (nb == nullptr)
        return uFalse;
    // The old buffer is freed only after the new one exists, so a failed allocation leaves pointer
    // and length still matching. The old content is not carried over.
    delete[] m->mWriteBuff;
    m->mWriteBuff = nb;
    m->mWriteBuffLen = len;
    return uTrue;
}

// Returns one static buffer that the next call overwrites, so the text must be used at once and
// not kept.
const xc8* sendDesc(BkCTCPConn* c) {
    static xc8 buf[256];
    if (c->mConnType == bkCTCPConnTypeTCP) {
        std::snprintf(buf, sizeof(buf), "<mSend> conn(%p) fd(%d) host[%s] port[%d]", (void*)c,
                      c->mFd, c->mHostName, c->mPortNum);
    } else {
        // The precision stops at the size of sun_path, because a path that fills the array may
        // have no terminating zero.
        std::snprintf(buf, sizeof(buf), "<mSend> conn(%p) fd(%d) peer[%.*s]", (void*)c, c->mFd,
                      static_cast<int>(sizeof(c->mPeerAddr.mUnAddr.sun_path)),
                      c->mPeerAddr.mUnAddr.sun_path);
    }
    return buf;
}

// Has its own static buffer, separate from the one in sendDesc, with the same rule: the text lasts
// until the next call.
const xc8* writeDesc(BkCTCPConn* c) {
    static xc8 buf[256];
    if (c->mConnType == bkCTCPConnTypeTCP) {
        std::snprintf(buf, sizeof(buf), "<mWriteMsgToSock> TCP conn(%p) fd(%d) host[%s] port[%d]",
                      (void*)c, c->mFd, c->mHostName, c->mPortNum);
    } else {
        std::snprintf(buf, sizeof(buf), "<mWriteMsgToSock> UnTCP conn(%p) fd(%d) peer[%.*s]",
                      (void*)c, c->mFd, static_cast<int>(sizeof(c->mPeerAddr.mUnAddr.sun_path)),
                      c->mPeerAddr.mUnAddr.sun_path);
    }
    return buf;
}

// Lists the connection for its service's pass end; false when the list
// cannot grow (the message is then written at once instead).
bool noteGathered(BkCTCPEntity* ent, BkCTCPConn* c) {
    // The key is stored beside the pointer because the slot's record can hold a different
    // connection by the time bkCTCPPassEnd reads the entry. A throwing push_back adds no entry, so
    // false means the connection is not listed.
    try {
        ent->mGathered.push_back(BkCTCPEntity::Gathered{c, c->mMagicKey});
    } catch (...) {
        return false;
    }
    return true;
}

} // namespace

// Checks what mWriteMsgToSock relies on, then hands the message over. uTrue means the message was
// accepted: it may be written, pending, gathered or queued. A bad length or state only refuses the
// message, while a missing mMsg ends the connection with ABORT. The entity test must come first
// because the length check reads through mEntity.
Boolean BkCTCPConn::mSend(xc8* sendBuff, xui32 sendLen) {
    if (mEntity == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s entity is null", sendDesc(this));
        // With no entity there is no service to report an ABORT to, so the record is cleaned
        // directly.
        mClean();
        return uFalse;
    }
    // The write handler reads a queued message's length back into 16 bits, so 65535 is the most
    // that survives the queue. It also aborts on a message above mMaxWriteHandleBufSize, so such a
    // message has to be refused here while the connection can still go on.
    if (sendLen < 1 || sendLen > 65535 || sendLen > mEntity->mMaxWriteHandleBufSize) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s sendLen(%d) ", sendDesc(this), static_cast<int>(sendLen));
        return uFalse;
    }
    if (mState != bkCTCPStateCONNECTED) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s not connected", sendDesc(this));
        return uFalse;
    }
    if (mMsg == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s msg is null", sendDesc(this));
        bkCTCPMakeAbort(mEntity, this, bkCTCPStateABORT);
        return uFalse;
    }
    // On uFalse the connection may already have been ended, so the failure line uses nothing from
    // the record.
    if (mWriteMsgToSock(sendBuff, sendLen) != uTrue) {
        BKAPPLOG(LOG_MIN, "mWriteMsgToSock() Fail");
        return uFalse;
    }
    return uTrue;
}

// Fills the four header bytes in the caller's packet and sends header and body as one message, so
// the body must lie directly behind the header. A bodyLen of 10 gives a length field and a send of
// 14 bytes.
Boolean BkCTCPConn::mSend(BkCTCPParamsTPKT* pkt, xui32 bodyLen) {
    // The sum is made in 64 bits: in 32 bits a bodyLen of 0xFFFFFFFE plus 4 would wrap to 2 and
    // pass the length check as a tiny message.
    xui64 total = static_cast<xui64>(bodyLen) + 4;
    pkt->mHead.mVrsn = 3;
    pkt->mHead.mResv = 0;
    // A total above 16 bits is refused by the length check below.
    pkt->mHead.mPayLoadLen = htons(static_cast<xui16>(total));
    // A total beyond 32 bits is capped at the largest value, which mSend still refuses. The
    // largest body that can pass is 65531, giving 65535, if the service's own limit allows it.
    xui32 len = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<xui32>(total);
    return mSend(reinterpret_cast<xc8*>(pkt), len);
}

// Tries three cases in order: join a gathered part, wait behind older output, or write now. It
// uses mMsg and mEntity untested, so mSend must have checked them. uFalse covers a full queue or
// no memory, where the connection stays, and a write error, where it has been aborted.
Boolean BkCTCPConn::mWriteMsgToSock(xc8* msg, xui32 msglen) {
    BkCTCPMsg* m = mMsg;
    if (m->mGathering != 0) {
        // mWritePktLen does not exceed mWriteBuffLen, so the subtraction cannot wrap. With a
        // buffer of 100 and 60 gathered, a message of 40 still joins and one of 41 does not; the
        // buffer is not enlarged for it.
        if (msglen <= m->mWriteBuffLen - m->mWritePktLen) {
            std::memcpy(m->mWriteBuff + m->mWritePktLen, msg, msglen);
            // Both lengths grow together because none of the gathered bytes has been tried yet.
            // The handler's start offset, their difference, therefore stays 0.
            m->mWritePktLen += msglen;
            m->mWriteRestLen += msglen;
            return uTrue;
        }
        // The send buffer is full: what the pass gathered goes now, and
        // this message follows the ordinary rules.
        BkCTCPEntity* ent = mEntity;
        // An ABORT callback inside the handler may end the connection and the slot may be taken
        // again, so entity and key are remembered to recognise that afterwards.
        BkCTCPMagicKey key = mMagicKey;
        // Called directly rather than through the loop; it clears mGathering. The entry in
        // mGathered stays, and bkCTCPPassEnd skips it if nothing new has been gathered by then.
        bkCTCPHandleWrFdFn(ent->mWorld, mSensorWrFd);
        if (mEntity != ent || mMagicKey != key || mMsg == nullptr)
            return uFalse; // a write error has ended the connection (ABORT)
        m = mMsg;
    }
    // Any older output, pending or queued, forces this message into the queue. Writing it now
    // would overtake that output, or land in the middle of a message that is only partly sent.
    if (m->mDoingWrite != 0 || m->mOutgoingMsg->mCurPCount > 0) {
        BKLOG(LOG_DEB0, "INFO: %s wr[%d] pc[%d]", writeDesc(this), m->mDoingWrite,
              m->mOutgoingMsg->mCurPCount);
        // Enabled before queueing, so the older output keeps draining even when the queue refuses
        // this message.
        wrEnable(this);
        if (m->mOutgoingMsg->mSetPayload(msg, msglen) == uTrue)
            return uTrue;
        // The queue is full: the message is dropped, the connection stays.
        // The owner may disconnect inside the callback; nothing here
        // touches the record afterwards.
        BkCTCPEntity* ent = mEntity;
        // The callback is optional; without it the drop shows only as uFalse to the sender.
        if (ent->mHandleEvent != nullptr)
            ent->mHandleEvent(ent, this, bkCTCPStateOVERFLOW);
        return uFalse;
    }

    // Room is made before the first write, although a complete write does not need it. If memory
    // ran out after a partial write, the rest would be lost and the peer would see a broken
    // message.
    if (fitWriteBuff(m, msglen) != uTrue) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s mWriteBuff = new xc8[%u] Fail", writeDesc(this), msglen + 1);
        return uFalse;
    }
    // The whole message is marked pending before anything is tried, so the gathering and
    // would-block branches below only have to copy the bytes.
    m->mWritePktLen = msglen;
    m->mWriteRestLen = msglen;
    m->mDoingWrite = 1;
    // noteGathered stands last because it changes the list: the connection is entered only when
    // batching is on, a pass is running and there is a write sensor to flush through. If any of
    // these fails, the message is written at once. Here mBatchNum counts only as zero or not zero.
    if (m->mBatchNum > 0 && bkWorldInPass(mEntity->mWorld) == uTrue && mSensorWrFd != nullptr &&
        noteGathered(mEntity, this)) {
        std::memcpy(m->mWriteBuff, msg, msglen);
        m->mGathering = 1;
        return uTrue;
    }
    // Written straight from the caller's memory; only what the socket leaves over is copied.
    ssize_t n = sockWrite(mFd, msg, msglen);
    if (n < 0) {
        // errno is saved first because the calls below can change it before strerror uses it.
        int err = errno;
        if (wouldBlock(err)) {
            // Nothing was taken, so both lengths already describe the whole message and only the
            // bytes need keeping.
            std::memcpy(m->mWriteBuff, msg, msglen);
            wrEnable(this);
            BKLOG(LOG_DEB0, "INFO: %s errMsg[%s]", writeDesc(this), strerror(err));
            return uTrue;
        }
        // mPeerLine decides only whether a line is logged; the abort follows either way.
        if (mEntity->mPeerLine(bkCTCPPeerWriteFailed, this) == uTrue)
            BKAPPLOG(LOG_CRIT, "ERROR: %s errMsg[%s]", writeDesc(this), strerror(err));
        bkCTCPMakeAbort(mEntity, this, bkCTCPStateABORT);
        return uFalse;
    }
    BKLOG(LOG_DEB0, "<mWriteMsgToSock> write:fd(%d) %s", mFd,
          bkUtilGetHexDump(msg, static_cast<xui32>(n), uTrue));
    // Of 1000 bytes with 600 taken, the last 400 go to the start of mWriteBuff and both lengths
    // become 400, so the handler resumes at offset 0.
    xui32 rest = msglen - static_cast<xui32>(n);
    m->mWritePktLen = rest;
    m->mWriteRestLen = rest;
    if (rest == 0) {
        m->mDoingWrite = 0;
        wrDisable(this);
    } else {
        std::memcpy(m->mWriteBuff, msg + n, rest);
        wrEnable(this);
    }
    return uTrue;
}

// Sends the pending part first, then queued messages in order, until the socket takes no more or
// nothing is left. Besides the loop, mWriteMsgToSock calls it when a gathered buffer is full and
// bkCTCPPassEnd at the end of a pass. After bkCTCPMakeAbort it returns at once, since the owner's
// callback may have given the record away.
void bkCTCPHandleWrFdFn(BkWorld* pWorld, BkSensorWrFd* sensor) {
    BkCTCPConn* conn =
        bkCTCPReadyConn(pWorld, sensor, "bkCTCPHandleWrFdFn", __FILE_NAME__, __LINE__);
    if (conn == nullptr)
        return;
    xi32 fd = sensor->mFd;
    BkCTCPEntity* ent = conn->mEntity;
    BkCTCPMsg* m = conn->mMsg;
    // Whatever the pass gathered is written from here on.
    m->mGathering = 0;
    GenPool* q = m->mOutgoingMsg;
    // Woken with nothing to send: the sensor is switched off so that it does not fire again until
    // wrEnable.
    if (m->mDoingWrite == 0 && q->mCurPCount == 0) {
        BKLOG(LOG_DEB0, "<bkCTCPHandleWrFdFn> INFO:fd(%d) cnt(%d) finished write job", fd, 0);
        wrDisable(conn);
        return;
    }
    // The test is at the bottom because a pending part can exist with an empty queue. A round
    // either finishes the pending part or takes one message from the queue.
    do {
        if (m->mDoingWrite != 0) {
            // mWritePktLen stays fixed while mWriteRestLen shrinks, so their difference is what
            // has gone out. With 400 stored and 150 left, writing resumes at byte 250 and nothing
            // has to be moved.
            xui32 off = m->mWritePktLen - m->mWriteRestLen;
            ssize_t n = sockWrite(fd, m->mWriteBuff + off, m->mWriteRestLen);
            if (n < 0) {
                int err = errno;
                if (wouldBlock(err)) {
                    wrEnable(conn);
                    return;
                }
                if (ent->mPeerLine(bkCTCPPeerWriteFailed, conn) == uTrue)
                    BKAPPLOG(LOG_CRIT, "<bkCTCPHandleWrFdFn> ERROR: MsgWrite fd(%d) [%s]", fd,
                             strerror(err));
                bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
                return;
            }
            BKLOG(LOG_DEB0, "write:fd(%d) %s", fd,
                  bkUtilGetHexDump(m->mWriteBuff + off, static_cast<xui32>(n), uTrue));
            m->mWriteRestLen -= static_cast<xui32>(n);
            // A short write means the socket is full for now, so the handler waits for the next
            // ready event instead of trying again.
            if (m->mWriteRestLen > 0) {
                wrEnable(conn);
                return;
            }
            m->mDoingWrite = 0;
        } else {
            void* p = nullptr;
            xui16 plen = 0;
            // The message leaves the queue here, so from now on each path must send it, keep its
            // rest in mWriteBuff or end the connection.
            if (q->mGetPayload(&p, &plen) != uTrue) {
                wrDisable(conn);
                return;
            }
            // Sized before the write so that a partial write has a place for its rest. Failure
            // aborts here, unlike in mWriteMsgToSock: the message was already accepted, and
            // skipping it would leave an unreported gap in the stream.
            if (fitWriteBuff(m, plen) != uTrue) {
                BKAPPLOG(LOG_CRIT, "<bkCTCPHandleWrFdFn> ERROR: mWriteBuff = new xc8[%d] Fail",
                         static_cast<int>(plen) + 1);
                bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
                return;
            }
            // Set before the write because the would-block branch below fills in only
            // mWriteRestLen and relies on this value.
            m->mWritePktLen = plen;
            if (plen > ent->mMaxWriteHandleBufSize) {
                BKAPPLOG(LOG_CRIT, "<bkCTCPHandleWrFdFn> ERROR: MsgWrite fd(%d) lenth(%d)", fd,
                         static_cast<int>(plen));
                bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
                return;
            }
            ssize_t n = sockWrite(fd, p, plen);
            if (n < 0) {
                int err = errno;
                if (wouldBlock(err)) {
                    wrEnable(conn);
                    // p points at queue memory, so the bytes are copied into the connection's own
                    // buffer before the handler returns.
                    std::memcpy(m->mWriteBuff, p, plen);
                    m->mDoingWrite = 1;
                    m->mWriteRestLen = plen;
                    return;
                }
                if (ent->mPeerLine(bkCTCPPeerWriteFailed, conn) == uTrue)
                    BKAPPLOG(LOG_CRIT, "<bkCTCPHandleWrFdFn> ERROR: MsgWrite fd(%d) [%s]", fd,
                             strerror(err));
                bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
                return;
            }
            BKLOG(LOG_DEB0, "write:fd(%d) %s", fd,
                  bkUtilGetHexDump(static_cast<xc8*>(p), static_cast<xui32>(n), uTrue));
            if (static_cast<xui32>(n) < plen) {
                // With 500 bytes queued and 200 taken, the last 300 move to the start of
                // mWriteBuff and both lengths become 300. This is the same form that
                // mWriteMsgToSock leaves behind.
                xui32 rest = plen - static_cast<xui32>(n);
                std::memcpy(m->mWriteBuff, static_cast<xc8*>(p) + n, rest);
                m->mWriteRestLen = rest;
                m->mWritePktLen = rest;
                m->mDoingWrite = 1;
                wrEnable(conn);
                return;
            }
        }
    } while (q->mCurPCount > 0);
    if (m->mDoingWrite == 0)
        wrDisable(conn);
}

// Hook that bkCTCPConnSetBatch registers per service; it flushes the connections listed by
// noteGathered. A non-null mFlushAlive means a flush is already running, and a nested call must
// leave, or it would clear the list under the outer loop.
void bkCTCPPassEnd(BkWorld* world, void* entity) {
    BkCTCPEntity* ent = static_cast<BkCTCPEntity*>(entity);
    if (ent == nullptr || ent->mGathered.empty() || ent->mFlushAlive != nullptr)
        return;
    // A write error reports ABORT to the owner, who may end the service: the
    // flag tells. Sends from such a callback are outside the pass, so they
    // are written at once and the list does not grow meanwhile.
    bool alive = true;
    ent->mFlushAlive = &alive;
    for (size_t i = 0; i < ent->mGathered.size(); i++) {
        // Taken as a copy, since the handler can run owner callbacks while this entry is in use.
        const BkCTCPEntity::Gathered g = ent->mGathered[i];
        BkCTCPConn* c = g.mConn;
        // The slot's record outlives its connections: the key tells whether
        // it is still the one that gathered.
        if (c->mEntity != ent || c->mMagicKey != g.mKey || c->mMsg == nullptr ||
            c->mMsg->mGathering == 0 || c->mSensorWrFd == nullptr)
            continue;
        bkCTCPHandleWrFdFn(world, c->mSensorWrFd);
        // The service has ended, so its list and flag must not be touched any more.
        if (!alive)
            return;
    }
    // Entries go only after the whole round, including those skipped, so the next pass starts with
    // an empty list.
    ent->mGathered.clear();
    ent->mFlushAlive = nullptr;
}

// Makes one last attempt to send a gathered part. The result is ignored and the lengths are not
// updated, so it suits only a connection whose output does not continue; otherwise the handler
// would send the same bytes again.
void bkCTCPWriteGathered(BkCTCPConn* conn) {
    BkCTCPMsg* m = conn->mMsg;
    if (m == nullptr || m->mGathering == 0)
        return;
    m->mGathering = 0;
    // The length tests keep the offset from wrapping below zero. MSG_DONTWAIT keeps the call from
    // blocking whatever mode the descriptor is in.
    if (conn->mFd >= 0 && m->mWriteRestLen > 0 && m->mWriteRestLen <= m->mWritePktLen)
        (void)send(conn->mFd, m->mWriteBuff + (m->mWritePktLen - m->mWriteRestLen),
                   m->mWriteRestLen, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Told when a send queue has grown. The connection is found through the queue's mUserPtr, so that
// must point to the BkCTCPConn owning the queue.
void bkCTCPOutBuffGrowNotifyFn(void* gen, int oldMaxEleNum) {
    GenPool* q = static_cast<GenPool*>(gen);
    BkCTCPConn* conn = q != nullptr ? static_cast<BkCTCPConn*>(q->mUserPtr) : nullptr;
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, " Unknown TCP OutgoingMsg Grow (%d) = > (%d)", oldMaxEleNum,
                 q != nullptr ? static_cast<int>(q->mQueueSize) : 0);
        return;
    }
    BkCTCPEntity* ent = conn->mEntity;
    // A callback set by the service replaces the log line.
    if (ent != nullptr && ent->mOutBuffGrowNotifyFn != nullptr) {
        ent->mOutBuffGrowNotifyFn(ent, conn, oldMaxEleNum);
        return;
    }
    // Without a service there is no mPeerLine to ask, so the line is always logged.
    if (ent == nullptr || ent->mPeerLine(bkCTCPPeerQueueGrew, conn) == uTrue)
        BKAPPLOG(LOG_CRIT, "TCP[%s] OutgoingMsg Grow (%d) => (%d)", conn->mPrintInfo(),
                 oldMaxEleNum, static_cast<int>(q->mQueueSize));
}

// Public entry for a plain message; immediateFlag has no effect. Success means accepted, not yet
// written. A failure in mSend gives bkRtn_BADSTATE whatever the reason, be it length, full queue
// or write error, and the connection may have been aborted by then.
BkRtn bkCTCPConnSend(BkCTCPConn* pConn, xc8* sendBuff, xui32 sendLen, Boolean immediateFlag) {
    (void)immediateFlag;
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnSend");
    if (pConn == nullptr || sendBuff == nullptr || sendLen == 0) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSend :  null input(%p, %p, %u)", (void*)pConn, (void*)sendBuff,
                 sendLen);
        return bkRtn_BADARG;
    }
    // Tested before mSend so that a send on an unconnected record is logged at LOG_MIN, not at the
    // LOG_CRIT that mSend uses.
    if (pConn->mState != bkCTCPStateCONNECTED) {
        BKAPPLOG(LOG_MIN, "<%s> : %s is NOT CONNECTED(%s)", "bkCTCPConnSend", pConn->mPrintInfo(),
                 bkCTCPState2Str(pConn->mState, nullptr));
        return bkRtn_BADSTATE;
    }
    if (pConn->mSend(sendBuff, sendLen) != uTrue) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSend : send fail");
        return bkRtn_BADSTATE;
    }
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnSend");
    return bkRtn_SUCCESS;
}

// Turns batching on for one connection with a perEvent above 0 and off with 0. Turning it off does
// not hold back a part already gathered: mGathering, not mBatchNum, decides what the pass end
// flushes.
BkRtn bkCTCPConnSetBatch(BkCTCPConn* pConn, xui32 perEvent) {
    if (pConn == nullptr || pConn->mEntity == nullptr || pConn->mMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSetBatch : null input(%p)", (void*)pConn);
        return bkRtn_BADARG;
    }
    BkCTCPEntity* ent = pConn->mEntity;
    // mPassEndOn keeps it to one hook per service, however many connections use batches. If
    // registering fails, mBatchNum keeps its old value.
    if (perEvent > 0 && ent->mPassEndOn != uTrue) {
        // Once in, the hook stays until the service ends: it costs a look
        // at an empty list per pass.
        BkRtn r = bkWorldAddPassEnd(ent->mWorld, bkCTCPPassEnd, ent);
        if (r != bkRtn_SUCCESS)
            return r;
        ent->mPassEndOn = uTrue;
    }
    pConn->mMsg->mBatchNum = perEvent;
    return bkRtn_SUCCESS;
}

// As bkCTCPConnSend, but it writes the header into the caller's packet. A bodyLen of 0 is accepted
// and sends the four header bytes alone.
BkRtn bkCTCPConnSendTPKT(BkCTCPConn* pConn, BkCTCPParamsTPKT* pkt, xui32 bodyLen,
                         Boolean immediateFlag) {
    (void)immediateFlag;
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnSendTPKT");
    if (pConn == nullptr || pkt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSend : null input(%p,%p)", (void*)pConn, (void*)pkt);
        return bkRtn_BADARG;
    }
    if (pConn->mState != bkCTCPStateCONNECTED) {
        BKAPPLOG(LOG_MIN, "<%s> : %s is NOT CONNECTED(%s)", "bkCTCPConnSendTPKT",
                 pConn->mPrintInfo(), bkCTCPState2Str(pConn->mState, nullptr));
        return bkRtn_BADSTATE;
    }
    if (pConn->mSend(pkt, bodyLen) != uTrue) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSend : send fail");
        return bkRtn_BADSTATE;
    }
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnSendTPKT");
    return bkRtn_SUCCESS;
}

// A gathered message counts as writing because it also sets mDoingWrite. A record without mMsg
// answers uFalse with success.
BkRtn bkCTCPConnIsWriting(BkCTCPConn* pConn, Boolean* isWriting) {
    if (pConn == nullptr || isWriting == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnIsWriting : null input(%p,%p)", (void*)pConn,
                 (void*)isWriting);
        return bkRtn_BADARG;
    }
    BkCTCPMsg* m = pConn->mMsg;
    *isWriting = (m != nullptr && (m->mDoingWrite != 0 ||
                                   (m->mOutgoingMsg != nullptr && m->mOutgoingMsg->mCurPCount > 0)))
                     ? uTrue
                     : uFalse;
    return bkRtn_SUCCESS;
}

// Adds up the unsent pending part, the used queue space and, on request for TCP, what the kernel
// still holds. A rest of 300 and a queue of 4096 with 4000 free give 396.
BkRtn bkCTCPConnGetQueuedBytes(BkCTCPConn* pConn, xui32* bytes, Boolean withSocket) {
    if (pConn == nullptr || bytes == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetQueuedBytes : null input(%p,%p)", (void*)pConn,
                 (void*)bytes);
        return bkRtn_BADARG;
    }
    *bytes = 0;
    BkCTCPMsg* m = pConn->mMsg;
    if (m == nullptr)
        return bkRtn_BADVAL;
    xui64 n = 0;
    if (m->mDoingWrite != 0)
        n += m->mWriteRestLen;
    GenPool* q = m->mOutgoingMsg;
    // This is pool space in use, so it includes the heads the pool keeps with its records and can
    // exceed the message bytes. The comparison prevents an unsigned wrap.
    if (q != nullptr && q->mCurPCount > 0 && q->mQueueSize >= q->mRemSpace)
        n += q->mQueueSize - q->mRemSpace;
    // SIOCOUTQ reports bytes in the TCP send queue not yet acknowledged by the peer. If the ioctl
    // fails, the sum is returned without them.
    int out = 0;
    if (withSocket == uTrue && pConn->mFd >= 0 && pConn->mConnType == bkCTCPConnTypeTCP &&
        ioctl(pConn->mFd, SIOCOUTQ, &out) == 0 && out > 0)
        n += static_cast<xui64>(out);
    *bytes = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<xui32>(n);
    return bkRtn_SUCCESS;
}

// Reports the free space of the queue. A record also needs its head, so a message takes more than
// its own length.
BkRtn bkCTCPConnGetRemSpace(BkCTCPConn* pConn, xui32* remSpace) {
    if (pConn == nullptr || remSpace == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetRemSpace : null input(%p,%p)", (void*)pConn,
                 (void*)remSpace);
        return bkRtn_BADARG;
    }
    if (pConn->mMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetRemSpace : invalid conn(%p). mMsg is null", (void*)pConn);
        return bkRtn_BADVAL;
    }
    if (pConn->mMsg->mOutgoingMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetRemSpace : invalid mMsg(%p). OutgoingMsg is null",
                 (void*)pConn->mMsg);
        return bkRtn_BADVAL;
    }
    *remSpace = pConn->mMsg->mOutgoingMsg->mRemSpace;
    return bkRtn_SUCCESS;
}

// Counts only queued messages. A pending part is not included, so 0 does not mean everything was
// sent; bkCTCPConnIsWriting tells that.
BkRtn bkCTCPConnGetMsgCount(BkCTCPConn* pConn, xui32* curMsgCount) {
    if (pConn == nullptr || curMsgCount == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetMsgCount : null input(%p,%p)", (void*)pConn,
                 (void*)curMsgCount);
        return bkRtn_BADARG;
    }
    if (pConn->mMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetMsgCount : invalid conn(%p). mMsg is null", (void*)pConn);
        return bkRtn_BADVAL;
    }
    if (pConn->mMsg->mOutgoingMsg == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetMsgCount : invalid mMsg(%p). OutgoingMsg is null",
                 (void*)pConn->mMsg);
        return bkRtn_BADVAL;
    }
    *curMsgCount = pConn->mMsg->mOutgoingMsg->mCurPCount;
    return bkRtn_SUCCESS;
}

// Hands out the queue itself, not a copy, and the pointer can be null even on success.
BkRtn bkCTCPConnGetOutgoingQ(BkCTCPConn* pConn, GenPool** ppOutgoingQ) {
    if (pConn == nullptr || ppOutgoingQ == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetOutgoingMsg : null input[%p,%p]", (void*)pConn,
                 (void*)ppOutgoingQ);
        return bkRtn_BADARG;
    }
    // A cleaned record has no I/O record to read from.
    if (pConn->mMsg == nullptr)
        return bkRtn_BADVAL;
    *ppOutgoingQ = pConn->mMsg->mOutgoingMsg;
    return bkRtn_SUCCESS;
}

// Only the pointer is exchanged: the previous queue is neither freed nor drained, so the caller
// must fetch it first and deal with it. The new queue's mUserPtr is not set here, though
// bkCTCPOutBuffGrowNotifyFn depends on it.
BkRtn bkCTCPConnSetOutgoingQ(BkCTCPConn* pConn, GenPool* pOutgoingQ) {
    if (pConn == nullptr || pOutgoingQ == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSetOutgoingMsg : null input[%p,%p]", (void*)pConn,
                 (void*)pOutgoingQ);
        return bkRtn_BADARG;
    }
    if (pConn->mMsg == nullptr)
        return bkRtn_BADVAL;
    pConn->mMsg->mOutgoingMsg = pOutgoingQ;
    return bkRtn_SUCCESS;
}
