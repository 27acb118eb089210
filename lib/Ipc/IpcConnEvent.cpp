// Connection events: listening, established (which starts the handshake),
// overflow and every way a connection ends; closing and cleaning a record
// and the 5000 ms reconnection of the links this entity requested.
#include "IpcCfg.h"
#include "IpcConn.h"
#include "IpcConnPriv.h"
#include "IpcEntity.h"
#include "IpcInternal.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include "Scfg.h"
#include "ScfgQuery.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Turns events of the TCP service into IpcConn state changes, calls to the entity's
// mEventHandlerFn, and retries of lost links. An end event passes through ipcConnCTCPHandleEvent
// to ipcConnMakeClosed, which either cleans the record and frees its slot or keeps it for
// ipcConnRetry. A kept record alternates between ipcConnRequestNow and the one-shot timer until a
// request is accepted. Its uc.mTCP decides which TCP connection may still act on it, and mEntity,
// null once cleaned, stops late events and timers. Retry data must be read from the record before
// it is closed.
Boolean ipcConnSkPTmTRetryHandleFn(BkTTm* ttm);

// The retry argument of a record: the entity and the host texts under which
// the connection service made its connection.
void fillRetryInfo(IpcConn* conn, IpcTConnRetryInfo* info) {
    // Names that are not filled in below stay empty strings. resolveHost turns an empty name into
    // null, so an empty remote name makes ipcConnRequestNow give up instead of requesting.
    memset(info, 0, sizeof *info);
    info->mEntity = conn->mEntity;
    // The host texts are held by the TCP connection and not by the record, so this must run while
    // uc.mTCP is still set, before ipcConnMakeClosed drops it.
    if (conn->uc.mTCP != nullptr) {
        BkCTCPConnInfo ci;
        if (bkCTCPConnGetInfo(conn->uc.mTCP, &ci) == bkRtn_SUCCESS) {
            if (ci.mLocalHostName != nullptr)
                snprintf(info->mLocalHostName, sizeof info->mLocalHostName, "%s",
                         ci.mLocalHostName);
            if (ci.mHostName != nullptr)
                snprintf(info->mRemoteHostName, sizeof info->mRemoteHostName, "%s", ci.mHostName);
        }
    }
    info->mPort = conn->mPort;
    info->mRTout = IPC_CONN_RETRY_TOUT;
    info->mRTNum = conn->mRetryMaxNum;
    info->mIpMode = conn->mReqIpMode;
}

} // namespace

// Sets a timer that fires once; a longer series of attempts comes from ipcConnSkPTmTRetryHandleFn
// arming a new one after each failed request. When the timer cannot be set, the record's timer id
// and saved info stay as they were.
Boolean ipcConnArmRetry(IpcConn* conn, IpcTConnRetryInfo* info) {
    BkTTmInfo ti;
    ti.mTimeMsec = IPC_CONN_RETRY_MSEC;
    ti.mRepeatNum = 1;
    ti.mUserPtr = conn;
    ti.mArg = info;
    ti.mArgSize = sizeof *info;
    ti.mTTmHandle = ipcConnSkPTmTRetryHandleFn;
    ti.mRes = TTM_100Msec;
    xui32 id = 0;
    if (bkTTmSet(ti, &id) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "<ipcConnTCPHandleEvent> skPTmSet(%d) ipcConnSkPTmTRetryHandleFn Fail",
               IPC_CONN_RETRY_MSEC);
        return uFalse;
    }
    IPCLOG(LOG_INFO, "<ipcConnTCPHandleEvent> skPTmSet(%d) ipcConnSkPTmTRetryHandleFn OK. tmID(%d)",
           IPC_CONN_RETRY_MSEC, (int)id);
    // The id exists only after bkTTmSet succeeded. It goes into the record, so that a connect or a
    // clean can cancel the timer, and into info before that is copied to mRetryInfo.
    conn->mRetryTmID = id;
    info->mTmID = id;
    conn->mRetryInfo = *info;
    return uTrue;
}

