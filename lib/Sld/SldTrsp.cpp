// The hub's external transports: listeners opened and closed on users'
// requests, accepted connections checked and handed to the spokes.
#include "SldTrsp.h"

#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"
#include "SldTrace.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SldTrsp::SldTrsp(SldApp* app) : mSldApp(app), mTcpTrsp(nullptr) {
    SLD_TRACE();
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    BkWorld* world = app != nullptr ? app->mMyInfo.mWorld : nullptr;
    if (bkCTCPInit(world, bkCTCPEntityNoHead, sTCPHandleRead, sTCPHandleEvent, this, &opt,
                   &mTcpTrsp) != bkRtn_SUCCESS ||
        mTcpTrsp == nullptr) {
        SLDLOG(LOG_CRIT, "FAIL! bkCTCPInit() [TcpTrsp]");
        exit(1);
    }
}

SldTrsp::~SldTrsp() {
    SLD_TRACE();
}

namespace {

// The in-place update of an existing record: class, compression and allow
// flag; family, listener and key stay.
void updateTrsp(SldTrspSvr* rec, TrspServiceInfo* info, Boolean allow) {
    rec->mInfo.mClass = info->mClass;
    rec->mInfo.mSigComp = info->mSigComp;
    rec->mAllow = allow;
}

} // namespace

Boolean SldTrsp::mActTrspService(SldTpProt prot, BkIPvMode ipver, SldTpAddr* sAddr,
                                 TrspServiceInfo* info, Boolean allow) {
    SLD_TRACE();
    DhEntity* dh = mSldApp != nullptr ? mSldApp->mDhMgr : nullptr;
    if (dh == nullptr || sAddr == nullptr || info == nullptr)
        return uFalse;
    SldTrspSvr* rec = nullptr;
    switch (prot) {
    case sldTpProtUDP:
        if (dh->mSearchTrsp(prot, sAddr, &rec) == uTrue) {
            updateTrsp(rec, info, allow);
            return uTrue;
        }
        return dh->mInsertTrsp(prot, ipver, sAddr, nullptr, info, allow, nullptr);
    case sldTpProtTCP: {
        BkCTCPInitServerOpt so;
        bkCTCPInitServerOptSetDefault(&so);
        BkCTCPConn* lis = nullptr;
        xc8 ip[sizeof(sAddr->mIPAddr)];
        memcpy(ip, sAddr->mIPAddr, sizeof(ip));
        ip[sizeof(ip) - 1] = 0;
        if (bkCTCPInitializeServer(mTcpTrsp, ipver, ip, sAddr->mPort, nullptr, &so, &lis) ==
                bkRtn_SUCCESS &&
            lis != nullptr) {
            // A record whose listener the service has ended takes the new
            // listener: otherwise the transport could never open again.
            if (dh->mSearchTrsp(prot, sAddr, &rec) == uTrue && rec->u.mTcpConn == nullptr) {
                rec->u.mTcpConn = lis;
                rec->mIPver = ipver;
                bkCTCPConnSetUserPtr(lis, rec);
                updateTrsp(rec, info, allow);
                return uTrue;
            }
            Boolean r = dh->mInsertTrsp(prot, ipver, sAddr, lis, info, allow, nullptr);
            if (r != uTrue)
                bkCTCPRequestDisConn(mTcpTrsp, lis);
            return r;
        }
        if (dh->mSearchTrsp(prot, sAddr, &rec) == uTrue) {
            updateTrsp(rec, info, allow);
            return uTrue;
        }
        SLDLOG(LOG_MAJ, "FAIL! bkCTCPInitializeServer() [%s, %s:%d]", bkCTCPIPvMode2Str(ipver), ip,
               (xi32)sAddr->mPort);
        return uFalse;
    }
    case sldTpProtTLS:
        SLDLOG(LOG_WARN, "TLS transport not opened [%.*s:%d]", (int)sizeof(sAddr->mIPAddr),
               sAddr->mIPAddr, (xi32)sAddr->mPort);
        return uTrue;
    default:
        SLDLOG(LOG_MIN, "unknown transport protocol [%u] [%.*s:%d]", (xui32)prot,
               (int)sizeof(sAddr->mIPAddr), sAddr->mIPAddr, (xi32)sAddr->mPort);
        return uFalse;
    }
}

// A record may outlive its listener (the service ended it on an error, or
// the slot now serves another connection): only the record's own live
// listener is closed.
void SldTrsp::mCloseListener(SldTrspSvr* rec) {
    BkCTCPConn* lis = rec->u.mTcpConn;
    rec->u.mTcpConn = nullptr;
    if (lis == nullptr || lis->mEntity != mTcpTrsp || lis->mState != bkCTCPStateLISTEN ||
        lis->mUserPtr != rec)
        return;
    bkCTCPRequestDisConn(mTcpTrsp, lis);
}

Boolean SldTrsp::mDeactTrspService(SldTpProt prot, SldTpAddr* sAddr) {
    SLD_TRACE();
    DhEntity* dh = mSldApp != nullptr ? mSldApp->mDhMgr : nullptr;
    SldTrspSvr* rec = nullptr;
    if (dh == nullptr || sAddr == nullptr || dh->mSearchTrsp(prot, sAddr, &rec) != uTrue)
        return uFalse;
    if (prot == sldTpProtTCP)
        mCloseListener(rec);
    dh->mDeleteTrsp(prot, sAddr);
    return uTrue;
}

