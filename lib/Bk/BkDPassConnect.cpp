// Descriptor passing: client connects, with retries after a refused or
// unfinished connect.
#include "BkDPass.h"
#include "BkDPassInt.h"
#include "BkLog.h"
#include "BkUtil.h"
#include "BkUtilSock.h"
#include "BkWorld.h"
#include "BkWorldInt.h"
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

// Socket, local bind (with the path check) and flags of a client.
Boolean dpClientSocket(BkDPassConn* conn, Boolean inTimer) {
    // On failure the descriptor stays in mFd: both callers answer uFalse with dpRemove or dpAbort,
    // which take the socket down with the connection.
    conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (conn->mFd < 0) {
        if (inTimer == uTrue)
            BKAPPLOG(LOG_CRIT, "ERROR : conn(%x) fd(%d) socket open [%s]",
                     (unsigned)(uintptr_t)conn, conn->mFd, strerror(errno));
        else
            BKAPPLOG(LOG_CRIT, "ERROR : socket open [%s]", strerror(errno));
        return uFalse;
    }
    // An empty local name skips the path check and the bind, so the client connects unnamed and
    // the listener learns no path for it.
    if (conn->mLocalName[0] != 0) {
        if (dpPathCheck(conn) != uTrue)
            return uFalse;
        if (dpBindLocal(conn, kOwnerMode, -1) != uTrue) {
            if (inTimer == uTrue)
                BKAPPLOG(LOG_CRIT, "ERROR : conn(%x) fd(%d)(%s)socket bind [%s]",
                         (unsigned)(uintptr_t)conn, conn->mFd, conn->mLocalName, strerror(errno));
            else
                BKAPPLOG(LOG_CRIT, "ERROR : socket localbind [%s]", strerror(errno));
            return uFalse;
        }
    }
    // The socket file exists by now, and the callers do not unlink when this function fails, so it
    // has to be removed here.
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

// Starts a client connection and returns before its outcome is known. The first connect() is made
// here, but its result is only stored; bkDPassEstablishClientRetryFn acts on it from the timer, so
// CONNECTED, ABORT or CANCEL reach the owner later. A null opt means the defaults, a null
// localName an unnamed client.
BkDPassConn* BkDPassEntity::mRequestConnection(xc8* peerName, xc8* localName, void* userPtr,
                                               BkDPassReqConnOpt* opt) {
    if (peerName == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid NULL BkDPassEntity::mRequestConnection()");
        return nullptr;
    }
    BkDPassReqConnOpt def;
    if (opt == nullptr) {
        bkDPassReqConnOptSetDefault(&def);
        opt = &def;
    }
    // Checked before a slot is taken, so a refusal needs no cleanup and the snprintf calls below
    // do not cut a name short.
    if (dpPathFits(peerName, "peer") != uTrue ||
        (localName != nullptr && dpPathFits(localName, "local") != uTrue))
        return nullptr;

    BkDPassConn base;
    base.mInitConn(mWorld);
    BkDPassConn* conn = dpTakeSlot(this, &base);
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "newConn = mConnArray->mSet() Fail. err(%s)", errorData.string);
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
        // From here on a named client owns a socket file, which the cleanup below must unlink if a
        // later step fails.
        bound = conn->mLocalName[0] != 0 ? uTrue : uFalse;
        // The queue has to exist before CONNECTED is reported, since the owner may send at once
        // and dpSendFd refuses a transfer that must wait behind another when there is none.
        if (dpNewQueue(conn) != uTrue)
            break;
        // A failure is not examined here: the timer handler calls connect() again and judges that
        // answer, so this attempt does not count against mRetryNum.
        conn->mRtnConnect = connect(conn->mFd, (sockaddr*)&conn->mPeerAddr, sizeof(sockaddr_un));
        BkRtn rtn = bkRegisterTimer(mWorld, bkDPassEstablishClientRetryFn, 0,
                                    conn->mInprogressRetryTout, conn, &conn->mSensorTimer);
        if (rtn != bkRtn_SUCCESS) {
            BKLOG(LOG_CRIT,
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
    BKLOG(LOG_DEB3, "Request conn(%x) fd(%d) ", (unsigned)(uintptr_t)conn, conn->mFd);
    return conn;
}

// Drives a client to its end: each run finishes the connection, waits on the same socket, or
// closes it and leaves a fresh one to the next run. dpAbort removes the connection, so nothing may
// touch conn after it.
void bkDPassEstablishClientRetryFn(BkWorld* world, BkSensorTimer* timer) {
    void* ptr = nullptr;
    bkSensorTimerGetUserPtr(timer, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid conn NULL bkDPassEstablishClientRetryFn()");
        bkWorldUnregister(world, timer);
        return;
    }
    if (conn->mEntity == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid NULL entity bkDPassEstablishClientRetryFn()");
        return;
    }
    // The previous run closed the refused socket, so this round needs a new one, bound to the
    // local name again.
    if (conn->mFd < 0) {
        if (dpClientSocket(conn, uTrue) != uTrue) {
            dpAbort(conn, bkDPassStateABORT);
            return;
        }
    }
    // True just for a first connect() that succeeded at once in mRequestConnection; a later
    // success is handled in the run that sees it.
    if (conn->mRtnConnect == 0) {
        dpMakeConnected(conn);
        return;
    }
    conn->mRtnConnect = connect(conn->mFd, (sockaddr*)&conn->mPeerAddr, sizeof(sockaddr_un));
    if (conn->mRtnConnect == 0) {
        dpMakeConnected(conn);
        return;
    }
    // Saved before the log calls below, which may change errno.
    int e = errno;
    // The attempt is still under way, so the socket is kept and no retry is used up.
    if (e == EALREADY || e == EINPROGRESS) {
        bkSensorTimerChangeReload(timer, conn->mInprogressRetryTout);
        BKLOG(LOG_DEB3, "EINPROGRESS conn(%x) fd(%d) ", (unsigned)(uintptr_t)conn, conn->mFd);
        return;
    }
    // An earlier attempt on this socket completed in the meantime, which counts as success.
    if (e == EISCONN) {
        BKLOG(LOG_DEB3, "EISCONN conn(%x) fd(%d) [%s]", (unsigned)(uintptr_t)conn, conn->mFd,
              strerror(e));
        dpMakeConnected(conn);
        return;
    }
    BKLOG(LOG_DEB3, "ERROR: conn(%x) fd(%d) mRetryTout(%d) connect [%s]", (unsigned)(uintptr_t)conn,
          conn->mFd, (int)conn->mRetryTout, strerror(e));
    // A count of 1 means this was the last attempt. With mRetryNum 3, failed runs take it to 2,
    // then to 1, and the third reports CANCEL; with the connect() in mRequestConnection that makes
    // four attempts. A count of 0 matches neither test, so the retries go on without limit.
    if (conn->mRetryNum == 1) {
        dpAbort(conn, bkDPassStateCANCEL);
        return;
    }
    if (conn->mRetryNum > 1)
        conn->mRetryNum--;
    // The next run binds the same path again, so the old socket file has to go first.
    if (conn->mLocalName[0] != 0)
        unlink(conn->mLocAddr.sun_path);
    dpMakeClose(conn->mFd);
    // Tells the next run to open a new socket and keeps the closed number from being used again.
    conn->mFd = -1;
    bkSensorTimerChangeReload(timer, conn->mRetryTout);
}

BkRtn bkDPassReqConnOptSetDefault(BkDPassReqConnOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    opt->mPri = 1;
    // Zero means no limit on the retries, not none.
    opt->mRetryNum = 0;
    opt->mRetryTout = 1000;
    opt->mInprogressRetryTout = 0;
    opt->mForced = uFalse;
    opt->mAlreadyBind = nullptr;
    return bkRtn_SUCCESS;
}

// Writes *cliConn on success alone. Every failure inside mRequestConnection comes back as BADVAL,
// with the reason in the log at most.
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
