// The route trace (-10): every entity on the route writes a record, moves
// the trace to its next destination or turns it back to the requester, and
// reports progress (-11) when asked. A trace whose counts or body length do
// not fit its record is dropped with a log line: nothing is read or written
// outside its lists.
#include "IpcEntity.h"
#include "IpcInternal.h"
#include "IpcLog.h"
#include "IpcMsg.h"
#include "IpcRoute.h"
#include "IpcUtil.h"

#include <cstring>
#include <new>

// Carries a trace request one hop further. ipcInternalHandleTraceRoute works on a local copy of
// the request and a copied head, in which getNextDest picks the next address. On uTrue the copy
// goes out through ipcInternalSendTraceMsg, followed by a progress message if the request wants
// one; on uFalse the trace ends here and the record is written into the received body. If the
// forward fails, the same copy goes to the body's mSrcID with the failure code and the final
// positions.
Boolean IpcInternalReqTraceRteType::getNextDest(IpcMsgHead* newHead, IpcEntity* entity, xi32) {
    // An IPCRDM entity that is not the source only relays: destination and mCurDest stay as they
    // came, so the trace goes on to the address already in the head.
    if (entity->mChoice == IpcEntityChoice_IPCRDM && entity->mMyPhID.value != newHead->mSrcID.value)
        return uTrue;
    // A negative code marks a trace that has already failed on its way, so it is not sent further.
    if (mFinalSendResultCode < 0)
        return uFalse;
    // The list holds 16 destinations whatever mMaxDest claims.
    if ((xui32)mCurDest + 1 < (xui32)mMaxDest && (xui32)mCurDest + 1 < IPC_TRACE_MAX_DEST) {
        IPCLOG(LOG_DEB0, "<getNextDest> forward to next dest");
        ++mCurDest;
        newHead->mDestID = mDestList[mCurDest].mBlockID;
        return uTrue;
    }
    // With mMaxDest 3, mCurDest runs 0, 1, 2 through the list. At 2 the sum is 3, so the trace
    // turns back and mCurDest becomes 3; at the next entity neither test holds and uFalse ends it.
    if ((xui32)mMaxDest == (xui32)mCurDest + 1) {
        IPCLOG(LOG_DEB0, "<getNextDest> back to requester");
        ++mCurDest;
        // The old source must be read before the next line replaces it, or the answer would be
        // addressed to this entity.
        newHead->mDestID = newHead->mSrcID;
        newHead->mSrcID = ipcAddrAs<IpcAddrID>(entity->mMyPhID);
        return uTrue;
    }
    return uFalse;
}

// Returns the rdm number that the last ipcSend wrote back, or a negative value on failure. An
// IPCRDM entity sends once on each connection found for the head, and a failed send there is
// logged without ending the loop.
xi32 ipcInternalSendTraceMsg(IpcEntity* entity, IpcMsg* msg, xi32 rdmId) {
    if (entity->mChoice != IpcEntityChoice_IPCRDM) {
        int rdm = -1;
        if (ipcSend(msg, &rdm, nullptr, entity) != ipcRtn_SUCCESS) {
            IPCLOG(LOG_MIN, "<ipcInternalSendTraceMsg> ipcAppSend (%s) Fail, err[%u:%s]",
                   ipcUtilMsgHead2Str(&msg->mHead), (unsigned)ipcRtn_BADVAL,
                   ipcRtn2Str(ipcRtn_BADVAL));
            return -1;
        }
        return rdm;
    }
    IpcConn* conns[IPC_CTRL_CONN_MAX];
    xui16 n = 0;
    if (!entity->mCtrlGetConn4Msg(&msg->mHead, conns, &n, IpcConnWith_App) || n == 0) {
        IPCLOG(LOG_MIN, "ipcrdmConnGetConn4Msg(%s) Fail", ipcUtilMsgHead2Str(&msg->mHead));
        return -1;
    }
    xi32 last = rdmId < 0 ? IPC_RDM_NOT_SPECIFIED : rdmId;
    for (xui16 k = 0; k < n; ++k) {
        // Each round stamps the rdm left by the round before; the mask keeps it within the four
        // bits of the address field.
        msg->mHead.mDestID.u.mRdmID = (xui32)last & 0xF;
        int rdm = -1;
        if (ipcSend(msg, &rdm, conns[k], entity) != ipcRtn_SUCCESS)
            IPCLOG(LOG_MIN, "<ipcInternalSendTraceMsg> ipcAppSend (%s) Fail, err[%u:%s]",
                   ipcUtilMsgHead2Str(&msg->mHead), (unsigned)ipcRtn_BADVAL,
                   ipcRtn2Str(ipcRtn_BADVAL));
        last = rdm;
    }
    return last;
}

