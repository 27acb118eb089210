// Direct connections of an application to another block instance: the
// request options, the requests, sends on them without routing, the extra
// server and the IP mode; finding or closing a connection by address is not
// offered and always answers BADVAL. The data house's shadow requests leave
// this way, on the direct link to DBRM (XdiApp.cpp).
#include "BkTTm.h"
#include "BkUtilSock.h"
#include "IpcCfg.h"
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcMsg.h"
#include "IpcRoute.h"
#include "IpcUtil.h"

#include <cstring>
#include <netinet/in.h>

namespace {

// The result can still be null, when the caller names no entity and none is global yet, so callers
// have to test it before use.
IpcEntity* entityOr(IpcEntity* e) {
    return e != nullptr ? e : g_IpcEntity;
}

// Filled once on first use.
IpcConnOpt* defaultOpt() {
    // One options object serves all requests that bring no options of their own. ipcReqConnection
    // only reads it; a change made through the returned pointer would carry over to later
    // requests.
    static IpcConnOpt opt;
    static bool filled = false;
    if (!filled) {
        ipcSetDefault(&opt);
        filled = true;
    }
    return &opt;
}

// Only host, block and instance are written. The address choice stays as a fresh IpcPhysicalID has
// it, and mRequestDirectConn turns down an address whose choice is not physical.
IpcPhysicalID phys(xHostID host, xBlockID blk, xInstID inst) {
    IpcPhysicalID p;
    p.u.mHostID = host;
    p.u.mBlkID = blk;
    p.u.mInstID = inst;
    return p;
}

// A name field that may lack its terminator is read up to its length.
void optText(const xc8* field, size_t len, xc8* out) {
    // The caller's buffer must hold len + 1 bytes, because the terminator goes behind the full
    // field. A field that ends earlier keeps its own terminator and reads as the shorter text.
    memcpy(out, field, len);
    out[len] = 0;
}

} // namespace

// Start from these values and then change single fields. The cleared host names and the zero
// remote port count as "not given": ipcReqConnection passes empty names on as null, and
// mRequestDirectConn takes a zero port from the configuration.
IpcRtn ipcSetDefault(IpcConnOpt* opt) {
    if (opt == nullptr) {
        IPCLOG(LOG_MIN, "ipcSetDefault : null input(%p)", (void*)opt);
        return ipcRtn_BADVAL;
    }
    memset(static_cast<void*>(opt), 0, sizeof *opt);
    opt->mIpMode = bkIPvModeAll;
    opt->mReconnect = uTrue;
    opt->mRetryTout = 500;
    opt->mRetryNum = 0;
    opt->mRemotePort = 0;
    return ipcRtn_SUCCESS;
}

// SUCCESS means that the request was placed, not that the peer has answered. The connection handed
// back can be an older record for the same peer, since mRequestConnection takes over a matching
// one; its user pointer is then replaced by this one. On failure *ppConn is left as it was.
IpcRtn ipcReqConnection(IpcAddrID addrID, void* userPtr, IpcConn** ppConn, IpcConnOpt* pOpt,
                        IpcEntity* pEntity) {
    if (ppConn == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqConnection : null input(%p)", (void*)ppConn);
        return ipcRtn_BADVAL;
    }
    IpcEntity* e = entityOr(pEntity);
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqConnection : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    IpcConnOpt* o = pOpt != nullptr ? pOpt : defaultOpt();
    // One byte more than each field, so that a name filling its whole field still gets a
    // terminator in optText.
    xc8 local[sizeof o->mLocalHostName + 1], remote[sizeof o->mRemoteHostName + 1];
    optText(o->mLocalHostName, sizeof o->mLocalHostName, local);
    optText(o->mRemoteHostName, sizeof o->mRemoteHostName, remote);
    // IpcConnWith_App makes the entity file the link in mAppConnArray, which is where
    // ipcReqDisAllAppConn later looks for it.
    IpcConn* c = e->mRequestDirectConn(addrID, local[0] ? local : nullptr, userPtr, o->mReconnect,
                                       o->mRetryTout, o->mRetryNum, IpcConnWith_App, o->mIpMode,
                                       remote[0] ? remote : nullptr, o->mRemotePort);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "entity->mRequestConnection(%s,%s,%d,%d,%d,%s,%d) Fail",
               ipcUtilAddrID2Str(addrID, nullptr), local, (int)o->mReconnect, (int)o->mRetryTout,
               (int)o->mRetryNum, remote, (int)o->mRemotePort);
        return ipcRtn_BADVAL;
    }
    *ppConn = c;
    return ipcRtn_SUCCESS;
}

