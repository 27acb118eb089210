// Descriptor passing over UNIX-domain stream sockets: the service and its
// slot table, listeners with their path and peer checks, accepting, client
// connects with retries, removal, and the transfers themselves (sending at
// once, pending, queued; receiving with the descriptor).
#include "BkDPass.h"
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

#define DP_TRACE_START(name) ULOG(LOG_DEB3, LOG_LIBBK, "[START] %s", name)
#define DP_TRACE_END(name) ULOG(LOG_DEB3, LOG_LIBBK, "[END] %s", name)

namespace {

// A queued transfer: the service's duplicate, the caller's number, then the
// argument bytes.
struct DPassQueueHead {
    xi32 mDupFd;
    xi32 mOrigFd;
};
const xui32 kQueueHeadLen = sizeof(DPassQueueHead);

// Socket modes of a listener's file: owner only, or owner and group.
const mode_t kOwnerMode = 0600;
const mode_t kGroupMode = 0660;

enum SendResult { sendDone, sendPartial, sendFull, sendError };

void dpMakeClose(xi32 fd) {
    ULOG(LOG_DEB0, LOG_LIBBK, "bkDPassMakeClose(%d)", fd);
    if (fd < 0)
        return;
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

Boolean dpSetNonBlockCloExec(xi32 fd, const char* nbText) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        ULOG(LOG_CRIT, LOG_APP, nbText, strerror(errno));
        return uFalse;
    }
    int fdfl = fcntl(fd, F_GETFD, 0);
    if (fdfl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR: FD_CLOEXEC [%s]", strerror(errno));
        return uFalse;
    }
    return uTrue;
}

Boolean dpPathFits(const xc8* path, const char* what) {
    size_t len = strnlen(path, BK_DPASS_NAME_LEN);
    if (len > BK_DPASS_MAX_PATH) {
        ULOG(LOG_MIN, LOG_APP, "Invalid %s path length(%u) over (%d)", what, (unsigned)len,
             BK_DPASS_MAX_PATH);
        return uFalse;
    }
    return uTrue;
}

// Makes room for a socket at the connection's local path. Only a socket
// file is ever removed: anything else at the path fails the set-up.
Boolean dpPathCheck(BkDPassConn* conn) {
    const char* path = conn->mLocAddr.sun_path;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return uTrue;
        ULOG(LOG_CRIT, LOG_APP, "ERROR : path(%s) lstat [%s]", path, strerror(errno));
        return uFalse;
    }
    if (!S_ISSOCK(st.st_mode)) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR : path(%s) exists and is not a socket", path);
        return uFalse;
    }
    if (conn->mForced == 0) {
        if (conn->mHandleAlreadyBind == nullptr) {
            ULOG(LOG_MIN, LOG_APP,
                 "conn->mLocAddr.sun_path(%s) already exist but conn->mForced is uFalse", path);
            return uFalse;
        }
        if (conn->mHandleAlreadyBind(conn->mEntity, conn) != uTrue)
            return uFalse;
    }
    unlink(path);
    return uTrue;
}

// Binds the socket to the connection's local path with the given mode; the
// file never has a wider mode than asked for, whatever the umask.
Boolean dpBindLocal(BkDPassConn* conn, mode_t mode, xi32 group) {
    fchmod(conn->mFd, kOwnerMode);
    if (bind(conn->mFd, (sockaddr*)&conn->mLocAddr, sizeof(sockaddr_un)) != 0)
        return uFalse;
    const char* path = conn->mLocAddr.sun_path;
    if (group >= 0 && chown(path, (uid_t)-1, (gid_t)group) != 0) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR : path(%s) chown group(%d) [%s]", path, group,
             strerror(errno));
        int e = errno;
        unlink(path);
        errno = e;
        return uFalse;
    }
    if (chmod(path, mode) != 0) {
        int e = errno;
        unlink(path);
        errno = e;
        return uFalse;
    }
    return uTrue;
}

// Same user, or the listener's group.
Boolean dpPeerAllowed(xi32 fd, xi32 group, ucred* cred) {
    socklen_t len = sizeof(*cred);
    memset(cred, 0, sizeof(*cred));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0 || len != sizeof(*cred))
        return uFalse;
    if (cred->uid == geteuid())
        return uTrue;
    return (group >= 0 && cred->gid == (gid_t)group) ? uTrue : uFalse;
}

Boolean dpNewQueue(BkDPassConn* conn) {
    BkDPassEntity* ent = conn->mEntity;
    if (ent->mQueueLen == 0)
        return uTrue;
    GenPool* q = new (std::nothrow) GenPool(ent->mQueueLen, 0, 0, 0, 0, 0, "DPass");
    if (q == nullptr || q->mIsValid != uTrue) {
        ULOG(LOG_MIN, LOG_APP, "ERROR: mOutgoingQueue = new GenPool(%d,%d) Fail. err=%s",
             (int)ent->mQueueLen, (int)ent->mQueueLen, errorData.string);
        delete q;
        return uFalse;
    }
    q->mUserPtr = conn;
    conn->mOutgoingQueue = q;
    return uTrue;
}

