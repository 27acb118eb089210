// Descriptor passing: the transfers themselves. A descriptor goes with its
// argument bytes in one message (SCM_RIGHTS, control buffer sized with
// CMSG_SPACE); a full socket means queue and retry, never a blocking send.
// The receiver checks level, type and length and closes every descriptor it
// does not keep.
#include "BkDPass.h"
#include "BkDPassInt.h"
#include "BkLog.h"
#include "BkUtil.h"
#include "BkUtilSock.h"
#include "BkWorld.h"
#include "ULog.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace bkdp;

namespace {

enum SendResult { sendDone, sendPartial, sendFull, sendError };

// One socket message: the data and, when fd >= 0, one SCM_RIGHTS with it.
ssize_t dpSendMsg(xi32 sock, xi32 fd, const void* data, size_t len) {
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    iovec iov;
    iov.iov_base = const_cast<void*>(data);
    iov.iov_len = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    if (fd >= 0) {
        memset(&ctl, 0, sizeof(ctl));
        msg.msg_control = ctl.buf;
        msg.msg_controllen = sizeof(ctl.buf);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    // A vanished peer gives EPIPE here, never a signal.
    return sendmsg(sock, &msg, MSG_NOSIGNAL);
}

// The write sensor runs while a transfer waits; a connection not yet
// ready gets it enabled when it becomes ready.
void dpWantWrite(BkDPassConn* conn) {
    if (conn->mSensorWrFd != nullptr)
        bkSensorWrFdEnable(conn->mSensorWrFd);
}

bool dpFullErrno(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Sends what is left of the pending transfer. The descriptor leaves with
// the first bytes; a partial send keeps the rest pending.
SendResult dpSendPending(BkDPassConn* conn) {
    xui32 rest = (xui32)conn->mArgSize - conn->mArgSent;
    xi32 fd = conn->mArgSent == 0 ? conn->mSavedFd : -1;
    ssize_t n = dpSendMsg(conn->mFd, fd, conn->mArgBuff + conn->mArgSent, rest);
    if (n < 0)
        return dpFullErrno(errno) ? sendFull : sendError;
    if (n > 0 && conn->mSavedFd >= 0) {
        // In flight now: the system holds its own reference.
        close(conn->mSavedFd);
        conn->mSavedFd = -1;
    }
    conn->mArgSent = (xui16)(conn->mArgSent + n);
    return conn->mArgSent < conn->mArgSize ? sendPartial : sendDone;
}

// A transfer that cannot wait for want of a descriptor of its own is
// refused as a full queue is (OVERFLOW): the process, not the link, ran out.
BkRtn dpNoRoom(BkDPassConn* conn, int err) {
    if (err == EMFILE || err == ENFILE) {
        BkDPassEntity* ent = conn->mEntity;
        conn->mState = bkDPassStateOVERFLOW;
        if (ent->mHandleEvent != nullptr)
            ent->mHandleEvent(ent, conn, bkDPassStateOVERFLOW);
    }
    return bkRtn_BADVAL;
}

// What a count line names of the line it counts, and at which level.
struct DPassLineText {
    xui32 mLev;
    const char* mText;
};
const DPassLineText kLineText[dpLineNum] = {
    {LOG_MIN, "<BkDPassConn::mSendFd> mOutgoingQueue->mSetPayload Fail"},
    {LOG_MIN, "mSendFd] F_DUPFD_CLOEXEC Fail"},
    {LOG_CRIT, "<BkDPassConn::mSendFd> TEMP: queue to mArgBuff"},
    {LOG_INFO, "TEMP: objFd"},
    {LOG_CRIT, "<BkDPassConn::mSendFd> TEMP: queue to mOutgoingQueue"},
    {LOG_CRIT, "<bkDPassHandleWrFdFn> TEMP: send in queue START"},
    {LOG_INFO, "TEMP: GET"},
    {LOG_CRIT, "<bkDPassHandleWrFdFn> TEMP: send in queue"},
};

void dpCountLine(void* arg, const BkLogGateCount& c) {
    const DPassLineText* t = static_cast<const DPassLineText*>(arg);
    BKAPPLOG(t->mLev, "%s: %u more in the last %lld ms", t->mText, c.mLeftOut,
             (long long)c.mSpanMs);
}

} // namespace

namespace bkdp {

DPassLineGates::DPassLineGates()
    : mGate{{dpCountLine, (void*)&kLineText[0]}, {dpCountLine, (void*)&kLineText[1]},
            {dpCountLine, (void*)&kLineText[2]}, {dpCountLine, (void*)&kLineText[3]},
            {dpCountLine, (void*)&kLineText[4]}, {dpCountLine, (void*)&kLineText[5]},
            {dpCountLine, (void*)&kLineText[6]}, {dpCountLine, (void*)&kLineText[7]}} {
    static_assert(dpLineNum == 8, "a gate for every line");
}

void DPassLineGates::mSetWorld(BkWorld* world) {
    for (BkLogGate& g : mGate)
        g.mSetWorld(world);
}

BkRtn dpSendFd(BkDPassConn* conn, xi32 objFd, BkDPassSendFdOpt* opt) {
    BkDPassEntity* ent = conn->mEntity;
    void* arg = opt != nullptr ? opt->mArg : nullptr;
    xi32 argLen = opt != nullptr ? opt->mArgSize : 0;
    if (ent == nullptr) {
        BKAPPLOG(LOG_MIN, "mSendFd] conn(%p) belongs to no service", (void*)conn);
        return bkRtn_BADVAL;
    }

    // The descriptor travels with the data: a message without bytes would
    // carry none, and one of more than 4096 bytes would arrive split.
    if (argLen > BK_DPASS_MAX_ARG) {
        BKAPPLOG(LOG_MIN, "mSendFd] too long (argSize:%d > max:%d)", argLen, BK_DPASS_MAX_ARG);
        return bkRtn_BADVAL;
    }
    if (argLen <= 0 || arg == nullptr) {
        BKAPPLOG(LOG_MIN, "mSendFd] empty argument(%p,%d): a descriptor needs bytes to travel with",
                 arg, argLen);
        return bkRtn_BADVAL;
    }

    // No descriptor to pass: refused as the system refuses it, never sent
    // as a message without one.
    if (objFd < 0) {
        BKAPPLOG(LOG_MIN, "sendmsg(%d) peer(%s) objFd(%d) Fail err(%s) conn(%s)", conn->mFd,
                 conn->mPeerName, objFd, strerror(EBADF), conn->mPrintInfo());
        return bkRtn_BADVAL;
    }

    Boolean queueEmpty =
        (conn->mOutgoingQueue == nullptr || conn->mOutgoingQueue->mCurPCount == 0) ? uTrue : uFalse;
    if (conn->mDoingWrite != uTrue && queueEmpty == uTrue) {
        ssize_t n = dpSendMsg(conn->mFd, objFd, arg, (size_t)argLen);
        if (n >= 0 && n == argLen) {
            if (ent->mSendFdCompleteFn != nullptr)
                ent->mSendFdCompleteFn(ent, objFd, arg, argLen);
            BKLOG(LOG_DEB3, "%s >> SUCCESS", "mSendFd");
            return bkRtn_SUCCESS;
        }
        xi32 dup = -1;
        if (n < 0) {
            if (!dpFullErrno(errno)) {
                BKAPPLOG(LOG_MIN, "sendmsg(%d) peer(%s) objFd(%d) Fail err(%s) conn(%s)", conn->mFd,
                         conn->mPeerName, objFd, strerror(errno), conn->mPrintInfo());
                return bkRtn_BADVAL;
            }
            // Waits with a descriptor of its own: the caller may close its copy.
            dup = fcntl(objFd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0) {
                int e = errno;
                if (dpLineDue(ent, dpLineNoDup))
                    BKAPPLOG(LOG_MIN, "mSendFd] objFd(%d) F_DUPFD_CLOEXEC Fail err(%s)", objFd,
                             strerror(e));
                return dpNoRoom(conn, e);
            }
            n = 0;
        }
        // Full socket, or only part of the bytes taken (the descriptor with them).
        dpWantWrite(conn);
        memmove(conn->mArgBuff, arg, (size_t)argLen);
        conn->mArgSize = (xui16)argLen;
        conn->mArgSent = (xui16)n;
        conn->mSavedFd = dup;
        conn->mSavedOrigFd = objFd;
        conn->mDoingWrite = uTrue;
        if (dpLineDue(ent, dpLineToSlot))
            BKAPPLOG(LOG_CRIT, "<BkDPassConn::mSendFd> TEMP: queue to mArgBuff");
        BKLOG(LOG_DEB3, "%s >> SUCCESS", "mSendFd");
        return bkRtn_SUCCESS;
    }

    // Behind a pending transfer or queued records.
    dpWantWrite(conn);
    if (conn->mOutgoingQueue == nullptr) {
        BKAPPLOG(LOG_MIN, "<BkDPassConn::mSendFd> doing_write but no queue for this send_msg");
        return bkRtn_BADVAL;
    }
    xc8 rec[kQueueHeadLen + BK_DPASS_MAX_ARG];
    DPassQueueHead h;
    h.mOrigFd = objFd;
    h.mDupFd = fcntl(objFd, F_DUPFD_CLOEXEC, 0);
    if (h.mDupFd < 0) {
        int e = errno;
        if (dpLineDue(ent, dpLineNoDup))
            BKAPPLOG(LOG_MIN, "mSendFd] objFd(%d) F_DUPFD_CLOEXEC Fail err(%s)", objFd,
                     strerror(e));
        return dpNoRoom(conn, e);
    }
    memcpy(rec, &h, sizeof(h));
    memcpy(rec + kQueueHeadLen, arg, (size_t)argLen);
    if (dpLineDue(ent, dpLineQueued))
        BKAPPLOG(LOG_INFO, "TEMP: objFd=%d, arg=%s", objFd,
                 bkUtilGetHexDump((xc8*)arg, (xui32)argLen, uFalse));
    if (conn->mOutgoingQueue->mSetPayload(rec, kQueueHeadLen + (xui32)argLen) != uTrue) {
        close(h.mDupFd);
        if (dpLineDue(ent, dpLineRefused))
            BKAPPLOG(LOG_MIN,
                     "<BkDPassConn::mSendFd> mOutgoingQueue->mSetPayload(%d) Fail. err(%s)", argLen,
                     errorData.string);
        conn->mState = bkDPassStateOVERFLOW;
        if (ent->mHandleEvent != nullptr)
            ent->mHandleEvent(ent, conn, bkDPassStateOVERFLOW);
        return bkRtn_BADVAL;
    }
    if (dpLineDue(ent, dpLineToQueue))
        BKAPPLOG(LOG_CRIT, "<BkDPassConn::mSendFd> TEMP: queue to mOutgoingQueue");
    return bkRtn_SUCCESS;
}

void dpReadFd(BkDPassConn* conn) {
    DP_TRACE_START("bkDPassReadFd");
    BkDPassEntity* ent = conn->mEntity;
    BKLOG(LOG_DEB1, "[read_fd] fd(%d) nbytes(%d)", conn->mFd, BK_DPASS_MAX_ARG);
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    iovec iov;
    iov.iov_base = ent->mRcvBuff;
    iov.iov_len = sizeof(ent->mRcvBuff);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int) * BK_DPASS_RCV_FDS)];
    } ctl;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof(ctl.buf);
    errno = 0;
    // Close-on-exec from the start: nothing this process runs inherits it.
    ssize_t n = recvmsg(conn->mFd, &msg, MSG_CMSG_CLOEXEC);
    BKLOG(LOG_DEB1, "[read_fd] recvmsg(fd(%d), msg, 0) ==> n(%d)", conn->mFd, (int)n);
    if (n <= 0) {
        int e = errno;
        BKAPPLOG(LOG_MIN, "bkDPassReadFd(fd(%d)) Fail. err(%d,%s)", conn->mFd, e, strerror(e));
        dpAbort(conn, bkDPassStateABORT);
        DP_TRACE_END("bkDPassReadFd");
        return;
    }
    // Only an SCM_RIGHTS message at SOL_SOCKET names descriptors; the first
    // one is the transfer's, any further one is closed.
    xi32 fd = -1;
    xui32 extra = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) {
            BKAPPLOG(LOG_MIN, "control level != SOL_SOCKET");
            continue;
        }
        if (c->cmsg_type != SCM_RIGHTS) {
            BKAPPLOG(LOG_MIN, "control type != SCM_RIGHTS");
            continue;
        }
        if (c->cmsg_len < CMSG_LEN(0))
            continue;
        size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < cnt; i++) {
            int one;
            memcpy(&one, data + i * sizeof(int), sizeof(int));
            if (fd < 0) {
                fd = one;
            } else {
                close(one);
                extra++;
            }
        }
    }
    if (extra > 0)
        BKAPPLOG(LOG_MIN, "[read_fd] fd(%d) closed %u extra descriptor(s)", conn->mFd,
                 (unsigned)extra);
    if (msg.msg_flags & MSG_CTRUNC)
        BKAPPLOG(LOG_MIN, "[read_fd] fd(%d) control data truncated: descriptors dropped",
                 conn->mFd);
    if (ent->mHandleRead != nullptr)
        ent->mHandleRead(ent, conn, fd, ent->mRcvBuff, (xi32)n);
    else if (fd >= 0)
        close(fd);
    DP_TRACE_END("bkDPassReadFd");
}

} // namespace bkdp