// Expects a record closed with doNotDelete, whose mEntity is still set; a cleaned record has
// nothing to request through.
void ipcConnRetry(IpcConn* conn, IpcTConnRetryInfo* info) {
    conn->mRetryInfo = *info;
    if (conn->mReqNow) {
        // Asked for again while it closed: request it at once.
        conn->mReqNow = uFalse;
        // A failed immediate request falls through to the timer. A missing remote host counts as
        // handled (uTrue), so no timer is armed for it.
        if (ipcConnRequestNow(conn, info))
            return;
    }
    ipcConnArmRetry(conn, info);
}

// Takes the record apart in a fixed order: pending handshake, transport, array index and state,
// timer, and mEntity last. The steps before need the entity, and the abort raised by destroying a
// loop connection is ignored by ipcLoopHandleEvt when mEntity is null.
Boolean IpcConn::mConnClean() {
    IPCLOG(LOG_DEB3, "<IpcConn::~IpcConn> delete (0x%p)[%s]", (void*)this, mPrintInfo());
    if (mEntity != nullptr)
        mEntity->mForgetAuthPending(this);
    if (mChoice() == IpcConnChoice_Loop) {
        // The destroy reports the abort (which forgets uc.mLoop) and leaves
        // the object to its owner.
        BkLoopConn* loop = uc.mLoop;
        // The local pointer is needed for the delete, because the abort event may already have set
        // uc.mLoop to null during the destroy.
        if (loop != nullptr) {
            bkLoopConnDestroy(loop);
            delete loop;
        }
        uc.mLoop = nullptr;
    } else if (mChoice() == IpcConnChoice_TCP && uc.mTCP != nullptr) {
        // A disconnect is requested only for a connection that is starting, connected or
        // listening. One in another state, such as one whose end event led here, is just let go.
        const BkCTCPState st = uc.mTCP->mState;
        if ((st == bkCTCPStateINIT || st == bkCTCPStateCONNECTED || st == bkCTCPStateLISTEN) &&
            mEntity != nullptr && mEntity->mCTCPEntity != nullptr)
            bkCTCPRequestDisConn(mEntity->mCTCPEntity, uc.mTCP);
        uc.mTCP = nullptr;
    }
    mArrayID = -1;
    mSetState(IpcConnState_INIT);
    // A timer left running would later fire with a pointer to this record, whose slot may by then
    // serve another connection.
    if (mRetryTmID != 0) {
        if (bkTTmCancel(mRetryTmID) != bkRtn_SUCCESS) {
            IPCLOG(LOG_MIN, "IpcConn::~IpcConn bkTTmCancel(%d) Fail", (int)mRetryTmID);
            return uFalse;
        }
    }
    mRetryTmID = 0;
    mShmLBlkInfo = nullptr;
    mEntity = nullptr;
    return uFalse;
}