// Turns the block name into its id and goes on as the overload by address. An unknown name is
// answered with BADVAL before any connection record is touched.
IpcRtn ipcReqConnection(xHostID hostID, xc8* blkName, xInstID instID, void* userPtr,
                        IpcConn** ppConn, IpcConnOpt* pOpt, IpcEntity* pEntity) {
    if (blkName == nullptr || ppConn == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqConnection : null input(%p,%p)", (void*)blkName, (void*)ppConn);
        return ipcRtn_BADVAL;
    }
    xBlockID blk = 0;
    if (!ipcUtilConfig()->BlkName2ID(blkName, &blk)) {
        IPCLOG(LOG_MIN, "ipcReqConnection : BlkName2ID(%s) Fail", blkName);
        return ipcRtn_BADVAL;
    }
    return ipcReqConnection(ipcAddrAs<IpcAddrID>(phys(hostID, blk, instID)), userPtr, ppConn, pOpt,
                            pEntity);
}

// Fills in the head of the caller's message, or of the shared g_IpcMsg when none is given, and
// sends it on just this connection. The body must already be in the message, since only id, length
// and sequence number are written here.
IpcRtn ipcDirectSend(unsigned msgID, unsigned short msgSize, IpcConn* pDirectConn, IpcMsg* pMsg,
                     unsigned seqNo, IpcEntity* pEntity) {
    if (pDirectConn == nullptr) {
        IPCLOG(LOG_MIN, "ipcDirectSend : null input(%p)", (void*)pDirectConn);
        return ipcRtn_BADVAL;
    }
    IpcEntity* e = entityOr(pEntity);
    IpcMsg* m = pMsg != nullptr ? pMsg : g_IpcMsg;
    if (e == nullptr || m == nullptr) {
        IPCLOG(LOG_MIN,
               "ipcDirectSend : have no IpcEntity object[%p or IpcMsg object[%p] First call "
               "ipcInit()",
               (void*)e, (void*)m);
        return ipcRtn_BADVAL;
    }
    m->mHead.mMsgID = msgID;
    m->mHead.mBodyLen = msgSize;
    // A zero seqNo asks for the next global number. With g_IpcSeqNum at 41, seqNo 0 sends 41 and
    // leaves 42, while seqNo 7 sends 7 and leaves the counter at 41. The number is used up even if
    // the send then fails.
    m->mHead.mSeqNum = seqNo != 0 ? seqNo : g_IpcSeqNum++;
    const xi32 r = e->mSend(m, pDirectConn);
    // Zero counts as success too; only a negative result from mSend is a failure.
    if (r >= 0) {
        IPCLOG(LOG_INFO, "ipcSend : send message(%s) OK. rdmID[%d]", ipcUtilMsgHead2Str(&m->mHead),
               (int)r);
        return ipcRtn_SUCCESS;
    }
    IPCLOG(LOG_MIN, "ipcSend : send message(%s) Fail", ipcUtilMsgHead2Str(&m->mHead));
    return ipcRtn_BADVAL;
}

IpcRtn ipcReqDisConn(IpcAddrID addrID, IpcEntity* pEntity) {
    // The test only selects which line is logged; the answer is the same either way.
    if (entityOr(pEntity) != nullptr)
        IPCLOG(LOG_MIN, "ipcReqDisConn : invalid adddress[%s]", ipcUtilAddrID2Str(addrID, nullptr));
    else
        IPCLOG(LOG_MIN, "ipcReqDisConn : have no IpcEntity. First call ipcInit()");
    return ipcRtn_BADVAL;
}

