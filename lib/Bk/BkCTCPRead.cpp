// Reading: the read handler cuts a connection's byte stream into messages
// by the service's framing (TPKT, fixed head or raw) and hands each
// complete message to the owner; the abort step that ends a connection on
// a failure; the raw connection's request for more bytes; blocking mode.
//
// Every length that comes from the wire is checked against the service's
// maximum before anything is allocated or read. A framed read asks for
// exactly the bytes missing, so it never takes bytes of the next message.
#include "BkCTCP.h"
#include "BkCTCPInt.h"
#include "BkLog.h"

#include "BkUtil.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

PassResult deliver(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, bool raw) {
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
    ent->mHandleRead(ent, conn, msg->mReadBuff, msg->mReadPktLen);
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
        BKAPPLOG(LOG_CRIT,
                 "<bkCTCPHandleRdFdFn> ERROR : fd(%d) socket readLen(%d) errno(%d)(%s) "
                 "mReadRestLen(%d) mReadBuffLen(%d)",
                 fd, static_cast<int>(n), err, strerror(err), msg->mReadRestLen, msg->mReadBuffLen);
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
        BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> ERROR : fd(%d) socket readLen(%d) errno(%d)(%s)",
                 fd, 0, err, strerror(err));
        bkCTCPMakeAbort(ent, conn, bkCTCPStateCLOSE);
        return passGone;
    }
    BKLOG(LOG_DEB0, "readNoHead:fd(%d) %s", fd,
          bkUtilGetHexDump(msg->mReadBuff + msg->mReadPktLen, static_cast<xui32>(n), uTrue));
    msg->mReadPktLen += static_cast<xui32>(n);
    if (msg->mReadRestLen != 0) {
        msg->mReadRestLen -= static_cast<xui32>(n);
        if (msg->mReadRestLen != 0)
            return passPartial;
    }
    return deliver(ent, conn, msg, true);
}

// One read of at most len bytes. A connection in batches on TCP asks the
// socket, with the same call, how many bytes it still holds (msg->mInq;
// -1 when unknown), so that a batch ends without a read that finds nothing.
ssize_t readCall(BkCTCPConn* conn, BkCTCPMsg* msg, xc8* at, xui32 len) {
    msg->mInq = -1;
    if (msg->mInqOn == 0)
        return read(conn->mFd, at, len);
    iovec iov{at, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr mh;
    std::memset(&mh, 0, sizeof(mh));
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    ssize_t n = recvmsg(conn->mFd, &mh, 0);
    if (n <= 0)
        return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int inq = 0;
            std::memcpy(&inq, CMSG_DATA(c), sizeof(inq));
            msg->mInq = inq;
        }
    }
    return n;
}

// Reads exactly `len` bytes at `at`: n bytes read, or the pass's end.
bool readPiece(BkCTCPEntity* ent, BkCTCPConn* conn, BkSensorRdFd* sensor, xc8* at, xui32 len,
               bool head, ssize_t* got, PassResult* end) {
    xi32 fd = conn->mFd;
    ssize_t n = readCall(conn, conn->mMsg, at, len);
    if (n < 0) {
        int err = errno;
        if (wouldBlock(err)) {
            bkSensorRdFdEnable(sensor);
            *end = passStop;
            return false;
        }
        if (head) {
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> ERROR: [read head] fd(%d) mHostName(%s) "
                     "mLocalHostName(%s).socket readLen = -1.err(%d:%s)",
                     fd, conn->mHostName, conn->mLocalHostName, err, strerror(err));
        } else {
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
        BKAPPLOG(LOG_CRIT,
                 "<bkCTCPHandleRdFdFn> ERROR : [read %s] fd(%d) socket readLen(%d) errno(%d)(%s)",
                 head ? "head" : "body", fd, 0, err, strerror(err));
        bkCTCPMakeAbort(ent, conn, bkCTCPStateCLOSE);
        *end = passGone;
        return false;
    }
    *got = n;
    return true;
}

PassResult readFramed(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPMsg* msg, BkSensorRdFd* sensor) {
    xi32 fd = conn->mFd;
    xui32 headLen = msg->mHeadLen;
    if (msg->mReadRestHeadLen > 0) {
        // A head longer than the starting buffer needs room before reading.
        if (headLen > msg->mReadBuffLen) {
            xui32 have = headLen - msg->mReadRestHeadLen;
            if (growReadBuff(msg, headLen, msg->mReadBuff, have) != uTrue) {
                BKAPPLOG(LOG_CRIT, "msg->mReadBuff = new xc8[%d] Fail", headLen + 1);
                bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
                return passGone;
            }
        }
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
        if (ent->mEntType == bkCTCPEntityTPKT) {
            xui16 total = ntohs(msg->mReadHeadTPKT->mPayLoadLen);
            msg->mReadHeadTPKT->mPayLoadLen = total;
            body = static_cast<xi32>(total) - 4;
        } else if (ent->mEntType == bkCTCPEntityHead && ent->mHandleHead != nullptr) {
            body = static_cast<xi32>(ent->mHandleHead(msg->mReadBuff));
        } else {
            BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> ERROR: unknown entity type");
            bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
            return passGone;
        }
        if (body < 0 || static_cast<xui32>(body) > ent->mMaxReadHandleBufSize) {
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> ERROR: [read head] fd(%d) socket mReadBodyLen(%d)", fd,
                     body);
            BKAPPLOG(LOG_CRIT,
                     "<bkCTCPHandleRdFdFn> pktLen(%u) headLen(%u) restHeadLen(%u) readLen(%u)",
                     msg->mReadPktLen, headLen, static_cast<xui32>(msg->mReadRestHeadLen),
                     static_cast<xui32>(n));
            BKAPPLOG(LOG_CRIT, "<bkCTCPHandleRdFdFn> header %s",
                     bkUtilGetHexDump(msg->mReadBuff, headLen, uTrue));
            bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
            return passGone;
        }
        msg->mReadBodyLen = body;
        xui64 need = static_cast<xui64>(headLen) + static_cast<xui64>(body);
        if (need > msg->mReadBuffLen) {
            if (need > 0xFFFFFFFEull ||
                growReadBuff(msg, static_cast<xui32>(need), msg->mReadBuff, headLen) != uTrue) {
                BKAPPLOG(LOG_CRIT, "msg->mReadBuff = new xc8[%d] Fail", static_cast<int>(need + 1));
                bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
                return passGone;
            }
        }
        msg->mReadRestLen = static_cast<xui32>(body);
    }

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
    return deliver(ent, conn, msg, false);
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
    if (msg->mBatchNum > passes) {
        passes = msg->mBatchNum;
        // Batches on TCP learn from each read whether more is waiting.
        if (msg->mInqOn == 0 && ent->mHeadLen > 0 && conn->mConnType == bkCTCPConnTypeTCP) {
            int one = 1;
            msg->mInqOn = setsockopt(conn->mFd, SOL_TCP, TCP_INQ, &one, sizeof(one)) == 0 ? 1 : 2;
        }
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
        // The socket said it holds nothing more: the batch ends here.
        if (r == passDelivered && msg->mInqOn == 1 && msg->mInq == 0)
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
    }
    return bkRtn_SUCCESS;
}

Boolean bkCTCPConnIsReadPaused(BkCTCPConn* pConn) {
    return pConn != nullptr && pConn->mMsg != nullptr && pConn->mMsg->mReadPaused != 0 ? uTrue
                                                                                       : uFalse;
}
