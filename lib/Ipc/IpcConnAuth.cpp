// The handshake that proves every new TCP link: the requesting side sends
// -2 with the access value, the accepting side checks it and answers -3.
#include "IpcConn.h"
#include "IpcConnPriv.h"
#include "IpcEntity.h"
#include "IpcInternal.h"
#include "IpcLog.h"
#include "IpcMsg.h"
#include "IpcUtil.h"

#include <cstring>

namespace {
// The request is built here; nothing else writes it, so its unfilled words
// stay 0.
xc8 gBuff[10240];

// Both lengths serve twice: as the exact size sent and as the least size accepted from the peer. A
// longer message passes, and its extra bytes are not looked at.
const xui32 kReqLen = IPC_MSG_HEAD_LEN + sizeof(IpcInternalReqAuthType);
const xui32 kResLen = IPC_MSG_HEAD_LEN + sizeof(IpcInternalResAuthType);
} // namespace

// Builds and sends the request but leaves the state alone. The caller must have the record in
// AUTH_ING before the answer arrives, since mHandleRead drops messages in INIT and does not run
// the handshake in CONNECTED. gBuff is shared by all records, so two calls must not overlap.
Boolean IpcConn::mSendAuth() {
    if (mEntity == nullptr)
        return uFalse;
    IpcMsgHead* head = reinterpret_cast<IpcMsgHead*>(gBuff);
    IpcInternalReqAuthType* body =
        reinterpret_cast<IpcInternalReqAuthType*>(gBuff + IPC_MSG_HEAD_LEN);
    memset(gBuff, 0, kReqLen);
    head->mMsgID = IPC_MSG_ID_REQ_AUTH;
    head->mSrcID.value = mEntity->mMyPhID.value;
    IpcPhysicalID dest = mPhID;
    // The relay number is neutralised before the access value is computed. mCheckAuthRes repeats
    // this step when it computes the value again, so the two places must change together.
    dest.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    head->mDestID.value = dest.value;
    head->mBodyLen = sizeof(IpcInternalReqAuthType);
    body->mPort = mEntity->mMyPort;
    // Both head addresses have to be filled in by now: the receiver computes the value from the
    // head it gets and the port in the body, and one differing input makes its comparison fail.
    body->mAccessID = mEntity->mAccessValue(head->mSrcID.value, head->mDestID.value, body->mPort);
    // The receiver takes the sender's address from the head: mPhID carries
    // the nonce that the answer's proof is computed over.
    mAuthNonce = ipcAccessNonce();
    body->mPhID.value = mAuthNonce;
    // A size of 0 asks for no change, because the receiver resizes its queue for nonzero values
    // only.
    body->mOutBuffSize = mEntity->mOutBuffSize;
    if (!mSend(gBuff, kReqLen)) {
        IPCLOG(LOG_MIN, "<IpcConn::mSendAuth> fail");
        return uFalse;
    }
    return uTrue;
}

// The class tells which side this is: a GClient record was accepted and expects the request, a
// Client record sent the request and expects the answer.
Boolean IpcConn::mCheckAuth(xc8* buff, xui32 buffLen) {
    if (buff == nullptr) {
        IPCLOG(LOG_MIN, "Invalid NULL for IpcConn::mCheckAuth()");
        return uFalse;
    }
    if (mClass() == IpcConnClass_GClient)
        return mCheckAuthReq(buff, buffLen);
    if (mClass() == IpcConnClass_Client)
        return mCheckAuthRes(buff, buffLen);
    IPCLOG(LOG_MIN, "<IpcConn::mCheckAuth> Invalid conn class(%s)", ipcUtilConnClass2Str(mClass()));
    return uFalse;
}