// Reports the end, takes the record out of the entity's pointers and then either keeps or cleans
// it. With doNotDelete the record keeps its entity, its class and its place in the arrays, and
// loses only its TCP pointer. Without it the caller must not use conn afterwards. A second call on
// a cleaned record stops at the null mEntity.
void ipcConnMakeClosed(IpcConn* conn, EnumIpcConnState state, Boolean doNotDelete) {
    if (conn == nullptr) {
        IPCLOG(LOG_MIN, "<ipcConnMakeClosed> Invalid NULL input");
        return;
    }
    IpcEntity* e = conn->mEntity;
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "<ipcConnMakeClosed> Already closed conn");
        return;
    }
    IPCLOG(LOG_INFO, "<ipcConnMakeClosed> conn=%s, st=%s, doNotDelete=%d", conn->mPrintInfo(),
           ipcUtilConnState2Str(state), (int)doNotDelete);
    // An accepted connection still in its handshake is not reported and keeps its state; for the
    // others the handler runs first. During that call conn->mState() still gives the old state,
    // while the new one comes as the argument.
    if (!(conn->mClass() == IpcConnClass_GClient && conn->mState() == IpcConnState_AUTH_ING)) {
        // The monitor may ask for the same peer again from here: a record
        // that stays is taken over (IpcEntity::mFindRequestedConn).
        conn->mClosing = doNotDelete ? IPC_CONN_CLOSING_KEPT : IPC_CONN_CLOSING_GONE;
        if (e->mEventHandlerFn != nullptr)
            e->mEventHandlerFn(e, conn, state);
        conn->mClosing = IPC_CONN_CLOSING_NOT;
        conn->mSetState(state);
    }
    switch (conn->mWith()) {
    case IpcConnWith_IPCSM:
        // Compared first, so that closing an older record does not clear the pointer to a newer
        // IPCSM link.
        if (e->mSmConn == conn)
            e->mSmConn = nullptr;
        break;
    case IpcConnWith_IPCRDM:
    case IpcConnWith_App: {
        IpcConnPtrArray* arr =
            conn->mWith() == IpcConnWith_IPCRDM ? e->mRdmConnArray : e->mAppConnArray;
        const char* name = conn->mWith() == IpcConnWith_IPCRDM ? "mRdmConnArray" : "mAppConnArray";
        // A relay record of a relay entity on its own host was filed in the
        // application array.
        if (conn->mWith() == IpcConnWith_IPCRDM && e->mChoice == IpcEntityChoice_IPCRDM &&
            conn->mPhID.u.mHostID == e->mMyPhID.u.mHostID) {
            arr = e->mAppConnArray;
            name = "mAppConnArray";
        }
        // A kept record stays filed under mArrayID, so that the reconnected link is found in the
        // same place. A negative mArrayID means it was never filed.
        if (conn->mArrayID >= 0 && !doNotDelete && arr != nullptr) {
            if (arr->mReset((xui32)conn->mArrayID))
                IPCLOG(LOG_DEB0, "<ipcConnMakeClosed> %s->mReset(%d) OK. conn(%s). (%d)/(%d)", name,
                       (int)conn->mArrayID, conn->mPrintInfo(), (int)arr->mHoldNum,
                       (int)arr->mMaxEleNum);
            else
                IPCLOG(LOG_MIN, "<ipcConnMakeClosed> %s->mReset(%d) Fail. conn(%s) err(%s)", name,
                       (int)conn->mArrayID, conn->mPrintInfo(), errorData.string);
        }
        break;
    }
    default:
        // A record whose refusal was counted may have no valid peer kind, so it passes without the
        // error line.
        if (!conn->mRefusalCounted)
            IPCLOG(LOG_MIN, "<ipcConnMakeClosed> Invalid conn with(%d)", (int)conn->mWith());
        break;
    }
    if (doNotDelete) {
        // With the pointer gone, later events of the old connection fail the uc.mTCP comparison in
        // ipcConnCTCPHandleEvent and cannot close the record a second time.
        conn->uc.mTCP = nullptr;
        return;
    }
    // The slot is released last, after cleaning. The entity is reached through the local e, since
    // mConnClean sets conn->mEntity to null.
    const xui32 slot = conn->mConnArrayID;
    conn->mConnClean();
    if (e->mConnArray != nullptr)
        e->mConnArray->mReset(slot);
}

// Retries only a requested link with mReConnect set; accepted links and the rest are closed and
// cleaned at once.
void ipcConnAuthFailed(IpcConn* conn) {
    IpcEntity* e = conn->mEntity;
    const bool retry = conn->mClass() == IpcConnClass_Client && conn->mReConnect && e != nullptr;
    if (!retry) {
        ipcConnMakeClosed(conn, IpcConnState_AUTH_FAIL, uFalse);
        return;
    }
    // A link this entity asked for is asked for again: the peer may come
    // back with the right key or state.
    IpcTConnRetryInfo info;
    // Both the host texts and the TCP pointer are taken before the close, which sets uc.mTCP to
    // null. Read later, the names would be empty and the retry would have no remote host.
    fillRetryInfo(conn, &info);
    BkCTCPConn* tcp = conn->uc.mTCP;
    ipcConnMakeClosed(conn, IpcConnState_AUTH_FAIL, uTrue);
    // Disconnected after the record let go of it, so the resulting end event no longer matches
    // uc.mTCP and does not close the record again.
    if (tcp != nullptr && e->mCTCPEntity != nullptr)
        bkCTCPRequestDisConn(e->mCTCPEntity, tcp);
    ipcConnRetry(conn, &info);
}