// The name is still checked, so that a wrong block name shows up in the log as such and not as an
// invalid address.
IpcRtn ipcReqDisConn(xHostID hostID, xc8* blkName, xInstID instID, IpcEntity* pEntity) {
    if (blkName == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqDisConn : null input(%p)", (void*)blkName);
        return ipcRtn_BADVAL;
    }
    xBlockID blk = 0;
    if (!ipcUtilConfig()->BlkName2ID(blkName, &blk)) {
        IPCLOG(LOG_MIN, "ipcReqConnection : BlkName2ID(%s) Fail", blkName);
        return ipcRtn_BADVAL;
    }
    return ipcReqDisConn(ipcAddrAs<IpcAddrID>(phys(hostID, blk, instID)), pEntity);
}

IpcRtn ipcFindConn(IpcAddrID, IpcConn**, IpcEntity*) {
    return ipcRtn_BADVAL;
}

// The look-up serves the log line alone. The output pointer is not written, so a caller must not
// read it after this call.
IpcRtn ipcFindConn(xHostID, xc8* blkName, xInstID, IpcConn**, IpcEntity*) {
    xBlockID blk = 0;
    if (blkName != nullptr && !ipcUtilConfig()->BlkName2ID(blkName, &blk))
        IPCLOG(LOG_MIN, "ipcReqConnection : BlkName2ID(%s) Fail", blkName);
    return ipcRtn_BADVAL;
}

// An entity holds one extra server at a time: mInitializeSvConn refuses while mEtcSvConn is set,
// and ipcReqDisAllAppConn clears it after closing that server. *ppConn is written only on success
// and points to the entity's own record, which the caller must not delete.
IpcRtn ipcInitServer(BkIPvMode ipmode, xc8* hname, IpcConn** ppConn, xui16 port,
                     IpcEntity* pEntity) {
    if (hname == nullptr || ppConn == nullptr) {
        IPCLOG(LOG_MIN, "ipcInitServer : null input(%p,%p)", (void*)hname, (void*)ppConn);
        return ipcRtn_BADVAL;
    }
    IpcEntity* e = entityOr(pEntity);
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcInitServer : have no IpcEntity. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    // Port 0 stands for the entity's own port. It is resolved here so that the failure line shows
    // the port that was really tried.
    const xui16 p = port != 0 ? port : e->mMyPort;
    if (!e->mInitializeSvConn(ipmode, hname, p) || e->mEtcSvConn == nullptr) {
        IPCLOG(LOG_MIN, "ipcInitServer : make server(%s:%u) Fail", hname, (unsigned)p);
        return ipcRtn_BADVAL;
    }
    *ppConn = e->mEtcSvConn;
    return ipcRtn_SUCCESS;
}

IpcRtn ipcGetIPvMode(BkIPvMode* ipmode, IpcEntity* pEntity) {
    IpcEntity* e = entityOr(pEntity);
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcGetIPvMode : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    if (ipmode == nullptr) {
        IPCLOG(LOG_MIN, "ipcGetIPvMode : ipmode is NULL");
        return ipcRtn_BADVAL;
    }
    // The constructor sets mIsValid as its last step, so an entity whose set-up broke off may not
    // have read mIpMode from the configuration yet.
    if (!e->mIsValid) {
        IPCLOG(LOG_MIN, "ipcGetIPvMode : IpcEntity is not valid");
        return ipcRtn_BADVAL;
    }
    *ipmode = e->mIpMode;
    return ipcRtn_SUCCESS;
}

// ---------------------------------------------------------------- disconnection