// The checks run from cheap to costly, and the record takes the peer's address and kind only after
// length, message ID, access value and claim have passed. A request refused by one of these gets
// no answer message from here.
Boolean IpcConn::mCheckAuthReq(xc8* buff, xui32 buffLen) {
    if (buffLen < kReqLen) {
        IPCLOG(LOG_MIN, "Too small read Len for IpcConn::mCheckAuthReq(%d/%d)", (int)buffLen,
               (int)kReqLen);
        return uFalse;
    }
    IpcMsgHead* head = reinterpret_cast<IpcMsgHead*>(buff);
    if (head->mMsgID != IPC_MSG_ID_REQ_AUTH) {
        IPCLOG(LOG_MIN, "Invalid MsgID for IpcConn::mCheckAuthReq (0x%x)/(0x%x)",
               (unsigned)head->mMsgID, 0xfffffffeu);
        return uFalse;
    }
    IpcInternalReqAuthType req;
    // Copied out because the body inside the read buffer need not be aligned for the struct.
    memcpy(&req, buff + IPC_MSG_HEAD_LEN, sizeof req);
    IpcEntity* e = mEntity;
    // The value is computed from the source, destination and port of the message itself, the same
    // three inputs mSendAuth used, so a request with one of them altered does not match.
    if (req.mAccessID != e->mAccessValue(head->mSrcID.value, head->mDestID.value, req.mPort)) {
        IPCLOG(LOG_MIN, "<IpcConn::mCheckAuthReq> access check fail. conn(%s)", mPrintInfo());
        return uFalse;
    }
    IpcPhysicalID src = ipcAddrAs<IpcPhysicalID>(head->mSrcID);
    // A peer counts as an application unless its block equals one of the two configured for relays
    // and managers.
    EnumIpcConnWith with = IpcConnWith_App;
    if (src.u.mBlkID == e->mBlkIdIPCRDM)
        with = IpcConnWith_IPCRDM;
    else if (src.u.mBlkID == e->mBlkIdIPCSM)
        with = IpcConnWith_IPCSM;
    if (e->mChoice == IpcEntityChoice_App) {
        // Managers and relays never connect to an application: a peer that
        // claims their blocks is not one of them.
        if (with != IpcConnWith_App) {
            xc8 addr[IPC_ADDR_STR_LEN];
            IPCLOG(LOG_MIN,
                   "<IpcConn::mCheckAuthReq> peer claims the %s block (%s), refused. conn(%s)",
                   ipcUtilConnWith2Str(with), ipcUtilPhAddID2Str(src, addr), mPrintInfo());
            return uFalse;
        }
        if (!e->mCheckPeerClaim(this, src))
            return uFalse;
    }
    // From here on the descriptions in the log show the peer's address, and
    // ipcConnSet2EntityConnArray can choose a table by the kind set below.
    mPhID = src;
    mPrimitive.u.mWith = with;
    // Only a relay follows the peer's wish, and only for relays and applications. The call is not
    // forced, so a peer asking for less than the present size does not shrink the queue.
    if (e->mChoice == IpcEntityChoice_IPCRDM && req.mOutBuffSize != 0 &&
        (with == IpcConnWith_IPCRDM || with == IpcConnWith_App)) {
        if (!mResizeOutBuff(req.mOutBuffSize, uFalse)) {
            IPCLOG(LOG_MIN, "<IpcConn::mCheckAuthReq> mResizeOutBuff(%d) Fail",
                   (int)req.mOutBuffSize);
            return uFalse;
        }
        IPCLOG(LOG_DEB3, "%s > RqAuth->mOutBuffSize (%d)", "mCheckAuthReq", (int)req.mOutBuffSize);
    }
    Boolean isOK = uTrue;
    // The order of the tests matters: the hook is called last, so it runs only in a manager, for
    // an application, and when one is installed.
    if (e->mChoice == IpcEntityChoice_IPCSM && with == IpcConnWith_App &&
        e->mNotifyBlkInfoFromAppFn != nullptr && !e->mNotifyBlkInfoFromAppFn(e, src, req.mPort)) {
        IPCLOG(LOG_MIN, "<IpcConn::mCheckAuthReq> mNotifyBlkInfoFromAppFn() Fail. conn(%s)",
               mPrintInfo());
        // The answer still goes out, with mIsOK 0, and mCheckAuthRes on the other side then ends
        // in failure instead of waiting for a reply.
        isOK = uFalse;
    }
    xc8 ans[kResLen];
    memset(ans, 0, sizeof ans);
    IpcMsgHead* ah = reinterpret_cast<IpcMsgHead*>(ans);
    *ah = *head;
    // The request's head was copied whole, so the fields not overwritten here go back as they
    // came.
    ah->mMsgID = IPC_MSG_ID_RES_AUTH;
    // The addresses of the request, turned round as received.
    ah->mSrcID = head->mDestID;
    ah->mDestID = head->mSrcID;
    ah->mBodyLen = sizeof(IpcInternalResAuthType);
    IpcInternalResAuthType res;
    memset(&res, 0, sizeof res);
    res.mIsOK = isOK;
    // The proof that this side holds the key too (IpcAccess.h), only for a
    // request addressed to this entity: a request meant for another one,
    // relayed here by a listener on that one's port, must not get back a
    // proof that the listener could pass on as its own.
    IpcPhysicalID to = ipcAddrAs<IpcPhysicalID>(head->mDestID);
    // The relay number is left out of the comparison because mSendAuth always sets it to
    // IPC_RDM_NOT_SPECIFIED. If the addresses differ, mDummy keeps the 0 from the memset.
    if (isOK && to.u.mHostID == e->mMyPhID.u.mHostID && to.u.mBlkID == e->mMyPhID.u.mBlkID &&
        to.u.mInstID == e->mMyPhID.u.mInstID)
        res.mDummy = e->mAnswerProofOf(req.mAccessID, req.mPhID.value);
    // The size is returned as asked, so both ends can grow alike: a request for 65536 makes a
    // relay grow its queue to at least that, and the requester does the same on reading it back.
    res.mOutBuffSize = req.mOutBuffSize;
    memcpy(ans + IPC_MSG_HEAD_LEN, &res, sizeof res);
    if (!mSend(ans, kResLen)) {
        IPCLOG(LOG_MIN, "mSend(0x%x, %d) Fail. conn(%s)", 0xfffffffdu, (int)kResLen, mPrintInfo());
        return uFalse;
    }
    IPCLOG(LOG_DEB0, "send back IpcInternalResAuth, conn(%s) isOK(%d)", mPrintInfo(), (int)isOK);
    return uTrue;
}