// Handles start, listen, connect and overflow inside the switch and return from there; a state not
// named there falls out of it and is treated as the end of the connection. The entity comes from
// the service's user pointer and the record from the connection's, which may be null.
void ipcConnCTCPHandleEvent(BkCTCPEntity* entity, BkCTCPConn* tconn, BkCTCPState state) {
    if (entity == nullptr || tconn == nullptr) {
        IPCLOG(LOG_MIN, "Invalid NULL for ipcConnTCPHandleEvent()");
        return;
    }
    xc8 st[32];
    IPCLOG(LOG_INFO, "<ipcConnTCPHandleEvent> tcp(%s) state(%s)",
           bkCTCPConnPrintInfo(tconn, nullptr, 0), bkCTCPState2Str(state, st));
    void* ep = nullptr;
    bkCTCPGetUserPtr(entity, &ep);
    IpcEntity* e = static_cast<IpcEntity*>(ep);
    void* up = nullptr;
    bkCTCPConnGetUserPtr(tconn, &up);
    IpcConn* conn = static_cast<IpcConn*>(up);
    const IpcConnState ist = ipcUtilBkCTCPSt2IpcSt(state);
    if (e == nullptr)
        return;

    switch (state) {
    case bkCTCPStateINIT:
        return;
    case bkCTCPStateLISTEN:
        if (conn == nullptr)
            return;
        conn->mSetState(IpcConnState_LISTEN);
        conn->uc.mTCP = tconn;
        if (e->mEventHandlerFn != nullptr)
            e->mEventHandlerFn(e, conn, IpcConnState_LISTEN);
        return;
    case bkCTCPStateCONNECTED:
        // An accepted connection has no record yet: sSetGCliConn provides one, and without it the
        // socket is closed, as nothing would own it.
        if (tconn->mChoice == bkCTCPChoiceGClient) {
            if (IpcConn::sSetGCliConn(e, tconn) == nullptr) {
                IPCLOG(LOG_MIN, "<ipcConnTCPHandleEvent> IpcConn::sSetGCliConn(%s) Fail",
                       bkCTCPConnPrintInfo(tconn, nullptr, 0));
                bkCTCPRequestDisConn(entity, tconn);
            }
            return;
        }
        if (tconn->mChoice == bkCTCPChoiceClient) {
            if (conn == nullptr)
                return;
            conn->mEntity = e;
            if (tconn->mConnType == bkCTCPConnTypeTCP)
                conn->uc.mTCP = tconn;
            // The record enters AUTH_ING before the handshake message goes out. It is not
            // CONNECTED yet, so a link lost at this point is not counted down below.
            conn->mSetState(IpcConnState_AUTH_ING);
            // The link is up, so a retry still pending would request a second connection for the
            // same record and overwrite uc.mTCP.
            if (conn->mRetryTmID != 0) {
                if (bkTTmCancel(conn->mRetryTmID) != bkRtn_SUCCESS) {
                    IPCLOG(LOG_MIN, "<ipcConnTCPHandleEvent> skPTmCancel(%d) Fail",
                           (int)conn->mRetryTmID);
                    return;
                }
                conn->mRetryTmID = 0;
            }
            if (conn->mSendAuth()) {
                IPCLOG(LOG_DEB0, "<ipcConnTCPHandleEvent> ipcConn->mSendAuth() OK. conn(%s)",
                       conn->mPrintInfo());
            } else {
                IPCLOG(LOG_MIN, "<ipcConnTCPHandleEvent> conn->mSendAuth() Fail. conn(%s)",
                       conn->mPrintInfo());
                ipcConnMakeClosed(conn, IpcConnState_ABORT, uFalse);
            }
            return;
        }
        IPCLOG(LOG_MIN,
               "<ipcConnTCPHandleEvent> Invalid tcp_conn choice(%d) for skTCPStateCONNECTED",
               (int)tconn->mChoice);
        return;
    case bkCTCPStateOVERFLOW:
        // Overflow is only passed on; the record keeps its state and the connection stays.
        if (conn != nullptr && e->mEventHandlerFn != nullptr)
            e->mEventHandlerFn(e, conn, IpcConnState_OVERFLOW);
        return;
    default:
        break;
    }

    // The connection ends.
    if (conn == nullptr || conn->mEntity == nullptr)
        return;
    if (conn->uc.mTCP != tconn) {
        // A connection this record no longer holds (replaced or dropped).
        return;
    }
    // Kept because the state is changed for the send below and put back after it. The count check
    // further down also needs the state from before the end.
    const EnumIpcConnState old = conn->mState();
    // Without the IPCSM link the close is not reported: the link's next
    // handshake registers every relay link as it stands then.
    if (e->mChoice == IpcEntityChoice_App && conn->mWith() == IpcConnWith_IPCRDM &&
        e->mSmConn != nullptr && e->mSmConn->mState() == IpcConnState_CONNECTED) {
        // The record carries the ending state only while the message to IPCSM is built and sent.
        conn->mSetState(ist);
        if (!ipcInternalSendIpcInternalReqRdmChn(e, conn))
            IPCLOG(LOG_MIN, "<ipcConnUnTCPHandleEvent> ipcInternalSendIpcInternalReqRdmChn() Fail");
        conn->mSetState(old);
    }
    // Only a link that passed its handshake was counted up.
    if (old == IpcConnState_CONNECTED)
        e->mCheckEntityState(conn, -1);
    // Decided before the close, which may clean the record and with it the class and flags read
    // here.
    const bool retain = tconn->mConnType == bkCTCPConnTypeTCP && conn->mReConnect &&
                        conn->mClass() == IpcConnClass_Client;
    IpcTConnRetryInfo info;
    // Saved before ipcConnMakeClosed, which drops the TCP pointer the host names are read through.
    if (retain)
        fillRetryInfo(conn, &info);
    // Copied for the log line at the end, so that tconn need not be read there after the close.
    const int fd = tconn->mFd;
    ipcConnMakeClosed(conn, ist, retain ? uTrue : uFalse);
    if (retain && tconn->mChoice == bkCTCPChoiceClient) {
        ipcConnRetry(conn, &info);
    } else {
        IPCAPPLOG(LOG_CRIT,
                  "<ipcConnTCPHandleEvent> bkCTCPChoiceServer so Do not try reconnection fd(%d) "
                  "istate(%s)",
                  fd, ipcUtilConnState2Str(ist));
    }
}