Boolean BkDPassConn::mSendFd(xi32 objFd, BkDPassSendFdOpt* opt) {
    return dpSendFd(this, objFd, opt) == bkRtn_SUCCESS ? uTrue : uFalse;
}

void bkDPassHandleRdFdFn(BkWorld* world, BkSensorRdFd* sensor) {
    DP_TRACE_START("bkDPassHandleRdFdFn");
    void* ptr = nullptr;
    bkSensorRdFdGetUserPtr(sensor, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr || conn->mEntity == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid NULL conn for bkDPassHandleRdFdFn()");
        xi32 fd = -1;
        bkSensorRdFdGetFd(sensor, &fd);
        dpMakeClose(fd);
        bkWorldUnregister(world, sensor);
        DP_TRACE_END("bkDPassHandleRdFdFn");
        return;
    }
    dpReadFd(conn);
    DP_TRACE_END("bkDPassHandleRdFdFn");
}

void bkDPassHandleWrFdFn(BkWorld* world, BkSensorWrFd* sensor) {
    DP_TRACE_START("bkDPassHandleWrFdFn");
    void* ptr = nullptr;
    bkSensorWrFdGetUserPtr(sensor, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (dpLineDue(conn != nullptr ? conn->mEntity : nullptr, dpLineRunStart))
        BKAPPLOG(LOG_CRIT, "<bkDPassHandleWrFdFn> TEMP: send in queue START");
    if (conn == nullptr || conn->mEntity == nullptr) {
        xi32 fd = -1;
        bkSensorWrFdGetFd(sensor, &fd);
        BKLOG(LOG_CRIT, "<bkDPassHandleWrFdFn> ERROR: fd(%d) conn is null", fd);
        dpMakeClose(fd);
        bkWorldUnregister(world, sensor);
        DP_TRACE_END("bkDPassHandleWrFdFn");
        return;
    }
    BkDPassEntity* ent = conn->mEntity;
    GenPool* q = conn->mOutgoingQueue;
    if (conn->mDoingWrite != uTrue) {
        void* p = nullptr;
        xui16 len = 0;
        if (q == nullptr || q->mCurPCount == 0 || q->mGetPayload(&p, &len) != uTrue) {
            bkSensorWrFdDisable(sensor);
            DP_TRACE_END("bkDPassHandleWrFdFn");
            return;
        }
        if (len < kQueueHeadLen || len > kQueueHeadLen + BK_DPASS_MAX_ARG) {
            // Cannot happen: records are written here only.
            BKAPPLOG(LOG_CRIT, "<bkDPassHandleWrFdFn> ERROR: bad queue record len(%u)",
                     (unsigned)len);
            DP_TRACE_END("bkDPassHandleWrFdFn");
            return;
        }
        // The record becomes the pending transfer: if the socket is full it
        // is the first to go at the next run.
        DPassQueueHead h;
        memcpy(&h, p, sizeof(h));
        conn->mSavedFd = h.mDupFd;
        conn->mSavedOrigFd = h.mOrigFd;
        conn->mArgSize = (xui16)(len - kQueueHeadLen);
        conn->mArgSent = 0;
        memcpy(conn->mArgBuff, (xc8*)p + kQueueHeadLen, conn->mArgSize);
        conn->mDoingWrite = uTrue;
        if (dpLineDue(ent, dpLineTaken))
            BKAPPLOG(LOG_INFO, "TEMP: GET: objFd=%d, arg=%s", h.mOrigFd,
                     bkUtilGetHexDump(conn->mArgBuff, conn->mArgSize, uFalse));
    }
    SendResult r = dpSendPending(conn);
    if (r == sendFull || r == sendPartial) {
        bkSensorWrFdEnable(sensor);
        DP_TRACE_END("bkDPassHandleWrFdFn");
        return;
    }
    if (r == sendError) {
        BKAPPLOG(LOG_CRIT, "ERROR:MsgWrite fd(%d) [%s]", conn->mFd, strerror(errno));
        dpAbort(conn, bkDPassStateABORT);
        DP_TRACE_END("bkDPassHandleWrFdFn");
        return;
    }
    if (dpLineDue(ent, dpLineSent))
        BKAPPLOG(LOG_CRIT, "<bkDPassHandleWrFdFn> TEMP: send in queue");
    conn->mDoingWrite = uFalse;
    xui32 gen = conn->mGen;
    if (ent->mSendFdCompleteFn != nullptr)
        ent->mSendFdCompleteFn(ent, conn->mSavedOrigFd, conn->mArgBuff, conn->mArgSize);
    // The callback may have removed the connection or sent again.
    if (conn->mGen != gen)
        return;
    if (conn->mDoingWrite != uTrue &&
        (conn->mOutgoingQueue == nullptr || conn->mOutgoingQueue->mCurPCount == 0))
        bkSensorWrFdDisable(conn->mSensorWrFd);
    DP_TRACE_END("bkDPassHandleWrFdFn");
}

BkRtn bkDPassConnSendFd(BkDPassEntity* pEntity, BkDPassConn* pConn, xi32 fd,
                        BkDPassSendFdOpt* opt) {
    if (pEntity == nullptr || pConn == nullptr)
        return bkRtn_BADARG;
    return dpSendFd(pConn, fd, opt);
}