xi32 ipcInternalSendProgressMsg(IpcEntity* entity, IpcMsg* msg,
                                IpcInternalReqTraceHistoryType* curHist, xi32 resultCode) {
    IpcMsg* p = new (std::nothrow) IpcMsg;
    if (p == nullptr)
        return -1;
    p->mHead = msg->mHead;
    p->mHead.mMsgID = IPC_MSG_ID_REQ_TRACE_RTE_RESULT;
    p->mHead.mSrcID = ipcAddrAs<IpcAddrID>(entity->mMyPhID);
    p->mHead.mDestID = msg->mHead.mSrcID;
    p->mHead.mBodyLen = sizeof(IpcInternalReqTraceRteResultType);
    IpcInternalReqTraceRteResultType r;
    // Cleared first so that padding and unset fields do not carry stack contents into the message.
    memset(static_cast<void*>(&r), 0, sizeof r);
    r.mRecord = *curHist;
    r.mSendResultCode = resultCode;
    memcpy(p->mBody, &r, sizeof r);
    const xi32 ret = ipcInternalSendTraceMsg(entity, p, -1);
    delete p;
    return ret;
}

// Returns 0 when the message is left to the caller, and 1 when it was forwarded or dropped here.
xi32 ipcInternalHandleTraceRoute(IpcEntity* entity, IpcConn*, IpcMsg* msg) {
    const xui32 bodyLen = sizeof(IpcInternalReqTraceRteType);
    if (msg->mHead.mBodyLen < bodyLen) {
        IPCLOG(LOG_MIN, "<ipcInternalHandleTraceRoute> short body(%u) dropped",
               (unsigned)msg->mHead.mBodyLen);
        return 1;
    }
    IpcInternalReqTraceRteType rcv;
    memcpy(static_cast<void*>(&rcv), msg->mBody, bodyLen);
    if (!ipcInternalTraceCountsOK(&rcv)) {
        IPCLOG(LOG_MIN,
               "<ipcInternalHandleTraceRoute> counts beyond the lists: maxDest(%u) curDest(%u) "
               "nextHist(%u), dropped",
               (unsigned)rcv.mMaxDest, (unsigned)rcv.mCurDest, (unsigned)rcv.mNextHistory);
        return 1;
    }
    IpcInternalReqTraceHistoryType cur;
    memset(static_cast<void*>(&cur), 0, sizeof cur);
    cur.setHistory(ipcAddrAs<IpcAddrID>(entity->mMyPhID), msg->mHead.mDestID);

    IpcMsg* nm = new (std::nothrow) IpcMsg;
    if (nm == nullptr)
        return 1;
    nm->mHead = msg->mHead;
    IpcInternalReqTraceRteType* nt = &rcv; // worked on as the new message's body
    if (!nt->getNextDest(&nm->mHead, entity, -1)) {
        IPCLOG(LOG_DEB0, "<ipcInternalHandleTraceRoute> user callback");
        IpcInternalReqTraceRteType back;
        memcpy(static_cast<void*>(&back), msg->mBody, bodyLen);
        if (back.addHistory(&cur))
            memcpy(msg->mBody, &back, bodyLen);
        else
            IPCLOG(LOG_MIN, "<ipcInternalHandleTraceRoute> history full(%u), own record left out",
                   (unsigned)back.mNextHistory);
        delete nm;
        return 0;
    }
    if (!nt->addHistory(&cur)) {
        IPCLOG(LOG_MIN, "<ipcInternalHandleTraceRoute> history full(%u), trace dropped",
               (unsigned)nt->mNextHistory);
        delete nm;
        return 1;
    }
    // Copied after addHistory, so that the outgoing body includes this entity's record.
    memcpy(nm->mBody, nt, bodyLen);
    const xi32 ret = ipcInternalSendTraceMsg(entity, nm, -1);
    if (ret >= 0) {
        if (nt->mNeedProgressReport) {
            IPCLOG(LOG_DEB0, "<ipcInternalHandleTraceRoute> send Progress Message");
            IPCLOG(LOG_DEB0, "send Progress Message");
            // Takes msg and not nm, because a turn back has already replaced the source in nm's
            // head, and the progress message is addressed to that source.
            ipcInternalSendProgressMsg(entity, msg, &cur, ret);
        }
    } else {
        IPCLOG(LOG_DEB0, "<ipcInternalHandleTraceRoute> Fail Dest ret=%d finalHist=%d", (int)ret,
               (int)nt->mNextHistory - 1);
        nt->mFinalSendResultCode = ret;
        nt->mFinalHistory = (xui8)(nt->mNextHistory - 1);
        nt->mFinalDest = nt->mCurDest;
        memcpy(nm->mBody, nt, bodyLen);
        // The address comes from the body, since after a turn back the source in nm's head is this
        // entity itself.
        nm->mHead.mDestID = nt->mSrcID;
        if (ipcInternalSendTraceMsg(entity, nm, -1) < 0)
            IPCLOG(LOG_MIN, "<ipcInternalHandleTraceRoute> Trace Fail Message FAIL");
    }
    delete nm;
    return 1;
}