// Logs the low 32 bits of the pointer and does nothing else; the record is neither read nor
// changed.
void ipcConnMcHandleRead(IpcConn* conn) {
    IPCAPPLOG(LOG_CRIT, "<ipcConnMcHandleRead> conn(0x%08x) @FFS", (unsigned)(uintptr_t)conn);
}

// Passes loop connection events to the entity's handler without changing the record's state. A
// record whose mEntity is already null gets no events.
void ipcLoopHandleEvt(BkLoopConn* loop, BkLoopConnState state) {
    void* up = nullptr;
    bkLoopConnGetUserPtr(loop, &up);
    IpcConn* conn = static_cast<IpcConn*>(up);
    if (conn == nullptr || conn->mEntity == nullptr)
        return;
    IpcEntity* e = conn->mEntity;
    switch (state) {
    case bkLoopConnState_CONNECTED:
        if (e->mEventHandlerFn != nullptr)
            e->mEventHandlerFn(e, conn, IpcConnState_CONNECTED);
        break;
    case bkLoopConnState_OVERFLOW:
        if (e->mEventHandlerFn != nullptr)
            e->mEventHandlerFn(e, conn, IpcConnState_OVERFLOW);
        break;
    case bkLoopConnState_ABORT:
        // mLoopConn is cleared after the report, so a second abort ends here without being
        // reported again.
        if (e->mLoopConn == nullptr)
            return;
        if (e->mEventHandlerFn != nullptr)
            e->mEventHandlerFn(e, conn, IpcConnState_ABORT);
        e->mLoopConn = nullptr;
        // The loop service frees the connection after this call.
        conn->uc.mLoop = nullptr;
        break;
    default:
        break;
    }
}