// Drops the transfers still waiting: their duplicates are closed, no
// send-complete callback reports them.
void dpDropWaiting(BkDPassConn* conn) {
    xui32 dropped = 0;
    if (conn->mDoingWrite == uTrue) {
        if (conn->mSavedFd >= 0)
            close(conn->mSavedFd);
        dropped++;
    }
    conn->mDoingWrite = uFalse;
    conn->mSavedFd = -1;
    conn->mArgSent = 0;
    if (conn->mOutgoingQueue != nullptr) {
        void* p = nullptr;
        xui16 len = 0;
        while (conn->mOutgoingQueue->mCurPCount > 0 &&
               conn->mOutgoingQueue->mGetPayload(&p, &len) == uTrue) {
            if (len >= kQueueHeadLen) {
                DPassQueueHead h;
                memcpy(&h, p, sizeof(h));
                if (h.mDupFd >= 0)
                    close(h.mDupFd);
            }
            dropped++;
        }
    }
    if (dropped > 0)
        ULOG(LOG_MIN, LOG_APP, "fd(%d) dropped %u waiting transfer(s)", conn->mFd,
             (unsigned)dropped);
}

// The common end of a disconnect, an abort and a cancel.
void dpRemove(BkDPassConn* conn) {
    if (conn->mFd >= 0) {
        dpMakeClose(conn->mFd);
        conn->mFd = -1;
    }
    if (conn->mSensorRdFd != nullptr)
        bkWorldUnregister(conn->mWorld, conn->mSensorRdFd);
    if (conn->mSensorWrFd != nullptr)
        bkWorldUnregister(conn->mWorld, conn->mSensorWrFd);
    if (conn->mSensorTimer != nullptr)
        bkWorldUnregister(conn->mWorld, conn->mSensorTimer);
    conn->mSensorRdFd = nullptr;
    conn->mSensorWrFd = nullptr;
    conn->mSensorTimer = nullptr;
    dpDropWaiting(conn);
    delete conn->mOutgoingQueue;
    conn->mOutgoingQueue = nullptr;
    if (conn->mEntity != nullptr && conn->mEntity->mConnArray != nullptr && conn->mGen != 0)
        conn->mEntity->mConnArray->mReset(conn->mArrayIdx);
    conn->mGen = 0;
}

// Reports the closing state, then removes the connection unless the event
// callback removed it already (or its slot now holds another connection).
void dpAbort(BkDPassConn* conn, BkDPassState state) {
    xui32 gen = conn->mGen;
    conn->mState = state;
    BkDPassEntity* ent = conn->mEntity;
    if (ent != nullptr && ent->mHandleEvent != nullptr)
        ent->mHandleEvent(ent, conn, state);
    if (conn->mGen == gen && gen != 0)
        dpRemove(conn);
}

BkDPassConn* dpTakeSlot(BkDPassEntity* ent, BkDPassConn* base) {
    xui32 idx = 0;
    BkDPassConn* conn = ent->mConnArray->mSet(base, nullptr, &idx);
    if (conn == nullptr)
        return nullptr;
    conn->mArrayIdx = idx;
    if (++ent->mGenSeq == 0)
        ++ent->mGenSeq;
    conn->mGen = ent->mGenSeq;
    return conn;
}

void dpMakeConnected(BkDPassConn* conn) {
    if (conn->mSensorTimer != nullptr) {
        bkWorldUnregister(conn->mWorld, conn->mSensorTimer);
        conn->mSensorTimer = nullptr;
    }
    BkSensorRdFdOpt ro;
    bkSensorRdFdOptSetDefault(&ro);
    ro.mHandleRdFd = bkDPassHandleRdFdFn;
    ro.mFd = conn->mFd;
    ro.mPri = (xuc8)conn->mPri;
    ro.mUserPtr = conn;
    ro.mHandleCleanRdFd = bkDPassHandleCleanRdFd;
    BkRtn rtn = bkWorldRegister(conn->mWorld, &ro, &conn->mSensorRdFd);
    if (rtn != bkRtn_SUCCESS) {
        conn->mSensorRdFd = nullptr;
        ULOG(LOG_CRIT, LOG_APP, "ERROR: fd(%d) BkSensorRdFd Register err(%s/%u)", conn->mFd,
             bkUtilRtn2Str(rtn), (unsigned)rtn);
        dpAbort(conn, bkDPassStateABORT);
        return;
    }
    BkSensorWrFdOpt wo;
    bkSensorWrFdOptSetDefault(&wo);
    wo.mHandleWrFd = bkDPassHandleWrFdFn;
    wo.mFd = conn->mFd;
    wo.mPri = (xuc8)conn->mPri;
    wo.mUserPtr = conn;
    rtn = bkWorldRegister(conn->mWorld, &wo, &conn->mSensorWrFd);
    if (rtn != bkRtn_SUCCESS) {
        conn->mSensorWrFd = nullptr;
        ULOG(LOG_CRIT, LOG_APP, "ERROR: fd(%d) BkSensorWrFd Register err(%s/%u)", conn->mFd,
             bkUtilRtn2Str(rtn), (unsigned)rtn);
        dpAbort(conn, bkDPassStateABORT);
        return;
    }
    memset(&conn->mLocAddr, 0, sizeof(conn->mLocAddr));
    socklen_t len = sizeof(sockaddr_un);
    getsockname(conn->mFd, (sockaddr*)&conn->mLocAddr, &len);
    // Enabled only while a transfer waits (one sent before the connection
    // was ready may already wait).
    if (conn->mDoingWrite != uTrue &&
        (conn->mOutgoingQueue == nullptr || conn->mOutgoingQueue->mCurPCount == 0))
        bkSensorWrFdDisable(conn->mSensorWrFd);
    conn->mState = bkDPassStateCONNECTED;
    ULOG(LOG_CRIT, LOG_APP, "dpass connected. conn[(%s]", conn->mPrintInfo());
    BkDPassEntity* ent = conn->mEntity;
    if (ent->mHandleEvent != nullptr)
        ent->mHandleEvent(ent, conn, bkDPassStateCONNECTED);
}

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