Boolean SldTrsp::mDeactAllTrspService() {
    SLD_TRACE();
    DhEntity* dh = mSldApp != nullptr ? mSldApp->mDhMgr : nullptr;
    if (dh == nullptr || dh->mGetTrspHash() == nullptr)
        return uTrue;
    SldTrspHash* h = dh->mGetTrspHash();
    h->mRewind(dh->mGetVcId(), nullptr, 0);
    xc8* key = nullptr;
    xui32 keyLen = 0;
    SldTrspSvr* rec = nullptr;
    xui32 userIdx = 0;
    xui32 rIdx = 0;
    while (h->mNext(dh->mGetVcId(), &key, &keyLen, &rec, &userIdx, &rIdx) == uTrue) {
        if (key == nullptr || keyLen < sizeof(TrspKey))
            continue;
        TrspKey k;
        memcpy(&k, key, sizeof(k));
        if (k.mProt == sldTpProtTCP && rec != nullptr)
            mCloseListener(rec);
        dh->mDeleteTrsp(k.mProt, &k.mAddr);
    }
    return uTrue;
}

void SldTrsp::sTCPHandleRead(BkCTCPEntity*, BkCTCPConn* conn, xc8* data, xui32 len) {
    SLD_TRACE();
    SLDLOG(LOG_WARN, "TCP read ConnInfo [%s]\n%.*s", bkCTCPConnPrintInfo(conn, nullptr, 0),
           (int)len, data != nullptr ? data : "");
}

// Taken out of the service and closed plainly: the socket is shared with the
// spoke that got the descriptor, and the service's own close would set a
// zero linger on it, so that the spoke's later close resets the client.
void SldTrsp::mReleaseConn(BkCTCPConn* conn) {
    BkCTCPConnSpec connSpec;
    if (bkCTCPEntityTakeOut(mTcpTrsp, conn, &connSpec) == bkRtn_SUCCESS) {
        if (connSpec.mFd >= 0)
            close(connSpec.mFd);
        return;
    }
    bkCTCPRequestDisConn(mTcpTrsp, conn);
}

void SldTrsp::mHandleAccepted(BkCTCPConn* conn, SldTrspSvr* rec) {
    SldComm* comm = mSldApp != nullptr ? mSldApp->mCommMgr : nullptr;
    DhEntity* dh = mSldApp != nullptr ? mSldApp->mDhMgr : nullptr;
    // The connection service gives every accepted socket a zero linger, and
    // the option belongs to the socket that the spoke will share: cleared
    // before the hand-off, so that neither the hub's close nor the spoke's
    // resets the client (a spoke may still set its own afterwards).
    if (conn->mFd >= 0) {
        linger lg;
        lg.l_onoff = 0;
        lg.l_linger = 0;
        (void)setsockopt(conn->mFd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (rec != nullptr) {
        Boolean pass = rec->mAllow == uTrue ? uTrue : uFalse;
        if (pass != uTrue) {
            xc8 ip[INET6_ADDRSTRLEN];
            ip[0] = 0;
            BkCTCPConnInfo info;
            if (bkCTCPConnGetInfo(conn, &info) == bkRtn_SUCCESS) {
                BkAddr* a = &info.mPeerAddr.mBkAddr;
                if (a->mFamily == AF_INET) {
                    if (inet_ntop(AF_INET, &a->mIn4.sin_addr, ip, sizeof(ip)) == nullptr)
                        ip[0] = 0;
                } else if (a->mFamily == AF_INET6) {
                    if (inet_ntop(AF_INET6, &a->mIn6.sin6_addr, ip, sizeof(ip)) == nullptr)
                        ip[0] = 0;
                }
            }
            if (dh != nullptr && dh->mSearchWhiteList(ip) == uTrue)
                pass = uTrue;
            else
                SLDLOG(LOG_DEB2, "%s not in White-List", ip);
        }
        if (pass == uTrue && comm != nullptr)
            (void)comm->mBypassTcpFd(conn);
    }
    mReleaseConn(conn);
}

void SldTrsp::sTCPHandleEvent(BkCTCPEntity* entity, BkCTCPConn* conn, BkCTCPState state) {
    SLD_TRACE();
    if (SLD_ON(LOG_DEB2)) {
        xc8 st[21];
        SLDLOG(LOG_DEB2, "TCP event [%s] ConnInfo [%s]", bkCTCPState2Str(state, st),
               bkCTCPConnPrintInfo(conn, nullptr, 0));
    }
    void* up = nullptr;
    if (entity == nullptr || conn == nullptr || bkCTCPGetUserPtr(entity, &up) != bkRtn_SUCCESS ||
        up == nullptr)
        return;
    SldTrsp* self = static_cast<SldTrsp*>(up);
    SldTrspSvr* rec = static_cast<SldTrspSvr*>(conn->mUserPtr);
    switch (state) {
    case bkCTCPStateCONNECTED:
        self->mHandleAccepted(conn, rec);
        return;
    case bkCTCPStateCLOSE:
    case bkCTCPStateABORT:
    case bkCTCPStateBADDATA:
        // The listener ends with this event; its record must not keep it.
        // Accepted connections carry the same user pointer, hence the check.
        if (rec != nullptr && rec->u.mTcpConn == conn)
            rec->u.mTcpConn = nullptr;
        return;
    default:
        return;
    }
}