Boolean IpcEntity::mRequestDisConn(IpcConn* conn) {
    // The steps run in a fixed order: stop the retry timer, drop the TCP connection, mark the
    // record closed, take it out of its look-up array, and free its slot last. Freed earlier, the
    // slot could be taken by a new connection while the timer or an array still pointed to it.
    if (conn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> Invalid NULL input");
        return uFalse;
    }
    // The loop connection lives as long as the entity.
    if (conn == mLoopConn) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> loop conn(%s) is not closed",
               conn->mPrintInfo());
        return uFalse;
    }
    if (conn->mRetryTmID != 0) {
        // If the timer cannot be cancelled, nothing else is touched: the record has to stay usable
        // for the retry that may still fire.
        if (bkTTmCancel(conn->mRetryTmID) != bkRtn_SUCCESS) {
            IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> skPTmCancel(%d) Fail",
                   (int)conn->mRetryTmID);
            return uFalse;
        }
        conn->mRetryTmID = 0;
    }
    if (conn->mChoice() == IpcConnChoice_TCP) {
        if (conn->uc.mTCP != nullptr) {
            const BkCTCPState st = conn->uc.mTCP->mState;
            // A disconnect is requested only in these three states. In another state the record
            // just lets go of its pointer, and the null pointer then marks the link as closed for
            // later calls.
            if ((st == bkCTCPStateINIT || st == bkCTCPStateCONNECTED || st == bkCTCPStateLISTEN) &&
                mCTCPEntity != nullptr)
                bkCTCPRequestDisConn(mCTCPEntity, conn->uc.mTCP);
            conn->uc.mTCP = nullptr;
        } else {
            // A record without a TCP connection, for instance one waiting for its retry, is no
            // error: the steps below still take it out of the arrays.
            IPCLOG(LOG_INFO,
                   "<IpcEntity::mRequestDisConn> conn was already make_closed ... conn=%s",
                   conn->mPrintInfo());
        }
    } else if (conn->mChoice() != IpcConnChoice_Loop) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> Invalid conn choice(%d)",
               (int)conn->mChoice());
        return uFalse;
    }
    conn->mSetState(IpcConnState_CLOSE);
    if (conn->mArrayID < 0)
        return uTrue;
    const xui32 idx = (xui32)conn->mArrayID;
    // This choice has to find the array the record was filed in. Links to an IPCRDM sit in
    // mRdmConnArray, except when this entity is an IPCRDM itself and the peer is on the same host:
    // that link is looked for in mAppConnArray, with the application links.
    if (conn->mWith() == IpcConnWith_IPCRDM &&
        !(mChoice == IpcEntityChoice_IPCRDM && conn->mPhID.u.mHostID == mMyPhID.u.mHostID)) {
        if (!mRdmConnArray->mReset(idx)) {
            IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> mRdmConnArray->mReset(%d) Fail. err(%s)",
                   (int)idx, errorData.string);
            return uFalse;
        }
    } else if (conn->mWith() != IpcConnWith_IPCSM) {
        if (!mAppConnArray->mReset(idx)) {
            IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> mAppConnArray->mReset(%d) Fail. err(%s)",
                   (int)idx, errorData.string);
            return uFalse;
        }
    } else {
        IPCLOG(LOG_CRIT, "<IpcEntity::mRequestDisConn> invalid with=%d", (int)conn->mWith());
    }
    // The slot number is read before the record is cleaned, so that the reset does not depend on
    // what mConnClean leaves in it.
    const xui32 slot = conn->mConnArrayID;
    conn->mConnClean();
    mConnArray->mReset(slot);
    return uTrue;
}

Boolean IpcEntity::mRequestDisConn(xHostID sysID, xBlockID blkID, xInstID instID) {
    // A close needs one definite instance; these two values do not name a single connection.
    if (instID == IPC_INST_ALL || instID == IPC_INST_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> not permitted instID(%d)", (int)instID);
        return uFalse;
    }
    IpcConn* c = mFindConn(sysID, blkID, instID);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> mFindConn(%d,%d,%d) Fail", (int)sysID,
               (int)blkID, (int)instID);
        return uFalse;
    }
    if (!mRequestDisConn(c)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestDisConn> mRequestDisConn() Fail. conn(%s)",
               c->mPrintInfo());
        return uFalse;
    }
    return uTrue;
}

IpcRtn ipcReqDisConn(IpcConn* pConn, IpcEntity* pEntity) {
    if (pConn == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqDisConn : null input(%p)", (void*)pConn);
        return ipcRtn_BADVAL;
    }
    IpcEntity* e = entityOr(pEntity);
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqDisConn : have no IpcEntity: First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    xc8 text[IPC_HEAD_STR_LEN];
    // The text is taken before the close, which changes the record's state and drops its TCP
    // pointer, so a failure line shows the connection as it was when the call came in.
    snprintf(text, sizeof text, "%s", pConn->mPrintInfo());
    if (!e->mRequestDisConn(pConn)) {
        IPCLOG(LOG_MIN, "entity->mRequestDisConn(%s) Fail", text);
        return ipcRtn_BADVAL;
    }
    return ipcRtn_SUCCESS;
}