BkRtn dpSendFd(BkDPassConn* conn, xi32 objFd, BkDPassSendFdOpt* opt) {
    BkDPassEntity* ent = conn->mEntity;
    void* arg = opt != nullptr ? opt->mArg : nullptr;
    xi32 argLen = opt != nullptr ? opt->mArgSize : 0;
    if (ent == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "mSendFd] conn(%p) belongs to no service", (void*)conn);
        return bkRtn_BADVAL;
    }

    // The descriptor travels with the data: a message without bytes would
    // carry none, and one of more than 4096 bytes would arrive split.
    if (argLen > BK_DPASS_MAX_ARG) {
        ULOG(LOG_MIN, LOG_APP, "mSendFd] too long (argSize:%d > max:%d)", argLen, BK_DPASS_MAX_ARG);
        return bkRtn_BADVAL;
    }
    if (argLen <= 0 || arg == nullptr) {
        ULOG(LOG_MIN, LOG_APP,
             "mSendFd] empty argument(%p,%d): a descriptor needs bytes to travel with", arg,
             argLen);
        return bkRtn_BADVAL;
    }

    // No descriptor to pass: refused as the system refuses it, never sent
    // as a message without one.
    if (objFd < 0) {
        ULOG(LOG_MIN, LOG_APP, "sendmsg(%d) peer(%s) objFd(%d) Fail err(%s) conn(%s)", conn->mFd,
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
            ULOG(LOG_DEB3, LOG_LIBBK, "%s >> SUCCESS", "mSendFd");
            return bkRtn_SUCCESS;
        }
        xi32 dup = -1;
        if (n < 0) {
            if (!dpFullErrno(errno)) {
                ULOG(LOG_MIN, LOG_APP, "sendmsg(%d) peer(%s) objFd(%d) Fail err(%s) conn(%s)",
                     conn->mFd, conn->mPeerName, objFd, strerror(errno), conn->mPrintInfo());
                return bkRtn_BADVAL;
            }
            // Waits with a descriptor of its own: the caller may close its copy.
            dup = fcntl(objFd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0) {
                ULOG(LOG_MIN, LOG_APP, "mSendFd] objFd(%d) F_DUPFD_CLOEXEC Fail err(%s)", objFd,
                     strerror(errno));
                return bkRtn_BADVAL;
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
        ULOG(LOG_CRIT, LOG_APP, "<BkDPassConn::mSendFd> TEMP: queue to mArgBuff");
        ULOG(LOG_DEB3, LOG_LIBBK, "%s >> SUCCESS", "mSendFd");
        return bkRtn_SUCCESS;
    }

    // Behind a pending transfer or queued records.
    dpWantWrite(conn);
    if (conn->mOutgoingQueue == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "<BkDPassConn::mSendFd> doing_write but no queue for this send_msg");
        return bkRtn_BADVAL;
    }
    xc8 rec[kQueueHeadLen + BK_DPASS_MAX_ARG];
    DPassQueueHead h;
    h.mOrigFd = objFd;
    h.mDupFd = fcntl(objFd, F_DUPFD_CLOEXEC, 0);
    if (h.mDupFd < 0) {
        ULOG(LOG_MIN, LOG_APP, "mSendFd] objFd(%d) F_DUPFD_CLOEXEC Fail err(%s)", objFd,
             strerror(errno));
        return bkRtn_BADVAL;
    }
    memcpy(rec, &h, sizeof(h));
    memcpy(rec + kQueueHeadLen, arg, (size_t)argLen);
    ULOG(LOG_INFO, LOG_APP, "TEMP: objFd=%d, arg=%s", objFd,
         bkUtilGetHexDump((xc8*)arg, (xui32)argLen, uFalse));
    if (conn->mOutgoingQueue->mSetPayload(rec, kQueueHeadLen + (xui32)argLen) != uTrue) {
        close(h.mDupFd);
        ULOG(LOG_MIN, LOG_APP,
             "<BkDPassConn::mSendFd> mOutgoingQueue->mSetPayload(%d) Fail. err(%s)", argLen,
             errorData.string);
        conn->mState = bkDPassStateOVERFLOW;
        if (ent->mHandleEvent != nullptr)
            ent->mHandleEvent(ent, conn, bkDPassStateOVERFLOW);
        return bkRtn_BADVAL;
    }
    ULOG(LOG_CRIT, LOG_APP, "<BkDPassConn::mSendFd> TEMP: queue to mOutgoingQueue");
    return bkRtn_SUCCESS;
}