// Checks the answer on the requesting side. The mIsOK flag comes first, since a refusal carries no
// proof that could be compared.
Boolean IpcConn::mCheckAuthRes(xc8* buff, xui32 buffLen) {
    if (buffLen < kResLen) {
        IPCLOG(LOG_MIN, "Too small read Len for IpcConn::mCheckAuthRes(%d/%d)", (int)buffLen,
               (int)kResLen);
        return uFalse;
    }
    IpcMsgHead* head = reinterpret_cast<IpcMsgHead*>(buff);
    if (head->mMsgID != IPC_MSG_ID_RES_AUTH) {
        IPCLOG(LOG_MIN, "Invalid MsgID for IpcConn::mCheckAuthRes (0x%x)/(0x%x)",
               (unsigned)head->mMsgID, 0xfffffffdu);
        return uFalse;
    }
    IpcInternalResAuthType res;
    memcpy(&res, buff + IPC_MSG_HEAD_LEN, sizeof res);
    if (res.mIsOK == 0) {
        IPCLOG(LOG_MIN, "<IpcConn::mCheckAuthRes> Authentication Fail. conn(%s)", mPrintInfo());
        return uFalse;
    }
    IpcEntity* e = mEntity;
    if (e->mAnswerProof) {
        // The request went out with this record's nonce and the access value
        // of its own head.
        IpcPhysicalID dest = mPhID;
        dest.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
        // Nothing of the request is kept but the nonce, so the access value is computed again. The
        // entity's own address and port must not change between request and answer, or a proper
        // answer would be refused.
        const xui32 access = e->mAccessValue(e->mMyPhID.value, dest.value, e->mMyPort);
        // The proof is bound to the nonce of the latest request on this record; after a second
        // mSendAuth the answer to the first no longer matches.
        if (res.mDummy != e->mAnswerProofOf(access, mAuthNonce)) {
            IPCLOG(LOG_MIN,
                   "<IpcConn::mCheckAuthRes> answer without the proof of the access key, refused. "
                   "conn(%s)",
                   mPrintInfo());
            return uFalse;
        }
    }
    // The size is the one this side asked for, echoed by the peer. It is applied to links towards
    // a relay, again without shrinking a larger queue.
    if (res.mOutBuffSize != 0 && mWith() == IpcConnWith_IPCRDM &&
        (e->mChoice == IpcEntityChoice_IPCRDM || e->mChoice == IpcEntityChoice_App)) {
        if (!mResizeOutBuff(res.mOutBuffSize, uFalse)) {
            IPCLOG(LOG_MIN, "<IpcConn::mCheckAuthRes> mResizeOutBuff(%d) Fail",
                   (int)res.mOutBuffSize);
            return uFalse;
        }
    }
    return uTrue;
}