namespace {

// Whether a stream connection's local socket address is want.
bool localAddrIs(IpcConn* c, BkAddr& want) {
    // Loop connections and closed records have no socket to compare, so they never match.
    if (c == nullptr || c->mChoice() != IpcConnChoice_TCP || c->uc.mTCP == nullptr)
        return false;
    BkCTCPConnInfo info;
    if (bkCTCPConnGetInfo(c->uc.mTCP, &info) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "ipcAppReqDisAllConn> bkCTCPConnGetInfo fail.(%s)", c->mPrintInfo());
        return false;
    }
    BkAddr& got = info.mLocAddr.mBkAddr;
    // The family is compared first, because it decides which of the address forms holds the data.
    // After that both address and port must be equal.
    if (got.mFamily != want.mFamily)
        return false;
    if (want.mFamily == AF_INET)
        return got.mIn4.sin_addr.s_addr == want.mIn4.sin_addr.s_addr &&
               got.mIn4.sin_port == want.mIn4.sin_port;
    if (want.mFamily == AF_INET6)
        return memcmp(&got.mIn6.sin6_addr, &want.mIn6.sin6_addr, 16) == 0 &&
               got.mIn6.sin6_port == want.mIn6.sin6_port;
    return false;
}

} // namespace

IpcRtn ipcReqDisAllAppConn(xc8* localHostName, xui16 port, IpcEntity* pEntity) {
    IpcEntity* e = entityOr(pEntity);
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcReqDisAllAppConn : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    // No name together with port 0 means every application connection. A null name with port 5000
    // is refused with BADVAL below, since there is no host to resolve.
    const bool all = (localHostName == nullptr || localHostName[0] == 0) && port == 0;
    BkAddr want;
    memset(static_cast<void*>(&want), 0, sizeof want);
    if (!all) {
        if (localHostName == nullptr ||
            bkUtilSetAddrFromHostName(e->mIpMode, localHostName, &want, port) != bkRtn_SUCCESS) {
            IPCLOG(LOG_MIN, "ipcAppReqDisAllAppConn> (%s) resolution fail",
                   localHostName != nullptr ? localHostName : "NULL");
            return ipcRtn_BADVAL;
        }
        want.mSetPort(port);
    }
    int closed = 0;
    if (e->mEtcSvConn != nullptr && (all || localAddrIs(e->mEtcSvConn, want))) {
        IPCLOG(LOG_INFO, "EtcSvConn(%s)", e->mEtcSvConn->mPrintInfo());
        if (e->mRequestDisConn(e->mEtcSvConn)) {
            closed++;
            // Cleared only after a successful close, which lets mInitializeSvConn open an extra
            // server again. After a failed close the pointer stays, and so does the refusal.
            e->mEtcSvConn = nullptr;
        } else {
            IPCLOG(LOG_MIN, "ipcAppReqDisAllConn> EtcSvConn Fail");
        }
    }
    IpcConnPtrArray* a = e->mAppConnArray;
    // mRequestDisConn takes the connection out of this same array during the walk. That is
    // harmless because the walk goes by index and skips places where nothing is found.
    for (xui32 i = 0; a != nullptr && i < a->mMaxEleId && i < a->mMaxEleNum; ++i) {
        IpcConn** p = nullptr;
        if (!a->mFind(i, &p) || p == nullptr || *p == nullptr)
            continue;
        IpcConn* c = *p;
        if (!all && !localAddrIs(c, want))
            continue;
        IPCLOG(LOG_INFO, "AppConn(%s)", c->mPrintInfo());
        if (e->mRequestDisConn(c))
            closed++;
        else
            IPCLOG(LOG_MIN, "ipcAppReqDisAllConn> GC/Client Conn Fail");
    }
    // Closing all succeeds even if there was nothing to close or a close failed. For a given
    // address at least one connection must have been closed: with three matches and two failures
    // the answer is still SUCCESS.
    if (all || closed > 0)
        return ipcRtn_SUCCESS;
    IPCLOG(LOG_MIN, "ipcAppReqDisAllConn host(%s) port(%u) is not existed", localHostName,
           (unsigned)port);
    return ipcRtn_BADVAL;
}