void dpReadFd(BkDPassConn* conn) {
    DP_TRACE_START("bkDPassReadFd");
    BkDPassEntity* ent = conn->mEntity;
    ULOG(LOG_DEB1, LOG_LIBBK, "[read_fd] fd(%d) nbytes(%d)", conn->mFd, BK_DPASS_MAX_ARG);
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
    ULOG(LOG_DEB1, LOG_LIBBK, "[read_fd] recvmsg(fd(%d), msg, 0) ==> n(%d)", conn->mFd, (int)n);
    if (n <= 0) {
        int e = errno;
        ULOG(LOG_MIN, LOG_APP, "bkDPassReadFd(fd(%d)) Fail. err(%d,%s)", conn->mFd, e, strerror(e));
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
            ULOG(LOG_MIN, LOG_APP, "control level != SOL_SOCKET");
            continue;
        }
        if (c->cmsg_type != SCM_RIGHTS) {
            ULOG(LOG_MIN, LOG_APP, "control type != SCM_RIGHTS");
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
        ULOG(LOG_MIN, LOG_APP, "[read_fd] fd(%d) closed %u extra descriptor(s)", conn->mFd,
             (unsigned)extra);
    if (msg.msg_flags & MSG_CTRUNC)
        ULOG(LOG_MIN, LOG_APP, "[read_fd] fd(%d) control data truncated: descriptors dropped",
             conn->mFd);
    if (ent->mHandleRead != nullptr)
        ent->mHandleRead(ent, conn, fd, ent->mRcvBuff, (xi32)n);
    else if (fd >= 0)
        close(fd);
    DP_TRACE_END("bkDPassReadFd");
}

// Socket, local bind (with the path check) and flags of a client.
Boolean dpClientSocket(BkDPassConn* conn, Boolean inTimer) {
    conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (conn->mFd < 0) {
        if (inTimer == uTrue)
            ULOG(LOG_CRIT, LOG_APP, "ERROR : conn(%x) fd(%d) socket open [%s]",
                 (unsigned)(uintptr_t)conn, conn->mFd, strerror(errno));
        else
            ULOG(LOG_CRIT, LOG_APP, "ERROR : socket open [%s]", strerror(errno));
        return uFalse;
    }
    if (conn->mLocalName[0] != 0) {
        if (dpPathCheck(conn) != uTrue)
            return uFalse;
        if (dpBindLocal(conn, kOwnerMode, -1) != uTrue) {
            if (inTimer == uTrue)
                ULOG(LOG_CRIT, LOG_APP, "ERROR : conn(%x) fd(%d)(%s)socket bind [%s]",
                     (unsigned)(uintptr_t)conn, conn->mFd, conn->mLocalName, strerror(errno));
            else
                ULOG(LOG_CRIT, LOG_APP, "ERROR : socket localbind [%s]", strerror(errno));
            return uFalse;
        }
    }
    if (dpSetNonBlockCloExec(conn->mFd, inTimer == uTrue
                                            ? "ERROR : makeNonBlocking [%s]"
                                            : "ERROR : socket option set [%s]") != uTrue) {
        if (conn->mLocalName[0] != 0)
            unlink(conn->mLocAddr.sun_path);
        return uFalse;
    }
    return uTrue;
}

} // namespace

// ---------------------------------------------------------------- records

void BkDPassConn::mInitConn(BkWorld* world) {
    memset((void*)this, 0, sizeof(*this));
    mState = bkDPassStateINIT;
    mFd = -1;
    mSavedFd = -1;
    mSavedOrigFd = -1;
    mGroup = -1;
    mWorld = world;
}

void BkDPassConn::mClean() {
    dpRemove(this);
}

char* BkDPassConn::mPrintInfo() {
    static char buf[BK_DPASS_NAME_LEN * 2 + 128];
    snprintf(buf, sizeof(buf), "choice(%s), fd(%d), state(%s), local(%s) peer(%s)",
             bkDPassChoice2Str(mChoice), mFd, bkDPassState2Str(mState),
             mLocalName[0] != 0 ? mLocalName : "NULL", mPeerName);
    return buf;
}

Boolean BkDPassConn::mSendFd(xi32 objFd, BkDPassSendFdOpt* opt) {
    return dpSendFd(this, objFd, opt) == bkRtn_SUCCESS ? uTrue : uFalse;
}

BkDPassEntity::BkDPassEntity()
    : mWorld(nullptr), mHandleRead(nullptr), mHandleEvent(nullptr), mConnArray(nullptr),
      mUserPtr(nullptr), mQueueLen(0), mSendFdCompleteFn(nullptr), mGenSeq(0) {
    mRcvBuff[0] = 0;
}

BkDPassEntity::~BkDPassEntity() {
    if (mConnArray == nullptr)
        return;
    // Connections still in the table go with the service: their sensors
    // would otherwise point into the freed table.
    for (xui32 i = 0; i < mConnArray->mMaxEleNum; i++) {
        BkDPassConnArrayEle* e = mConnArray->mArray[i];
        if (e != nullptr && e->mIsUsed == uTrue)
            dpRemove(&e->mObj);
    }
    delete mConnArray;
    mConnArray = nullptr;
}