namespace {

// The address and IP mode to use for a host text: the configured IPC address
// of a configured host, else the text itself with the mode saved at request.
const xc8* resolveHost(const xc8* name, xc8* buf, size_t bufLen, BkIPvMode saved, BkIPvMode* mode) {
    *mode = saved;
    if (name == nullptr || name[0] == 0)
        return nullptr;
    xHostID hid = 0;
    // The lookup works on a copy, so a failed HostID2IpcAddr cannot disturb the saved mode already
    // given out.
    BkIPvMode m = saved;
    if (scfgIsOpen() && scfgGetHostID(name, &hid) == scfgRtnSucc &&
        ipcUtilConfig()->HostID2IpcAddr(hid, &m, buf, (xi32)bufLen)) {
        *mode = m;
        return buf;
    }
    return name;
}

// Makes one attempt and, if the request fails, arms the next timer. With a peer that stays
// unreachable at 0 ms, failed requests follow at about 5000, 10000 and 15000 ms.
Boolean ipcConnSkPTmTRetryHandleFn(BkTTm* ttm) {
    IpcConn* conn = static_cast<IpcConn*>(ttm->mUserPtr);
    IpcTConnRetryInfo* info = static_cast<IpcTConnRetryInfo*>(ttm->mArg);
    if (conn == nullptr || info == nullptr)
        return uFalse;
    // A cleaned record has no entity, so a timer that outlived the clean changes nothing.
    if (conn->mEntity == nullptr) {
        IPCLOG(LOG_WARN, "<ipcConnSkPTmTRetryHandleFn> ipc_conn has already cleared. remote[%s/%d]",
               info->mRemoteHostName, (int)info->mPort);
        return uFalse;
    }
    // The timer fires once and is now spent; its id must not be cancelled later by a connect or a
    // clean.
    conn->mRetryTmID = 0;
    if (!ipcConnRequestNow(conn, info)) {
        // A copy, because ipcConnArmRetry writes the new timer id into the info it is given, and
        // info here belongs to the timer that is firing.
        IpcTConnRetryInfo next = *info;
        ipcConnArmRetry(conn, &next);
    }
    return uTrue;
}

} // namespace

// Returns uTrue when no further retry is wanted, which covers an accepted request as well as a
// missing remote host. Acceptance does not mean connected: that arrives later as an event.
Boolean ipcConnRequestNow(IpcConn* conn, IpcTConnRetryInfo* info) {
    IpcEntity* e = conn->mEntity;
    if (e == nullptr)
        return uFalse;
    BkCTCPReqConnOpt opt;
    bkCTCPReqConnOptSetDefault(&opt);
    opt.mRetryNum = info->mRTNum;
    opt.mRetryTout = info->mRTout;
    // remote and local may point into these buffers, so they have to live until the request is
    // made.
    xc8 rbuf[65] = {0}, lbuf[65] = {0};
    BkIPvMode rmode, lmode;
    const xc8* remote =
        resolveHost(info->mRemoteHostName, rbuf, sizeof rbuf, info->mIpMode, &rmode);
    const xc8* local = resolveHost(info->mLocalHostName, lbuf, sizeof lbuf, info->mIpMode, &lmode);
    (void)lmode;
    if (remote == nullptr) {
        IPCAPPLOG(LOG_MIN, "<ipcConnSkPTmTRetryHandleFn> no remote host for port(%d)",
                  (int)info->mPort);
        return uTrue; // nothing to retry with
    }
    BkCTCPConn* tcp = nullptr;
    // conn goes along as the user pointer that ipcConnCTCPHandleEvent reads back from the
    // connection. Success with a null connection counts as a failure.
    if (bkCTCPRequestConnection(e->mCTCPEntity, rmode, const_cast<xc8*>(remote), info->mPort,
                                const_cast<xc8*>(local), 0, conn, &opt, &tcp) == bkRtn_SUCCESS &&
        tcp != nullptr) {
        // End events are accepted only from the connection stored here, so each new request has to
        // replace the old pointer.
        conn->uc.mTCP = tcp;
        IPCLOG(
            LOG_DEB0,
            "<ipcConnSkPTmTRetryHandleFn> conn->u.mTCP = "
            "entity->mTCPEntity->mRequestConnection(r[%s],port[%d],l[%s], rtNum[%d]) OK. tmID(%d)",
            remote, (int)info->mPort, local != nullptr ? local : "", (int)info->mRTNum,
            (int)info->mTmID);
        return uTrue;
    }
    IPCLOG(LOG_MIN,
           "<ipcConnSkPTmTRetryHandleFn> conn->u.mTCP = "
           "entity->mTCPEntity->mRequestConnection(r[%s],port[%d],l[%s]) Fail",
           remote, (int)info->mPort, local != nullptr ? local : "");
    return uFalse;
}