// Enters a proven link where the entity looks for it. A record that already has an index of 0 or
// more is not entered twice, while the manager has a single pointer, which a later link replaces.
static Boolean ipcConnSet2EntityConnArray(IpcConn* conn) {
    IpcEntity* e = conn->mEntity;
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "<ipcConnSet2EntityConnArray> Invalid NULL input");
        return uFalse;
    }
    switch (conn->mWith()) {
    case IpcConnWith_IPCRDM:
        return conn->mArrayID >= 0 ? uTrue : e->mSet2RdmArray(conn);
    case IpcConnWith_App:
        return conn->mArrayID >= 0 ? uTrue : e->mSet2AppArray(conn);
    case IpcConnWith_IPCSM:
        e->mSmConn = conn;
        return uTrue;
    default:
        IPCLOG(LOG_MIN, "<ipcConnSet2EntityConnArray> Invalid conn with(%s)",
               ipcUtilConnWith2Str(conn->mWith()));
        return uFalse;
    }
}

// Runs the check that fits the side, then takes the link out of the waiting list, marks it
// connected, enters it with the entity, tells the event handler and, in an application, registers
// relay channels. Each step relies on the ones before it.
Boolean IpcConn::mHandleAuthIngConn(xc8* buff, xui32 buffLen) {
    const bool accepted = mClass() == IpcConnClass_GClient;
    Boolean ok;
    if (buff == nullptr) {
        IPCLOG(LOG_MIN, "Invalid NULL for IpcConn::mCheckAuth()");
        ok = uFalse;
    } else if (accepted) {
        ok = mCheckAuthReq(buff, buffLen);
        if (!ok && !mRefusalCounted)
            IPCLOG(LOG_MIN, "ipcConn->mCheckAuthReq() Fail. conn(%s)", mPrintInfo());
    } else if (mClass() == IpcConnClass_Client) {
        ok = mCheckAuthRes(buff, buffLen);
        if (!ok)
            IPCLOG(LOG_MIN, "ipcConn->mCheckAuthRes() Fail. conn(%s)", mPrintInfo());
    } else {
        IPCLOG(LOG_MIN, "<IpcConn::mCheckAuth> Invalid conn class(%s)",
               ipcUtilConnClass2Str(mClass()));
        ok = uFalse;
    }
    // Done for success and failure alike, and before the failure is handled, so the wait timer
    // cannot fire for a handshake that has already been decided.
    if (accepted && mEntity != nullptr)
        mEntity->mForgetAuthPending(this);
    if (!ok) {
        if (!mRefusalCounted)
            IPCLOG(LOG_MIN, "mCheckAuth() Fail. conn(%s)", mPrintInfo());
        ipcConnAuthFailed(this);
        return uFalse;
    }
    IPCLOG(LOG_INFO, "mCheckAuth() OK conn(%s)", mPrintInfo());
    // Set before the table entry, the event handler and the registration, so code they reach sees
    // a connected link. The registration test below reads the same state from the manager's link.
    mSetState(IpcConnState_CONNECTED);
    IpcEntity* e = mEntity;
    if (!ipcConnSet2EntityConnArray(this)) {
        IPCLOG(LOG_MIN, "<IpcConn::mHandleAuthIngConn> ipcConnSet2EntityConnArray() Fail. conn(%s)",
               mPrintInfo());
        return uFalse;
    }
    // The entity pointer needs no test of its own here, because ipcConnSet2EntityConnArray has
    // already failed on null.
    e->mCheckEntityState(this, 1);
    if (e->mEventHandlerFn != nullptr)
        e->mEventHandlerFn(e, this, IpcConnState_CONNECTED);
    if (e->mChoice == IpcEntityChoice_App) {
        if (mWith() == IpcConnWith_IPCRDM) {
            // Before the IPCSM link is up there is no one to register with:
            // its handshake registers every relay link as it stands then.
            if (e->mSmConn == nullptr || e->mSmConn->mState() != IpcConnState_CONNECTED) {
                IPCLOG(LOG_DEB0,
                       "<IpcConn::mHandleAuthIngConn> relay channel(%d) registered once the IPCSM "
                       "link is up. conn(%s)",
                       (int)mGetRdmInst(), mPrintInfo());
            } else if (!ipcInternalSendIpcInternalReqRdmChn(e, this)) {
                IPCLOG(LOG_MIN,
                       "<IpcConn::mHandleAuthIngConn> ipcUtilSendIpcInternalReqRdmChn() Fail. "
                       "conn(%s)",
                       mPrintInfo());
                return uFalse;
            }
        } else if (mWith() == IpcConnWith_IPCSM) {
            // This catches up on relay links that came first. With relay 1 up, then the manager,
            // then relay 2, relay 1 is registered by this call and relay 2 by the branch above.
            if (!ipcInternalSendMyRdmChnInfo(e)) {
                IPCLOG(LOG_MIN, "<IpcConn::mHandleAuthIngConn> ipcInternalSendMyRdmChnInfo() Fail");
                return uFalse;
            }
            // Host state messages are asked for only when the application has installed a handler
            // to receive them.
            if (e->mNotifyHostStateFn != nullptr && !ipcInternalSendCtlRegHostStatNotify(e)) {
                IPCLOG(LOG_MIN,
                       "<IpcConn::mHandleAuthIngConn> ipcInternalSendCtlRegHostStatNotify() Fail");
                return uFalse;
            }
        }
    }
    return uTrue;
}