BkDPassConn* BkDPassEntity::mInitializeServer(xc8* localName, void* userPtr,
                                              BkDPassInitServerOpt* opt) {
    if (localName == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid NULL for BkDPassEntity::mInitializeServer()");
        return nullptr;
    }
    BkDPassInitServerOpt def;
    if (opt == nullptr) {
        bkDPassInitServerOptSetDefault(&def);
        opt = &def;
    }
    if (dpPathFits(localName, "local") != uTrue)
        return nullptr;

    BkDPassConn base;
    base.mInitConn(mWorld);
    base.mEntity = this;
    base.mChoice = bkDPassChoiceServer;
    snprintf(base.mLocalName, sizeof(base.mLocalName), "%s", localName);
    base.mPri = (xc8)opt->mPri;
    base.mForced = opt->mForced == uTrue ? 1 : 0;
    base.mHandleAlreadyBind = opt->mAlreadyBind;
    base.mUserPtr = userPtr;
    base.mGroup = opt->mGroup;
    base.mLocAddr.sun_family = AF_UNIX;
    bkUtilSetAddrUn(localName, &base.mLocAddr);

    BkDPassConn* conn = dpTakeSlot(this, &base);
    if (conn == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR : server Set BkUnTCPConn. err(%s)", errorData.string);
        return nullptr;
    }
    if (dpNewQueue(conn) != uTrue) {
        dpRemove(conn);
        return nullptr;
    }

    Boolean ok = uFalse;
    do {
        conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (conn->mFd < 0) {
            ULOG(LOG_CRIT, LOG_APP, "ERROR : server socket open [%s]", strerror(errno));
            break;
        }
        if (dpSetNonBlockCloExec(conn->mFd, "ERROR : makeNonBlocking [%s]") != uTrue)
            break;
        if (dpPathCheck(conn) != uTrue)
            break;
        if (dpBindLocal(conn, conn->mGroup >= 0 ? kGroupMode : kOwnerMode, conn->mGroup) != uTrue) {
            ULOG(LOG_CRIT, LOG_APP, "ERROR : server socket(%s) bind [%s]", conn->mLocalName,
                 strerror(errno));
            break;
        }
        if (listen(conn->mFd, 100) != 0) {
            ULOG(LOG_CRIT, LOG_APP, "ERROR: server socket listen [%s]", strerror(errno));
            unlink(conn->mLocAddr.sun_path);
            break;
        }
        BkSensorRdFdOpt ro;
        bkSensorRdFdOptSetDefault(&ro);
        ro.mHandleRdFd = bkDPassHandleAcceptFn;
        ro.mFd = conn->mFd;
        ro.mPri = (xuc8)conn->mPri;
        ro.mUserPtr = conn;
        ro.mHandleCleanRdFd = bkDPassHandleCleanRdFd;
        BkRtn rtn = bkWorldRegister(mWorld, &ro, &conn->mSensorRdFd);
        if (rtn != bkRtn_SUCCESS) {
            conn->mSensorRdFd = nullptr;
            ULOG(LOG_CRIT, LOG_APP, "ERROR : server BkSensorRdFd Register err(%s/%u)",
                 bkUtilRtn2Str(rtn), (unsigned)rtn);
            unlink(conn->mLocAddr.sun_path);
            break;
        }
        ok = uTrue;
    } while (0);
    if (ok != uTrue) {
        ULOG(LOG_MIN, LOG_APP, "bkDPassInitializeServerFn() Fail");
        dpRemove(conn);
        return nullptr;
    }
    conn->mState = bkDPassStateLISTEN;
    if (mHandleEvent != nullptr)
        mHandleEvent(this, conn, bkDPassStateLISTEN);
    return conn;
}

BkDPassConn* BkDPassEntity::mRequestConnection(xc8* peerName, xc8* localName, void* userPtr,
                                               BkDPassReqConnOpt* opt) {
    if (peerName == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid NULL BkDPassEntity::mRequestConnection()");
        return nullptr;
    }
    BkDPassReqConnOpt def;
    if (opt == nullptr) {
        bkDPassReqConnOptSetDefault(&def);
        opt = &def;
    }
    if (dpPathFits(peerName, "peer") != uTrue ||
        (localName != nullptr && dpPathFits(localName, "local") != uTrue))
        return nullptr;

    BkDPassConn base;
    base.mInitConn(mWorld);
    BkDPassConn* conn = dpTakeSlot(this, &base);
    if (conn == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "newConn = mConnArray->mSet() Fail. err(%s)", errorData.string);
        return nullptr;
    }
    conn->mEntity = this;
    snprintf(conn->mLocalName, sizeof(conn->mLocalName), "%s",
             localName != nullptr ? localName : "");
    snprintf(conn->mPeerName, sizeof(conn->mPeerName), "%s", peerName);
    conn->mUserPtr = userPtr;
    conn->mLocAddr.sun_family = AF_UNIX;
    conn->mPeerAddr.sun_family = AF_UNIX;
    conn->mChoice = bkDPassChoiceClient;
    conn->mPri = opt->mPri;
    conn->mRetryNum = opt->mRetryNum;
    conn->mRetryTout = opt->mRetryTout;
    conn->mInprogressRetryTout = opt->mInprogressRetryTout;
    conn->mForced = opt->mForced == uTrue ? 1 : 0;
    conn->mHandleAlreadyBind = opt->mAlreadyBind;
    bkUtilSetAddrUn(conn->mLocalName, &conn->mLocAddr);
    bkUtilSetAddrUn(conn->mPeerName, &conn->mPeerAddr);

    Boolean ok = uFalse;
    Boolean bound = uFalse;
    do {
        if (dpClientSocket(conn, uFalse) != uTrue)
            break;
        bound = conn->mLocalName[0] != 0 ? uTrue : uFalse;
        if (dpNewQueue(conn) != uTrue)
            break;
        conn->mRtnConnect = connect(conn->mFd, (sockaddr*)&conn->mPeerAddr, sizeof(sockaddr_un));
        BkSensorTimerOpt to;
        bkSensorTimerOptSetDefault(&to);
        to.mHandleTimer = bkDPassEstablishClientRetryFn;
        to.mInitial = 0;
        to.mReload = conn->mInprogressRetryTout;
        to.mRepeatNum = 0;
        to.mUserPtr = conn;
        BkRtn rtn = bkWorldRegister(mWorld, &to, &conn->mSensorTimer);
        if (rtn != bkRtn_SUCCESS) {
            conn->mSensorTimer = nullptr;
            ULOG(LOG_CRIT, LOG_LIBBK,
                 "<mRequestConnection> ERROR : tmTiemr bkDPassEClientRetryFn peerName[%s] "
                 "err(%s:%u)",
                 conn->mPeerName, bkUtilRtn2Str(rtn), (unsigned)rtn);
            break;
        }
        ok = uTrue;
    } while (0);
    if (ok != uTrue) {
        if (bound == uTrue)
            unlink(conn->mLocAddr.sun_path);
        dpRemove(conn);
        return nullptr;
    }
    ULOG(LOG_DEB3, LOG_LIBBK, "Request conn(%x) fd(%d) ", (unsigned)(uintptr_t)conn, conn->mFd);
    return conn;
}

