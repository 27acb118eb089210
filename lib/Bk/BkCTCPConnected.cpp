// The connected step shared by every path that brings a connection up
// (client connect, accept, push-in, adoption): sensors, local address,
// state and the CONNECTED event. Also the clean-up handler of UNIX-domain
// read sensors, which that step registers.
#include "BkCTCP.h"
#include "BkCTCPInt.h"
#include "BkLog.h"
#include "BkWorldInt.h"

#include "BkUtil.h"
#include "ULog.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Turns a record that holds a connected descriptor into a working connection of its service. The
// step ends the set-up timer, registers the read and the write sensor, settles the local address
// and the state, writes output queued before the connection stood, and only then tells the owner.
// Both sensors must exist first: the stop path is held on the read sensor, and the early write
// goes through the write sensor. This entry has the socket asked for its local address.
void bkCTCPMakeConnected(BkCTCPEntity* entity, BkCTCPConn* conn) {
    bkCTCPMakeConnectedAt(entity, conn, false);
}

void bkCTCPMakeConnectedAt(BkCTCPEntity* entity, BkCTCPConn* conn, bool localKnown) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPMakeConnected");
    if (entity == nullptr || conn == nullptr)
        return;
    BkWorld* w = entity->mWorld;
    if (conn->mSensorTimer != nullptr) {
        bkWorldUnregister(w, conn->mSensorTimer);
        conn->mSensorTimer = nullptr;
    }

    BKLOG(LOG_DEB0, "conn->mPri(%d)", conn->mPri);
    BkRtn r = bkRegisterRd(w, bkCTCPHandleRdFdFn, conn->mFd, static_cast<xuc8>(conn->mPri), conn,
                           conn->mConnType == bkCTCPConnTypeUnTCP ? bkCTCPHandleCleanRdFd : nullptr,
                           &conn->mSensorRdFd);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_CRIT, "ERROR: fd(%d) BkSensorRdFd Register. err(%s:%u)", conn->mFd,
                 bkUtilRtn2Str(r), static_cast<unsigned>(r));
        bkCTCPMakeAbort(entity, conn, bkCTCPStateABORT);
        return;
    }

    r = bkRegisterWr(w, bkCTCPHandleWrFdFn, conn->mFd, static_cast<xuc8>(conn->mPri), conn,
                     &conn->mSensorWrFd);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_CRIT, "ERROR: fd(%d) BkSensorWrFd Register %s %u", conn->mFd, bkUtilRtn2Str(r),
                 static_cast<unsigned>(r));
        bkCTCPMakeAbort(entity, conn, bkCTCPStateABORT);
        return;
    }

    if (!localKnown) {
        // The room offered is 110 bytes for a sockaddr_un (2 of family, 108 of path) or 28 for a
        // sockaddr_in6, which also holds the 16 bytes of an IPv4 address.
        socklen_t len = conn->mConnType == bkCTCPConnTypeUnTCP ? 110 : 28;
        (void)getsockname(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr), &len);
    }
    if (conn->mConnType == bkCTCPConnTypeUnTCP)
        bkCTCPHoldStopPath(conn);

    // A connected socket is writable nearly all the time, so an enabled write sensor would keep
    // firing with nothing to send.
    bkSensorWrFdDisable(conn->mSensorWrFd);
    conn->mState = bkCTCPStateCONNECTED;
    conn->mIPvMode = bkCTCPAddrIPvMode(&conn->mPeerAddr);
    BKLOG(LOG_DEB0, "connection established: ipmode(%s)", bkCTCPIPvMode2Str(conn->mIPvMode));

    BkCTCPMsg* m = conn->mMsg;
    if (m != nullptr && (m->mDoingWrite != 0 || m->mOutgoingMsg->mCurPCount > 0)) {
        // The key is kept because the write can end the connection and free its slot; the same
        // pointer may then stand for another connection, which only a different key reveals.
        BkCTCPMagicKey key = conn->mMagicKey;
        bkCTCPHandleWrFdFn(w, conn->mSensorWrFd);
        // A failed write has ended the connection and reported ABORT.
        if (conn->mEntity != entity || conn->mMagicKey != key ||
            conn->mState != bkCTCPStateCONNECTED)
            return;
    }
    if (entity->mHandleEvent != nullptr)
        entity->mHandleEvent(entity, conn, bkCTCPStateCONNECTED);
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPMakeConnected");
}

void bkCTCPHoldStopPath(BkCTCPConn* conn) {
    if (conn->mSensorRdFd == nullptr || conn->mSensorRdFd->mHandleCleanRdFd == nullptr ||
        conn->mLocAddr.mUnAddr.sun_family != AF_UNIX)
        return;
    // A path that fills sun_path has no NUL of its own, so the copy is one byte longer and ends
    // itself.
    xc8 p[sizeof(conn->mLocAddr.mUnAddr.sun_path) + 1];
    std::memcpy(p, conn->mLocAddr.mUnAddr.sun_path, sizeof(conn->mLocAddr.mUnAddr.sun_path));
    p[sizeof(p) - 1] = 0;
    bkStopPathHold(conn->mSensorRdFd, p);
}

void bkCTCPHandleCleanRdFd(BkWorld* pWorld, BkSensorRdFd* sensor) {
    if (sensor == nullptr) {
        BKAPPLOG(LOG_CRIT, "Invalid NULL for bkCTCPHandleCleanRdFd()");
        return;
    }
    BkCTCPConn* conn = static_cast<BkCTCPConn*>(sensor->mUserPtr);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "Invalid NULL conn for bkCTCPHandleCleanRdFd()");
        bkWorldUnregister(pWorld, sensor);
        return;
    }
    const xc8* path = conn->mLocAddr.mUnAddr.sun_path;
    // A first byte of 0 means an unnamed or abstract address, which has no file to remove.
    if (conn->mLocAddr.mUnAddr.sun_family == AF_UNIX && path[0] != 0) {
        xc8 p[sizeof(conn->mLocAddr.mUnAddr.sun_path) + 1];
        std::memcpy(p, path, sizeof(conn->mLocAddr.mUnAddr.sun_path));
        p[sizeof(p) - 1] = 0;
        (void)bkCTCPUnlinkSocketFile(p);
    }
}
