// Closing: every end of a connection runs into the same clean (descriptor
// closed or handed on, I/O record reset, sensors out of the world, slot
// free). Hard: linger 0 and close, so the TCP peer gets a reset. Soft (only
// on the owner's request, for a connected TCP connection that asked for it
// in a service that allows it): the writing side is shut and a 2000 ms
// wheel timer closes hard later; no event is ever reported for it. A hard
// clean that finds that timer running (the peer closed first, or it
// expired) says so on the first of a burst and counts the rest, per service.
#include "BkCTCP.h"
#include "BkCTCPInt.h"
#include "BkLog.h"

#include "BkUtil.h"
#include "ULog.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

void bkCTCPMakeClose(xi32 fd) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPMakeClose");
    BKLOG(LOG_DEB0, "bkCTCPMakeClose(%d)", fd);
    if (fd >= 0) {
        linger lg;
        lg.l_onoff = 1;
        lg.l_linger = 0;
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        (void)close(fd);
    }
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPMakeClose");
}

void BkCTCPConn::mCleanData() {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPConn::mCleanData");
    mFd = -1;
    if (mMsg != nullptr) {
        mMsg->mInitMsg();
        if (mEntity != nullptr && mEntity->mShrinkQueue == uTrue)
            bkCTCPShrinkQueue(mEntity, mMsg);
        mMsg = nullptr;
    }
    if (mEntity != nullptr) {
        BkWorld* w = mEntity->mWorld;
        if (mSensorRdFd != nullptr) {
            bkWorldUnregister(w, mSensorRdFd);
            mSensorRdFd = nullptr;
        }
        if (mSensorWrFd != nullptr) {
            bkWorldUnregister(w, mSensorWrFd);
            mSensorWrFd = nullptr;
        }
        if (mSensorTimer != nullptr) {
            bkWorldUnregister(w, mSensorTimer);
            mSensorTimer = nullptr;
        }
        BKLOG(LOG_DEB0, "mEntity->mConnArray->mReset(%d), conn(0x%x)", static_cast<int>(mArrId),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
        // A failure leaves only its reason in errorData.
        (void)mEntity->mConnArray->mReset(mArrId);
    }
    mEntity = nullptr;
    mSoftTmID = 0;
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanData");
}

namespace {
void cancelSoftTimer(BkCTCPConn* c) {
    BkRtn r = bkMTmCancel(c->mWorld, c->mSoftTmID);
    if (r == bkRtn_SUCCESS) {
        BKLOG(LOG_DEB0, "<BkCTCPConn::mCleanSoft> bkPTmCancel(%d) OK", c->mSoftTmID);
    } else {
        BKAPPLOG(LOG_CRIT, "<BkCTCPConn::mCleanSoft> bkPTmCancel(%d) Fail.err(%s:%u)", c->mSoftTmID,
                 bkUtilRtn2Str(r), static_cast<unsigned>(r));
    }
    c->mSoftTmID = 0;
}
} // namespace

void BkCTCPConn::mCleanHard() {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPConn::mCleanHard");
    if (mSoftTmID != 0) {
        if (mEntity == nullptr || mEntity->mSoftTimerGate.mPass() == uTrue)
            BKAPPLOG(LOG_MIN, "<BkCTCPConn::mCleanHard> TIMER MUST BE CANCELDED!!!");
        cancelSoftTimer(this);
    }
    bkCTCPWriteGathered(this);
    if (mFd >= 0)
        bkCTCPMakeClose(mFd);
    mCleanData();
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanHard");
}

void BkCTCPEntity::sCountSoftTimers(void* arg, const BkLogGateCount& c) {
    (void)arg;
    BKAPPLOG(LOG_MIN,
             "<BkCTCPConn::mCleanHard> TIMER MUST BE CANCELDED!!!: %u more soft closes ended "
             "while their timer ran in the last %lld ms",
             c.mLeftOut, (long long)c.mSpanMs);
}

void BkCTCPConn::mCleanSoft() {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPConn::mCleanSoft");
    if (mSoftTmID != 0) {
        // A second request during the soft close ends it now.
        cancelSoftTimer(this);
        if (mFd >= 0)
            bkCTCPMakeClose(mFd);
        mCleanData();
        BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanSoft");
        return;
    }
    if (mFd < 0) {
        mCleanData();
        BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanSoft");
        return;
    }
    bkCTCPWriteGathered(this);
    if (shutdown(mFd, SHUT_WR) != 0) {
        BKAPPLOG(LOG_CRIT, "<bkCTCPMakeSoftClose> shutdown(%d,1) Fail. err(%s) --> cleanHard()",
                 mFd, strerror(errno));
        mCleanHard();
        BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanSoft");
        return;
    }
    BkTTmInfo info;
    info.mTimeMsec = mEntity->mSoftIntv;
    info.mRepeatNum = 1;
    info.mUserPtr = this;
    info.mArg = nullptr;
    info.mArgSize = 0;
    info.mTTmHandle = bkPTmConnCleanSoftFn;
    info.mRes = TTM_10Msec;
    info.mChunkSize = 0;
    xui32 id = 0;
    BkRtn r = bkMTmSet(mWorld, info, &id);
    if (r != bkRtn_SUCCESS || id == 0) {
        BKAPPLOG(LOG_CRIT, "<BkCTCPConn::mCleanSoft> bkPTmSet(%d,1) Fail err[%s,%u}",
                 mEntity->mSoftIntv, bkUtilRtn2Str(r), static_cast<unsigned>(r));
        mCleanHard();
        BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanSoft");
        return;
    }
    mSoftTmID = id;
    BKLOG(LOG_DEB0, "<BkCTCPConn::mCleanSoft> bkPTmSet(%d,1) OK", mEntity->mSoftIntv);
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mCleanSoft");
}

void BkCTCPConn::mClean() {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPConn::mClean");
    if (mEntity == nullptr) {
        BKAPPLOG(LOG_CRIT, "<BkCTCPConn::mClean> Already cleaned conn");
        BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mClean");
        return;
    }
    if (mConnType == bkCTCPConnTypeUnTCP) {
        mCleanHard();
    } else if (mIsSoftClose == uTrue && mChoice != bkCTCPChoiceServer &&
               mState == bkCTCPStateCONNECTED && mEntity->mIsSoftClose == uTrue) {
        mCleanSoft();
    } else {
        mCleanHard();
    }
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPConn::mClean");
}

void BkCTCPEntity::mRequestDisConn(BkCTCPConn* conn) {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::mRequestDisConn");
    if (conn->mEntity == nullptr) {
        BKAPPLOG(LOG_CRIT, "<mRequestDisConn> ERROR: conn(%x) fd(%d) entity is null",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd);
    }
    conn->mClean();
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::mRequestDisConn");
}

BkRtn bkCTCPRequestDisConn(BkCTCPEntity* pEntity, BkCTCPConn* pConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPRequestDisConn");
    if (pEntity == nullptr || pConn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPRequestDisConn : null input(%p,%p)", (void*)pEntity, (void*)pConn);
        return bkRtn_BADARG;
    }
    if (pConn->mState == bkCTCPStateINIT || pConn->mState == bkCTCPStateCONNECTED ||
        pConn->mState == bkCTCPStateLISTEN) {
        pEntity->mRequestDisConn(pConn);
    } else {
        // The record ends already, inside its closing event.
        BKAPPLOG(LOG_MIN, "<%s> : Already disconnected. %s", "bkCTCPRequestDisConn",
                 pConn->mPrintInfo());
    }
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPRequestDisConn");
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPConnShutdownWrite(BkCTCPConn* pConn) {
    if (pConn == nullptr || pConn->mEntity == nullptr)
        return bkRtn_BADARG;
    if (pConn->mState != bkCTCPStateCONNECTED || pConn->mFd < 0)
        return bkRtn_BADSTATE;
    bkCTCPWriteGathered(pConn);
    if (shutdown(pConn->mFd, SHUT_WR) != 0) {
        BKAPPLOG(LOG_MIN, "<bkCTCPConnShutdownWrite> shutdown(%d,1) Fail. err(%s)", pConn->mFd,
                 strerror(errno));
        return bkRtn_ESYSTEM;
    }
    return bkRtn_SUCCESS;
}

Boolean bkCTCPConnPeerEnded(BkCTCPConn* pConn) {
    if (pConn == nullptr || pConn->mEntity == nullptr || pConn->mFd < 0 ||
        pConn->mConnType != bkCTCPConnTypeTCP)
        return uFalse;
    // Only the state is wanted: the first byte of the record is enough.
    tcp_info info;
    info.tcpi_state = 0;
    socklen_t len = sizeof(info.tcpi_state);
    if (getsockopt(pConn->mFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < 1)
        return uFalse;
    switch (info.tcpi_state) {
    case TCP_CLOSE_WAIT: // its FIN came
    case TCP_LAST_ACK:   // and ours went after it
    case TCP_CLOSING:    // both sides' FIN crossed
    case TCP_TIME_WAIT:
    case TCP_CLOSE: // reset, or over
        return uTrue;
    default:
        return uFalse;
    }
}

Boolean bkPTmConnCleanSoftFn(BkTTm* ptm) {
    BKLOG(LOG_DEB1, "%s] start", "bkPTmConnCleanSoftFn");
    BkCTCPConn* conn = ptm != nullptr ? static_cast<BkCTCPConn*>(ptm->mUserPtr) : nullptr;
    if (conn == nullptr) {
        BKLOG(LOG_DEB1, "%s] end", "bkPTmConnCleanSoftFn");
        return uFalse;
    }
    BKLOG(LOG_DEB0, "<bkPTmConnCleanSoftFn> conn->mSoftTmID(%d) mFd(%d)", conn->mSoftTmID,
          conn->mFd);
    // Every clean cancels a running soft-close timer, so an expiry always
    // finds its own record; a stale one would touch another connection.
    if (conn->mSoftTmID != ptm->mTmID) {
        BKLOG(LOG_DEB1, "%s] end", "bkPTmConnCleanSoftFn");
        return uFalse;
    }
    conn->mCleanHard();
    BKLOG(LOG_DEB1, "%s] end", "bkPTmConnCleanSoftFn");
    return uTrue;
}