void BkDPassEntity::mRequestDisConn(BkDPassConn* conn) {
    if (conn != nullptr)
        dpRemove(conn);
}

// -------------------------------------------------------------- handlers

void bkDPassHandleAcceptFn(BkWorld* world, BkSensorRdFd* sensor) {
    DP_TRACE_START("bkDPassHandleAcceptFn");
    void* ptr = nullptr;
    xi32 lfd = -1;
    bkSensorRdFdGetUserPtr(sensor, &ptr);
    bkSensorRdFdGetFd(sensor, &lfd);
    BkDPassConn* srv = static_cast<BkDPassConn*>(ptr);

    sockaddr_un peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t plen = sizeof(sockaddr_un);
    Boolean held = bkWorldHoldSignals(world) == bkRtn_SUCCESS ? uTrue : uFalse;
    xi32 nfd = accept4(lfd, (sockaddr*)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int e = errno;
    if (held == uTrue)
        bkWorldReleaseSignals(world);
    if (nfd < 0) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR:serverSocket xaccept[%s]", strerror(e));
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    if (srv == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR: xaccept conn fd(%d) is null", lfd);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    BkDPassEntity* ent = srv->mEntity;
    if (ent == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR: entity fd(%d) is null", lfd);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    ucred cred;
    if (dpPeerAllowed(nfd, srv->mGroup, &cred) != uTrue) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR : peer refused fd(%d) uid(%u) gid(%u) pid(%d) on %s", nfd,
             (unsigned)cred.uid, (unsigned)cred.gid, (int)cred.pid, srv->mLocalName);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }

    BkDPassConn base;
    base.mInitConn(srv->mWorld);
    base.mEntity = ent;
    base.mChoice = bkDPassChoiceGClient;
    base.mFd = nfd;
    memcpy(base.mLocalName, srv->mLocalName, sizeof(base.mLocalName));
    base.mPri = srv->mPri;
    base.mUserPtr = srv->mUserPtr;
    base.mGroup = srv->mGroup;
    // A peer not bound to a path reports only the family.
    size_t off = offsetof(sockaddr_un, sun_path);
    if (plen > off) {
        size_t pathLen = strnlen(peer.sun_path, plen - off);
        if (pathLen > BK_DPASS_NAME_LEN - 1)
            pathLen = BK_DPASS_NAME_LEN - 1;
        memcpy(base.mPeerName, peer.sun_path, pathLen);
        base.mPeerName[pathLen] = 0;
    }
    BkDPassConn* conn = dpTakeSlot(ent, &base);
    if (conn == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR : new BkDPassConn Set. err(%s)", errorData.string);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    memcpy(&conn->mPeerAddr, &peer, plen < sizeof(peer) ? plen : sizeof(peer));
    if (dpNewQueue(conn) != uTrue) {
        dpRemove(conn);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    dpMakeConnected(conn);
    DP_TRACE_END("bkDPassHandleAcceptFn");
}

void bkDPassHandleRdFdFn(BkWorld* world, BkSensorRdFd* sensor) {
    DP_TRACE_START("bkDPassHandleRdFdFn");
    void* ptr = nullptr;
    bkSensorRdFdGetUserPtr(sensor, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr || conn->mEntity == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid NULL conn for bkDPassHandleRdFdFn()");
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
    ULOG(LOG_CRIT, LOG_APP, "<bkDPassHandleWrFdFn> TEMP: send in queue START");
    void* ptr = nullptr;
    bkSensorWrFdGetUserPtr(sensor, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr || conn->mEntity == nullptr) {
        xi32 fd = -1;
        bkSensorWrFdGetFd(sensor, &fd);
        ULOG(LOG_CRIT, LOG_LIBBK, "<bkDPassHandleWrFdFn> ERROR: fd(%d) conn is null", fd);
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
            ULOG(LOG_CRIT, LOG_APP, "<bkDPassHandleWrFdFn> ERROR: bad queue record len(%u)",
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
        ULOG(LOG_INFO, LOG_APP, "TEMP: GET: objFd=%d, arg=%s", h.mOrigFd,
             bkUtilGetHexDump(conn->mArgBuff, conn->mArgSize, uFalse));
    }
    SendResult r = dpSendPending(conn);
    if (r == sendFull || r == sendPartial) {
        bkSensorWrFdEnable(sensor);
        DP_TRACE_END("bkDPassHandleWrFdFn");
        return;
    }
    if (r == sendError) {
        ULOG(LOG_CRIT, LOG_APP, "ERROR:MsgWrite fd(%d) [%s]", conn->mFd, strerror(errno));
        dpAbort(conn, bkDPassStateABORT);
        DP_TRACE_END("bkDPassHandleWrFdFn");
        return;
    }
    ULOG(LOG_CRIT, LOG_APP, "<bkDPassHandleWrFdFn> TEMP: send in queue");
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

void bkDPassHandleCleanRdFd(BkWorld* world, BkSensorRdFd* sensor) {
    if (sensor == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid NULL for bkDPassHandleCleanRdFd()");
        return;
    }
    void* ptr = nullptr;
    bkSensorRdFdGetUserPtr(sensor, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid NULL conn for bkDPassHandleCleanRdFd()");
        bkWorldUnregister(world, sensor);
        return;
    }
    // Runs as the process stops: only a socket file at the path is removed.
    const char* path = conn->mLocAddr.sun_path;
    struct stat st;
    if (path[0] != 0 && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
}

void bkDPassEstablishClientRetryFn(BkWorld* world, BkSensorTimer* timer) {
    void* ptr = nullptr;
    bkSensorTimerGetUserPtr(timer, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid conn NULL bkDPassEstablishClientRetryFn()");
        bkWorldUnregister(world, timer);
        return;
    }
    if (conn->mEntity == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "Invalid NULL entity bkDPassEstablishClientRetryFn()");
        return;
    }
    if (conn->mFd < 0) {
        if (dpClientSocket(conn, uTrue) != uTrue) {
            dpAbort(conn, bkDPassStateABORT);
            return;
        }
    }
    if (conn->mRtnConnect == 0) {
        dpMakeConnected(conn);
        return;
    }
    conn->mRtnConnect = connect(conn->mFd, (sockaddr*)&conn->mPeerAddr, sizeof(sockaddr_un));
    if (conn->mRtnConnect == 0) {
        dpMakeConnected(conn);
        return;
    }
    int e = errno;
    if (e == EALREADY || e == EINPROGRESS) {
        bkSensorTimerChangeReload(timer, conn->mInprogressRetryTout);
        ULOG(LOG_DEB3, LOG_LIBBK, "EINPROGRESS conn(%x) fd(%d) ", (unsigned)(uintptr_t)conn,
             conn->mFd);
        return;
    }
    if (e == EISCONN) {
        ULOG(LOG_DEB3, LOG_LIBBK, "EISCONN conn(%x) fd(%d) [%s]", (unsigned)(uintptr_t)conn,
             conn->mFd, strerror(e));
        dpMakeConnected(conn);
        return;
    }
    ULOG(LOG_DEB3, LOG_LIBBK, "ERROR: conn(%x) fd(%d) mRetryTout(%d) connect [%s]",
         (unsigned)(uintptr_t)conn, conn->mFd, (int)conn->mRetryTout, strerror(e));
    if (conn->mRetryNum == 1) {
        dpAbort(conn, bkDPassStateCANCEL);
        return;
    }
    if (conn->mRetryNum > 1)
        conn->mRetryNum--;
    if (conn->mLocalName[0] != 0)
        unlink(conn->mLocAddr.sun_path);
    dpMakeClose(conn->mFd);
    conn->mFd = -1;
    bkSensorTimerChangeReload(timer, conn->mRetryTout);
}

// -------------------------------------------------------------- functions

BkRtn bkDPassInitOptSetDefault(BkDPassInitOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    opt->mMaxEleNum = 20;
    opt->mGrowNum = 20;
    opt->mQueueLen = 4096;
    opt->mFn = nullptr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassInit(BkWorld* world, BkDPassHandleRead handleRead, BkDPassHandleEvent handleEvent,
                  void* userPtr, BkDPassInitOpt* opt, BkDPassEntity** newEntity) {
    if (world == nullptr || handleRead == nullptr || newEntity == nullptr)
        return bkRtn_BADARG;
    BkDPassInitOpt def;
    if (opt == nullptr) {
        bkDPassInitOptSetDefault(&def);
        opt = &def;
    }
    BkDPassEntity* ent = new (std::nothrow) BkDPassEntity();
    if (ent == nullptr)
        return bkRtn_BADVAL;
    ent->mWorld = world;
    ent->mHandleRead = handleRead;
    ent->mHandleEvent = handleEvent;
    ent->mUserPtr = userPtr;
    ent->mQueueLen = opt->mQueueLen;
    ent->mSendFdCompleteFn = opt->mFn;
    ent->mConnArray =
        new (std::nothrow) BkDPassConnArray(opt->mMaxEleNum, opt->mGrowNum, nullptr, ent);
    if (ent->mConnArray == nullptr || ent->mConnArray->mIsValid != uTrue) {
        delete ent;
        return bkRtn_BADVAL;
    }
    *newEntity = ent;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassInitServerOptSetDefault(BkDPassInitServerOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    opt->mPri = 0;
    opt->mForced = uFalse;
    opt->mAlreadyBind = nullptr;
    opt->mGroup = -1;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassInitializeServer(BkDPassEntity* pEntity, xc8* localName, void* userPtr,
                              BkDPassInitServerOpt* opt, BkDPassConn** srvConn) {
    if (pEntity == nullptr || localName == nullptr || srvConn == nullptr)
        return bkRtn_BADARG;
    BkDPassConn* conn = pEntity->mInitializeServer(localName, userPtr, opt);
    if (conn == nullptr)
        return bkRtn_BADVAL;
    *srvConn = conn;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassReqConnOptSetDefault(BkDPassReqConnOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    opt->mPri = 1;
    opt->mRetryNum = 0;
    opt->mRetryTout = 1000;
    opt->mInprogressRetryTout = 0;
    opt->mForced = uFalse;
    opt->mAlreadyBind = nullptr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassRequestConnect(BkDPassEntity* pEntity, xc8* remoteHost, xc8* localHost, void* userPtr,
                            BkDPassReqConnOpt* opt, BkDPassConn** cliConn) {
    if (pEntity == nullptr || remoteHost == nullptr || cliConn == nullptr)
        return bkRtn_BADARG;
    BkDPassConn* conn = pEntity->mRequestConnection(remoteHost, localHost, userPtr, opt);
    if (conn == nullptr)
        return bkRtn_BADVAL;
    *cliConn = conn;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassRequestDisConn(BkDPassEntity* pEntity, BkDPassConn* pConn) {
    if (pEntity == nullptr || pConn == nullptr)
        return bkRtn_BADARG;
    pEntity->mRequestDisConn(pConn);
    return bkRtn_SUCCESS;
}

BkRtn bkDPassConnSendFd(BkDPassEntity* pEntity, BkDPassConn* pConn, xi32 fd,
                        BkDPassSendFdOpt* opt) {
    if (pEntity == nullptr || pConn == nullptr)
        return bkRtn_BADARG;
    return dpSendFd(pConn, fd, opt);
}

BkRtn bkDPassDestroy(BkDPassEntity* pEntity) {
    if (pEntity == nullptr)
        return bkRtn_BADARG;
    delete pEntity;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetUserPtr(BkDPassEntity* pEntity, void** ppUserPtr) {
    if (pEntity == nullptr || ppUserPtr == nullptr)
        return bkRtn_BADARG;
    *ppUserPtr = pEntity->mUserPtr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassConnGetUserPtr(BkDPassConn* pConn, void** ppUserPtr) {
    if (pConn == nullptr || ppUserPtr == nullptr)
        return bkRtn_BADARG;
    *ppUserPtr = pConn->mUserPtr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassConnSetUserPtr(BkDPassConn* pConn, void* pUserPtr) {
    if (pConn == nullptr || pUserPtr == nullptr)
        return bkRtn_BADARG;
    pConn->mUserPtr = pUserPtr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetConnHoldNum(BkDPassEntity* pEntity, xi32* pHoldNum) {
    if (pEntity == nullptr || pHoldNum == nullptr)
        return bkRtn_BADARG;
    *pHoldNum = (xi32)pEntity->mConnArray->mHoldNum;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetMaxEleNUm(BkDPassEntity* pEntity, xi32* pMaxEleNum) {
    if (pEntity == nullptr || pMaxEleNum == nullptr)
        return bkRtn_BADARG;
    *pMaxEleNum = (xi32)pEntity->mConnArray->mMaxEleId;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetBkDPassConn(BkDPassEntity* pEntity, xi32 idx, BkDPassConn** ppDpConn) {
    if (pEntity == nullptr || ppDpConn == nullptr)
        return bkRtn_BADARG;
    BkDPassConn* conn = nullptr;
    if (pEntity->mConnArray->mFind((xui32)idx, &conn) == uTrue)
        *ppDpConn = conn;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassConnGetInfo(BkDPassConn* pConn, BkDPassConnInfo* pInfo) {
    if (pConn == nullptr || pInfo == nullptr)
        return bkRtn_BADARG;
    memcpy(&pInfo->mLocAddr, &pConn->mLocAddr, sizeof(sockaddr_un));
    memcpy(&pInfo->mPeerAddr, &pConn->mPeerAddr, sizeof(sockaddr_un));
    pInfo->mChoice = pConn->mChoice;
    pInfo->mState = pConn->mState;
    pInfo->mFd = pConn->mFd;
    pInfo->mPri = pConn->mPri;
    pInfo->mForced = pConn->mForced;
    pInfo->mUserPtr = pConn->mUserPtr;
    memcpy(pInfo->mLocalName, pConn->mLocalName, BK_DPASS_NAME_LEN);
    memcpy(pInfo->mRemoteName, pConn->mPeerName, BK_DPASS_NAME_LEN);
    pInfo->mArrayIdx = pConn->mArrayIdx;
    return bkRtn_SUCCESS;
}

char* bkDPassConnPrintInfo(BkDPassConn* pConn) {
    if (pConn == nullptr)
        return (char*)"NULL";
    return pConn->mPrintInfo();
}

char* bkDPassState2Str(BkDPassState state) {
    static char buf[64];
    switch (state) {
    case bkDPassStateINIT:
        return (char*)"bkDPassStateINIT";
    case bkDPassStateCONNECTED:
        return (char*)"bkDPassStateCONNECTED";
    case bkDPassStateLISTEN:
        return (char*)"bkDPassStateLISTEN";
    case bkDPassStateCLOSE:
        return (char*)"bkDPassStateCLOSE";
    case bkDPassStateABORT:
        return (char*)"bkDPassStateABORT";
    case bkDPassStateCANCEL:
        return (char*)"bkDPassStateCANCEL";
    case bkDPassStateOVERFLOW:
        return (char*)"bkDPassStateOVERFLOW";
    }
    snprintf(buf, sizeof(buf), "Invalid state(%d)", (int)state);
    return buf;
}

char* bkDPassChoice2Str(BkDPassChoice choice) {
    static char buf[64];
    switch (choice) {
    case bkDPassChoiceServer:
        return (char*)"bkDPassChoiceServer";
    case bkDPassChoiceGClient:
        return (char*)"bkDPassChoiceGClient";
    case bkDPassChoiceClient:
        return (char*)"bkDPassChoiceClient";
    }
    snprintf(buf, sizeof(buf), "Invalid choice(%d)", (int)choice);
    return buf;
}