// ---------------------------------------------------------------- waiting

namespace {

// The argument of a wait timer: the record and its place in the list, so a
// record that completed, or a slot taken by a later link, is never closed.
struct AuthWaitArg {
    IpcConn* mConn;
    xui32 mSeq;
};

// Closes the link if it is still waiting when its time is up. If no entry fits, the handshake was
// decided or the slot reused, and nothing happens.
Boolean ipcConnAuthWaitExpired(BkTTm* ttm) {
    IpcEntity* e = ttm != nullptr ? static_cast<IpcEntity*>(ttm->mUserPtr) : nullptr;
    if (e == nullptr || ttm->mArg == nullptr || ttm->mArgSize < sizeof(AuthWaitArg))
        return uFalse;
    AuthWaitArg w;
    memcpy(&w, ttm->mArg, sizeof w);
    for (IpcAuthPending& p : e->mAuthPending) {
        // Both parts must agree: a timer set for a record with number 7 passes over the same
        // record once it waits again under number 9.
        if (p.mConn != w.mConn || p.mSeq != w.mSeq)
            continue;
        // Cleared first, so that mForgetAuthPending, reached through the close below, does not
        // cancel the very timer that is running.
        if (w.mConn->mAuthTmID == ttm->mTmID)
            w.mConn->mAuthTmID = 0;
        e->mCloseAuthPending(&p, "no handshake in time");
        // The close has changed the list this loop walks, so the loop must not go on.
        break;
    }
    return uFalse;
}

} // namespace

// Puts an accepted link on the waiting list and starts its timer. When the list is full, the
// callback closes the oldest entry to make room.
Boolean IpcEntity::mAddAuthPending(IpcConn* conn) {
    IpcAuthPending* slot = mAuthPending.mTakeIn(conn, [this](IpcAuthPending* oldest) {
        mCloseAuthPending(oldest, "too many waiting for their handshake");
    });
    if (slot == nullptr)
        return uTrue; // waiting already: counted once
    // A nonzero number marks the record as waiting, and mForgetAuthPending does nothing when it
    // finds 0.
    conn->mAuthSeq = slot->mSeq;
    AuthWaitArg w = {conn, slot->mSeq};
    BkTTmInfo ti;
    ti.mTimeMsec = IPC_AUTH_WAIT_MSEC;
    // One run is enough, as the link is either closed by it or no longer waiting.
    ti.mRepeatNum = 1;
    ti.mUserPtr = this;
    ti.mArg = &w;
    ti.mArgSize = sizeof w;
    ti.mTTmHandle = ipcConnAuthWaitExpired;
    ti.mRes = TTM_100Msec;
    xui32 id = 0;
    if (bkTTmSet(ti, &id) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "<IpcEntity::mAddAuthPending> skPTmSet(%d) Fail. conn(%s)",
               IPC_AUTH_WAIT_MSEC, conn->mPrintInfo());
        // Without a timer the entry would have no time limit, so it is taken back and the record
        // no longer counts as waiting. The connection itself is not closed here.
        slot->mConn = nullptr;
        conn->mAuthSeq = 0;
        return uFalse;
    }
    conn->mAuthTmID = id;
    return uTrue;
}

// May be called more than once for a record: the first call clears mAuthSeq, and later ones return
// at once. It drops the list entry and the timer but leaves the connection open.
void IpcEntity::mForgetAuthPending(IpcConn* conn) {
    if (conn == nullptr || conn->mAuthSeq == 0)
        return;
    mAuthPending.mForget(conn);
    conn->mAuthSeq = 0;
    if (conn->mAuthTmID != 0)
        bkTTmCancel(conn->mAuthTmID);
    conn->mAuthTmID = 0;
}

void IpcEntity::mCloseAuthPending(IpcAuthPending* p, const xc8* why) {
    IpcConn* c = p->mConn;
    if (c == nullptr)
        return;
    IPCLOG(LOG_WARN, "<IpcEntity> accepted conn closed before its handshake: %s. conn(%s)", why,
           c->mPrintInfo());
    // Must come before mConnClean, because it reads the record's sequence number and timer ID to
    // undo the wait.
    mForgetAuthPending(c);
    // An accepted record in its handshake is ended without report, as a
    // failed request check ends it.
    // Closed hard: a soft close would keep the slot while a silent peer
    // never answers it.
    BkCTCPConn* tcp = c->uc.mTCP;
    if (tcp != nullptr) {
        // Cut off before the cleaning, so that ipcConnCTCPHandleRead finds no record for data that
        // still comes in.
        bkCTCPConnSetUserPtr(tcp, nullptr);
        tcp->mIsSoftClose = uFalse;
    }
    // Read ahead of mConnClean, so the index does not depend on what the cleaning leaves in the
    // record.
    const xui32 slot = c->mConnArrayID;
    c->mConnClean();
    // Gives the slot back last, once the connection is done with; sSetGCliConn can then use it for
    // another link.
    if (mConnArray != nullptr)
        mConnArray->mReset(slot);
}

xui32 IpcEntity::mAuthPendingNum() const {
    return mAuthPending.mNum();
}
