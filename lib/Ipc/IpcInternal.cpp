// Internal control messages: the entity's own handling before any handler
// row, the relay-channel registration with IPCSM and its resend, set-log,
// host-state notices and their registration, the remote relay controls and
// the statistics timer's entry.
#include "IpcInternal.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcMsg.h"
#include "IpcUtil.h"

#include "ULog.h"

#include <cstring>

namespace {

// Where the senders build their message (head and body).
xc8 sbuff[IPC_INTERNAL_SBUFF_LEN];
// The last set-log text, bounded and terminated.
xc8 sSetLogText[IPC_SET_LOG_TEXT_MAX + 1];

xc8 kResRdmChnName[] = "IpcInternalResRdmChn";
// The row with the null name ends the table: ipcInternalAddInternalAppMsgHandler walks until it
// meets one, so new rows go above it.
IpcMsgHandler g_AppInternalMsgTable[] = {
    {kResRdmChnName, IPC_MSG_ID_RES_RDM_CHN, ipcInternalHandleIpcInternalResRdmChn, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

IpcMsg* sbuffMsg() {
    return reinterpret_cast<IpcMsg*>(sbuff);
}

// Clears the whole shared buffer before filling the head, so a body, or a part of one, that a
// sender does not write goes out as zeros. It also wipes the message built before it, so call it
// first, copy the body in behind the head, and send before another sender runs.
void buildHead(IpcMsgID id, IpcPhysicalID src, IpcPhysicalID dest, xui32 bodyLen) {
    memset(sbuff, 0, sizeof sbuff);
    IpcMsgHead* h = reinterpret_cast<IpcMsgHead*>(sbuff);
    h->mMsgID = id;
    h->mSrcID.value = src.value;
    h->mDestID.value = dest.value;
    h->mBodyLen = bodyLen;
}

bool smConnected(IpcEntity* e) {
    return e->mSmConn != nullptr && e->mSmConn->mState() == IpcConnState_CONNECTED;
}

// Files a registration's resend timer as its channel's newest. A channel
// whose IPC_RDM_REG_PENDING_MAX registrations all wait for an answer gives
// up its oldest, so a manager that never answers costs bounded timers.
void keepRegTimer(IpcEntity* e, xui32 ch, xui32 id) {
    // A channel's row stays packed, oldest id first, with 0 for a free slot. The search for a free
    // slot, the choice of the oldest and takeRegTimer's shift all rest on that.
    xui32* t = e->mRdmRegTmrID[ch];
    int n = 0;
    while (n < IPC_RDM_REG_PENDING_MAX && t[n] != 0)
        n++;
    if (n == IPC_RDM_REG_PENDING_MAX) {
        // Logged once per channel: the flag stays up until an answer to one of the channel's
        // registrations clears it, so a manager that stays silent does not fill the log.
        if (!e->mRdmRegDropped[ch])
            IPCLOG(LOG_MIN,
                   "<ipcInternalSendIpcInternalReqRdmChn> rch(%d): %d registrations unanswered, "
                   "the oldest (tmr %u) is no longer sent",
                   (int)ch, IPC_RDM_REG_PENDING_MAX, (unsigned)t[0]);
        e->mRdmRegDropped[ch] = uTrue;
        // The oldest timer is cancelled while its id is still in the row; the shift then frees the
        // last slot. Were the limit 3, a row of 5, 6, 7 given id 8 would become 6, 7, 8.
        bkTTmCancel(t[0]);
        memmove(t, t + 1, (IPC_RDM_REG_PENDING_MAX - 1) * sizeof *t);
        n = IPC_RDM_REG_PENDING_MAX - 1;
    }
    t[n] = id;
}

// Takes a pending registration's timer off its channel: the channel, or -1
// when no registration waits on that id.
int takeRegTimer(IpcEntity* e, xui32 id) {
    // Id 0 is refused at once, because it marks free slots: an answer carrying 0 would otherwise
    // match the first channel with room and be taken as its answer.
    for (int ch = 0; id != 0 && ch < IPC_MAX_RDM_CONN; ch++) {
        xui32* t = e->mRdmRegTmrID[ch];
        for (int i = 0; i < IPC_RDM_REG_PENDING_MAX; i++)
            if (t[i] == id) {
                // Closes the gap and puts 0 in the last slot, so the row stays packed and in order
                // of age. Taking 6 out of 5, 6, 7 leaves 5, 7, 0.
                memmove(t + i, t + i + 1, (IPC_RDM_REG_PENDING_MAX - 1 - i) * sizeof *t);
                t[IPC_RDM_REG_PENDING_MAX - 1] = 0;
                return ch;
            }
    }
    return -1;
}

// Called through the mForeign gate with the count of lines it left out and the span they cover.
// The details of the last answer come from the gates object, which the handler fills before it
// asks the gate.
void countForeign(void* arg, const BkLogGateCount& c) {
    const IpcRegAnswerGates* g = static_cast<const IpcRegAnswerGates*>(arg);
    IPCLOG(
        LOG_MIN,
        "<ipcInternalHandleIpcInternalResRdmChn> answers not on the IPCSM link dropped again: %u "
        "in the last %lld ms [last conn(%s) rmd_ch(%d) tmr(%d)]",
        c.mLeftOut, (long long)c.mSpanMs, g->mLastFrom, (int)g->mLastCh, (int)g->mLastTmr);
}

void countOtherCh(void* arg, const BkLogGateCount& c) {
    const IpcRegAnswerGates* g = static_cast<const IpcRegAnswerGates*>(arg);
    IPCLOG(LOG_MIN,
           "<ipcInternalHandleIpcInternalResRdmChn> answers naming another channel than their "
           "timer's again: %u in the last %lld ms [last rmd_ch(%d) tmr(%d) of rch(%d)]",
           c.mLeftOut, (long long)c.mSpanMs, (int)g->mLastCh, (int)g->mLastTmr, (int)g->mLastRegCh);
}

void countNoTimer(void* arg, const BkLogGateCount& c) {
    const IpcRegAnswerGates* g = static_cast<const IpcRegAnswerGates*>(arg);
    IPCLOG(LOG_MIN,
           "<ipcInternalHandleIpcInternalResRdmChn> skPTmCancel Fail again: %u answers naming no "
           "pending registration in the last %lld ms [last tmr(%d)]",
           c.mLeftOut, (long long)c.mSpanMs, (int)g->mLastTmr);
}

// The entity's gates, made at the first dropped answer; nullptr when they
// cannot be made (every line is then written).
IpcRegAnswerGates* regAnswerGates(IpcEntity* e) {
    // A failed allocation is not remembered: the next dropped answer tries again, and until one
    // succeeds the callers take nullptr as leave to log.
    if (e->mRegAnswerGates == nullptr)
        e->mRegAnswerGates = new (std::nothrow) IpcRegAnswerGates(e->mWorld);
    return e->mRegAnswerGates;
}

// The state a resent registration of channel ch reports: the channel's
// link as it is now, so that a copy built before an IPCSM link drop does
// not undo the registration the new link's handshake sent. A link that is
// not up keeps the close state the copy reported; a copy that said
// "connected" reports the link's state now (CLOSE once its record went).
EnumIpcConnState currentRegState(IpcEntity* e, xui32 ch, EnumIpcConnState sent) {
    IpcConn* c = nullptr;
    IpcConn** slot = nullptr;
    IpcConnPtrArray* a = e->mRdmConnArray;
    // The slot is looked up only for a channel number inside the array. A number out of range, a
    // slot not found or an empty slot leaves c null, which the lines below treat as a link that is
    // gone.
    if (a != nullptr && ch < a->mMaxEleNum && a->mFind(ch, &slot) && slot != nullptr)
        c = *slot;
    // A live link wins over whatever the copy said: a registration built with the close state is
    // resent as connected once its channel is up.
    if (c != nullptr && c->mState() == IpcConnState_CONNECTED)
        return IpcConnState_CONNECTED;
    if (sent != IpcConnState_CONNECTED)
        return sent;
    return c != nullptr ? c->mState() : IpcConnState_CLOSE;
}

// The -13 branch: 0 (not consumed) for an empty body.
xui32 setLog(IpcEntity* entity, IpcConn* conn, IpcMsg* msg) {
    // An empty body is the one case that sends no answer. For any other body the result goes both
    // into the answer and back to the caller, and it is 0 when the text was not applied.
    const xui32 bodyLen = msg->mHead.mBodyLen;
    if (bodyLen == 0) {
        IPCAPPLOG(LOG_CRIT, "ipcInternalSetLog: invalid bodylen=%d", (int)bodyLen);
        return 0;
    }
    // The body is the peer's: only a text that ends inside it, within the
    // logging service's limit, is applied; any other is answered with 0.
    const xc8* text = nullptr;
    xui32 result = 0;
    if (!ipcInternalGetSetLogText(msg->mBody, bodyLen, &text)) {
        IPCLOG(LOG_MIN,
               "<ipcInternalSetLog> text without its end within %d bytes, not applied. bodylen=%d",
               IPC_SET_LOG_TEXT_MAX + 1, (int)bodyLen);
    } else {
        // The check above found the terminator within IPC_SET_LOG_TEXT_MAX + 1 bytes, which is the
        // size of this buffer, so the copy cannot cut the text. The copy also outlives the
        // message, for ipcInternalLastSetLogText.
        snprintf(sSetLogText, sizeof sSetLogText, "%s", text);
        result = (xui32)uLogSet(sSetLogText, nullptr);
    }
    // The log setting has been dealt with by now, so failing to allocate the answer costs only the
    // answer; the caller still gets the result.
    IpcMsg* ans = new (std::nothrow) IpcMsg;
    if (ans == nullptr)
        return result;
    // The answer starts as a copy of the request's head, so fields not overwritten below keep the
    // request's values. The request's source becomes the destination, and this entity becomes the
    // source.
    ans->mHead = msg->mHead;
    ans->mHead.mMsgID = IPC_MSG_ID_RES_SET_LOG;
    ans->mHead.mSrcID.value = entity->mMyPhID.value;
    ans->mHead.mDestID = msg->mHead.mSrcID;
    ans->mHead.mBodyLen = sizeof(IpcInternalResSetLogType);
    IpcInternalResSetLogType r;
    r.mResult = result;
    memcpy(ans->mBody, &r, sizeof r);
    if (entity->mSend(ans, conn) < 0) {
        xc8 head[IPC_HEAD_STR_LEN];
        snprintf(head, sizeof head, "%s", ipcUtilMsgHead2Str(&msg->mHead));
        IPCLOG(LOG_MIN, "<ipcInternalSetLog> ipcAppSend (%s) Fail, Err(%u:%s)", head,
               (unsigned)ipcRtn_BADVAL, ipcRtn2Str(ipcRtn_BADVAL));
    }
    // The answer still belongs to this function after mSend, whether the send worked or not, and
    // is released on both paths.
    delete ans;
    return result;
}

} // namespace

// Each gate is given this object's address, and the count functions cast it back to read the
// last-answer fields. The object must therefore stay where it was built for as long as its gates
// can report.
IpcRegAnswerGates::IpcRegAnswerGates(BkWorld* world)
    : mLastTmr(0), mLastCh(0), mLastRegCh(0), mLastFrom{0},
      mForeign(countForeign, this, world, IPC_REG_ANSWER_GATE_MSEC),
      mOtherCh(countOtherCh, this, world, IPC_REG_ANSWER_GATE_MSEC),
      mNoTimer(countNoTimer, this, world, IPC_REG_ANSWER_GATE_MSEC) {}

// Gives the static buffer itself, not a copy: the next applied text overwrites what the caller
// holds. It is an empty string until a text has been applied, and a refused text leaves the
// earlier one in place.
const xc8* ipcInternalLastSetLogText() {
    return sSetLogText;
}

// A result of 0 can mean a null argument, an empty body, a text that was refused, or 0 from
// uLogSet itself. A caller that needs to tell these apart has to look at the message, as
// ipcInternalMsgHandle does with the body length.
xui32 ipcInternalSetLog(IpcEntity* entity, IpcConn* conn, IpcMsg* msg) {
    if (entity == nullptr || msg == nullptr)
        return 0;
    return setLog(entity, conn, msg);
}

// uTrue means the message is consumed here; uFalse leaves it to the handler rows. The registration
// answer takes the second way: it has no case below and is served by the row in
// g_AppInternalMsgTable.
Boolean ipcInternalMsgHandle(IpcEntity* entity, IpcConn* conn, IpcMsg* msg) {
    if (entity == nullptr || msg == nullptr)
        return uFalse;
    switch (msg->mHead.mMsgID) {
    case IPC_MSG_ID_REQ_TRACE_RTE:
        return ipcInternalHandleTraceRoute(entity, conn, msg) != 0 ? uTrue : uFalse;
    case IPC_MSG_ID_REQ_SET_LOG:
        // A text that is not applied is still answered (with 0) and consumed;
        // only an empty body passes on.
        return setLog(entity, conn, msg) != 0 || msg->mHead.mBodyLen != 0 ? uTrue : uFalse;
    case IPC_MSG_ID_NTF_HOST_STATE_CHANGE: {
        // The announced length is passed on both sides, so this compares it with the size of the
        // notice's structure. A short notice is dropped yet counted as consumed, so no handler row
        // gets to see it.
        if (!ipcInternalBodyOK(&msg->mHead, msg->mHead.mBodyLen)) {
            IPCLOG(LOG_MIN, "<ipcInternalNtfHostStateChange> short body(%u) dropped",
                   (unsigned)msg->mHead.mBodyLen);
            return uTrue;
        }
        IpcInternalNtfHostStateChangeType n;
        // The body is copied into a local structure, so its fields are read from properly aligned
        // storage wherever the message's bytes lie.
        memcpy(&n, msg->mBody, sizeof n);
        if (entity->mNotifyHostStateFn != nullptr) {
            IPCLOG(LOG_INFO, "<ipcInternalNtfHostStateChange> host(%d) st(%s)", (int)n.mHostID,
                   ipcUtilHostState2Str(n.mHostState));
            entity->mNotifyHostStateFn(entity, n.mHostID, n.mHostState);
        } else {
            IPCLOG(LOG_MIN, "<ipcInternalNtfHostStateChange> host(%d) st(%s) but cbFn is NULL",
                   (int)n.mHostID, ipcUtilHostState2Str(n.mHostState));
        }
        return uTrue;
    }
    default:
        return uFalse;
    }
}

// Stops at the first row that cannot be set and returns uFalse; rows set before it are not taken
// back.
Boolean ipcInternalAddInternalAppMsgHandler(IpcEntity* entity) {
    if (entity == nullptr || entity->mMsgHandlerArray == nullptr) {
        IPCLOG(LOG_MIN, "<ipcInternalAddInteranlAppMsgHandler> Invalid NULL Input");
        return uFalse;
    }
    for (IpcMsgHandler* h = g_AppInternalMsgTable; h->mMsgName != nullptr; h++) {
        if (entity->mMsgHandlerArray->mSet(h) == nullptr) {
            IPCLOG(LOG_MIN,
                   "<ipcInternalAddInternalAppMsgHandler> entity->mMsgHandlerArray->mSet(0x%x) "
                   "name(%s) Fail. err (%s)",
                   (unsigned)h->mMsgID, h->mMsgName, errorData.string);
            return uFalse;
        }
        IPCLOG(LOG_INFO,
               "<ipcInternalAddInternalAppMsgHandler> mMsgHandlerArray->mSet(0x%x) OK, msg(%s)",
               (unsigned)h->mMsgID, h->mMsgName);
    }
    return uTrue;
}

// ---------------------------------------------------------------- -6 / -7

Boolean ipcInternalSendMyRdmChnInfo(IpcEntity* entity) {
    // Sends one registration per used channel through ipcInternalSendIpcInternalReqRdmChn. The
    // first failure ends the walk, so later channels are not tried, and a used slot without a
    // connection object counts as a failure. With no used slot it returns uTrue and sends nothing.
    if (entity == nullptr || entity->mRdmConnArray == nullptr) {
        IPCLOG(LOG_MIN, "<ipcInternalSendMyRdmChnInfo> Invalid NULL Input");
        return uFalse;
    }
    IpcConnPtrArray* arr = entity->mRdmConnArray;
    IPCLOG(LOG_DEB3, "<ipcInternalSendMyRdmChnInfo> mRdmConnArray hold(%d) maxEleId(%d)",
           (int)arr->mHoldNum, (int)arr->mMaxEleId);
    for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
        auto* ele = arr->mArray[i];
        if (ele == nullptr || !ele->mIsUsed)
            continue;
        if (ele->mObj == nullptr || !ipcInternalSendIpcInternalReqRdmChn(entity, ele->mObj)) {
            IPCLOG(
                LOG_MIN,
                "<ipcInternalSendMyRdmChnInfo> ipcInternalSendIpcInternalReqRdmChn() Fail. idx(%d)",
                (int)i);
            return uFalse;
        }
    }
    return uTrue;
}

// Needs the IPCSM link to be connected; otherwise nothing is built and no timer is set. The order
// that follows matters: build the message, set its resend timer, write the timer's id into the
// message, then send. The answer echoes that id, and the handler finds the registration by it.
Boolean ipcInternalSendIpcInternalReqRdmChn(IpcEntity* entity, IpcConn* conn) {
    if (entity == nullptr || conn == nullptr) {
        IPCLOG(LOG_MIN, "<ipcInternalSendIpcInternalReqRdmChn> Invalid NULL Input");
        return uFalse;
    }
    if (entity->mSmConn == nullptr) {
        IPCLOG(LOG_MIN, "<ipcInternalSendIpcInternalReqRdmChn> mSmConn is NULL");
        return uFalse;
    }
    if (entity->mSmConn->mState() != IpcConnState_CONNECTED) {
        IPCLOG(LOG_MIN, "<ipcInternalSendIpcInternalReqRdmChn> mSmConn is Not Active (%s)",
               ipcUtilConnState2Str(entity->mSmConn->mState()));
        return uFalse;
    }
    const xui32 ch = conn->mPhID.u.mInstID;
    buildHead(IPC_MSG_ID_REQ_RDM_CHN, entity->mMyPhID, conn->mPhID,
              sizeof(IpcInternalReqRdmChnType));
    IpcInternalReqRdmChnType body;
    // Clearing the whole structure keeps padding bytes from going out with leftover stack
    // contents.
    memset(static_cast<void*>(&body), 0, sizeof body);
    body.mAppPhID = entity->mMyPhID;
    body.mRdmChID = (xui16)ch;
    body.mState = conn->mState();
    const xui32 len = IPC_MSG_HEAD_LEN + sizeof body;
    memcpy(sbuff + IPC_MSG_HEAD_LEN, &body, sizeof body);

    // Every registration keeps its own timer until the answer that echoes
    // its id: a newer one of the channel does not end an older one.
    BkTTmInfo ti;
    ti.mTimeMsec = IPC_INTERNAL_RETRY_MSEC;
    ti.mRepeatNum = 0;
    ti.mUserPtr = entity;
    // The timer is handed the message before its id is known, so the id field is still 0 at this
    // point. The resend handler therefore fills in mTmID itself each time.
    ti.mArg = sbuff;
    ti.mArgSize = (xui16)len;
    ti.mTTmHandle = ipcInternalRetransIpcInternalReqRdmChn;
    ti.mRes = TTM_100Msec;
    xui32 id = 0;
    if (bkTTmSet(ti, &id) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "<ipcInternalSendIpcInternalReqRdmChn> skPTmSet(%d) Fail",
               IPC_INTERNAL_RETRY_MSEC);
        // Without a timer the message is still sent, once and with id 0, which takeRegTimer
        // matches to no registration.
        id = 0;
    } else if (ch < IPC_MAX_RDM_CONN) {
        keepRegTimer(entity, ch, id);
    }
    reinterpret_cast<IpcInternalReqRdmChnType*>(sbuff + IPC_MSG_HEAD_LEN)->mTmrID = id;
    // A failed send returns uFalse but leaves the timer running, so the registration is tried
    // again after IPC_INTERNAL_RETRY_MSEC.
    if (!entity->mSmConn->mSend(sbuff, len)) {
        IPCLOG(
            LOG_MIN,
            "<ipcInternalSendIpcInternalReqRdmChn> entity->mSmConn->mSend(0x%x,%d) Fail. conn(%s)",
            (unsigned)IPC_MSG_ID_REQ_RDM_CHN, (int)len, entity->mSmConn->mPrintInfo());
        return uFalse;
    }
    xc8 app[IPC_ADDR_STR_LEN];
    IPCLOG(LOG_INFO,
           "<ipcInternalSendIpcInternalReqRdmChn> entity->mSmConn->mSend(0x%x,%d) OK. app(%s) "
           "rch(%d) st(%s)",
           (unsigned)IPC_MSG_ID_REQ_RDM_CHN, (int)len, ipcUtilPhAddID2Str(entity->mMyPhID, app),
           (int)ch, ipcUtilConnState2Str(body.mState));
    return uTrue;
}

// Runs at each expiry of a registration's timer and returns uTrue on every path, which keeps the
// timer going. It is stopped elsewhere: by the answer's handler, or by keepRegTimer when the
// channel's row is full.
Boolean ipcInternalRetransIpcInternalReqRdmChn(BkTTm* ttm) {
    IpcEntity* e = static_cast<IpcEntity*>(ttm->mUserPtr);
    if (e == nullptr || ttm->mArg == nullptr ||
        ttm->mArgSize < IPC_MSG_HEAD_LEN + sizeof(IpcInternalReqRdmChnType))
        return uTrue;
    // With the IPCSM link down this round is skipped, not the registration: the timer stays, and a
    // later expiry sends once the link is connected again.
    if (!smConnected(e))
        return uTrue;
    xc8* m = static_cast<xc8*>(ttm->mArg);
    IpcInternalReqRdmChnType* body =
        reinterpret_cast<IpcInternalReqRdmChnType*>(m + IPC_MSG_HEAD_LEN);
    body->mTmrID = ttm->mTmID;
    // The state is worked out anew at every resend, since the channel may have come up or gone
    // down since the message was built.
    body->mState = currentRegState(e, body->mRdmChID, body->mState);
    const xui32 len = IPC_MSG_HEAD_LEN + sizeof(IpcInternalReqRdmChnType);
    if (e->mSmConn->mSend(m, len))
        IPCLOG(LOG_DEB0,
               "<ipcInternalRetransmitIpcInternalReqRdmChn> entity->mSmConn->mSend(0x%x,%d) OK. "
               "rdmCh(%d)",
               (unsigned)IPC_MSG_ID_REQ_RDM_CHN, (int)len, (int)body->mRdmChID);
    else
        IPCLOG(LOG_MIN,
               "<ipcInternalRetransmitIpcInternalReqRdmChn> entity->mSmConn->mSend(0x%x,%d) Fail. "
               "conn(%s)",
               (unsigned)IPC_MSG_ID_REQ_RDM_CHN, (int)len, e->mSmConn->mPrintInfo());
    return uTrue;
}

// Takes an answer through its checks in a fixed order: body size, link, pending timer, channel,
// result. Only an accepted registration reaches mRegRdmInfoOK and the completion test. A foreign
// answer returns before takeRegTimer, so it leaves the pending registration and its resend
// untouched.
void ipcInternalHandleIpcInternalResRdmChn(IpcEntity* entity, IpcConn* conn, IpcMsg* msg, void*) {
    if (entity == nullptr || conn == nullptr || msg == nullptr) {
        IPCLOG(LOG_MIN, "<ipcInternalHandleIpcInternalResRdmChn> Invalid NULL Input");
        return;
    }
    if (!ipcInternalBodyOK(&msg->mHead, msg->mHead.mBodyLen)) {
        IPCLOG(LOG_MIN, "<ipcInternalHandleIpcInternalResRdmChn> short body(%u) dropped",
               (unsigned)msg->mHead.mBodyLen);
        return;
    }
    IpcInternalResRdmChnType r;
    memcpy(&r, msg->mBody, sizeof r);
    IPCLOG(LOG_DEB0, "<ipcInternalHandleIpcInternalResRdmChn> rmd_ch(%d) tmr(%d)", (int)r.mRdmChID,
           (int)r.mTmrID);
    // Only IPCSM answers a registration: a peer on any other link must not
    // end one (nor refuse its channel).
    if (conn != entity->mSmConn) {
        IpcRegAnswerGates* g = regAnswerGates(entity);
        // The last-answer fields are set before the gate is asked, and also when it holds the line
        // back, so that its later summary names the newest dropped answer.
        if (g != nullptr) {
            g->mLastTmr = (xi32)r.mTmrID;
            g->mLastCh = (xi32)r.mRdmChID;
            snprintf(g->mLastFrom, sizeof g->mLastFrom, "%s", conn->mPrintInfo());
        }
        if (g == nullptr || g->mForeign.mPass() == uTrue)
            IPCLOG(LOG_MIN,
                   "<ipcInternalHandleIpcInternalResRdmChn> answer not on the IPCSM link dropped. "
                   "conn(%s) rmd_ch(%d) tmr(%d)",
                   conn->mPrintInfo(), (int)r.mRdmChID, (int)r.mTmrID);
        return;
    }
    // Only a pending registration's timer is cancelled: an id that names
    // none (one answered already, or any other timer of the process) changes
    // nothing.
    const int pendingCh = takeRegTimer(entity, r.mTmrID);
    if (pendingCh < 0 || bkTTmCancel(r.mTmrID) != bkRtn_SUCCESS) {
        IpcRegAnswerGates* g = regAnswerGates(entity);
        if (g != nullptr)
            g->mLastTmr = (xi32)r.mTmrID;
        if (g == nullptr || g->mNoTimer.mPass() == uTrue)
            IPCLOG(LOG_MIN, "<ipcInternalHandleIpcInternalResRdmChn> skPTmCancel(%d) Fail",
                   (int)r.mTmrID);
        return;
    }
    // The timer answers the channel it was registered for: a channel named
    // otherwise is not taken as answered.
    if (r.mRdmChID != (xui32)pendingCh) {
        IpcRegAnswerGates* g = regAnswerGates(entity);
        if (g != nullptr) {
            g->mLastTmr = (xi32)r.mTmrID;
            g->mLastCh = (xi32)r.mRdmChID;
            g->mLastRegCh = pendingCh;
        }
        if (g == nullptr || g->mOtherCh.mPass() == uTrue)
            IPCLOG(LOG_MIN,
                   "<ipcInternalHandleIpcInternalResRdmChn> rmd_ch(%d) is not the channel of "
                   "tmr(%d): taken as the answer of rch(%d)",
                   (int)r.mRdmChID, (int)r.mTmrID, pendingCh);
        r.mRdmChID = (xui16)pendingCh;
    }
    // A refusal clears the flag too: it shows that the manager answers again, so the next overflow
    // of this channel's row is worth a line.
    entity->mRdmRegDropped[pendingCh] = uFalse;
    // The timer is already cancelled by now, so a refused registration is not resent, and the
    // channel's mRegRdmInfoOK entry is left as it was.
    if (r.mIsOK == 0) {
        IPCLOG(LOG_MIN, "<ipcInternalHandleIpcInternalResRdmChn> Register RDM channel(%d) Fail",
               (int)r.mRdmChID);
        return;
    }
    IPCLOG(LOG_INFO, "<ipcInternalHandleIpcInternalResRdmChn> Register RDM channel(%d) OK",
           (int)r.mRdmChID);
    // The row search is bounded by IPC_MAX_RDM_CONN, while this entity may be set up for fewer
    // channels, so the number is checked again before it indexes mRegRdmInfoOK.
    if (r.mRdmChID >= entity->mRdmConnMaxNum) {
        IPCLOG(LOG_MIN, "<ipcInternalHandleIpcInternalResRdmChn> Invalid rdm ch_id (%d)",
               (int)r.mRdmChID);
        return;
    }
    entity->mRegRdmInfoOK[r.mRdmChID] = uTrue;
    if (entity->mIsAllConnOK()) {
        // The callback runs on the change from incomplete to complete, not at every answer. The
        // flag is raised first, so an answer handled from inside the callback would not call it
        // again.
        if (!entity->mIsComplete) {
            entity->mIsComplete = uTrue;
            if (entity->mNotifyInitCompleteFn != nullptr) {
                IPCLOG(LOG_DEB3,
                       "<ipcInternalHandleIpcInternalResRdmChn> Call mNotifyInitCompleteFn");
                entity->mNotifyInitCompleteFn(entity);
            }
        }
    } else {
        // Falling back to incomplete arms the notice again: once all connections are in order, a
        // later accepted answer calls the callback anew.
        entity->mIsComplete = uFalse;
    }
}

// ---------------------------------------------------------------- -15

Boolean ipcInternalSendCtlRegHostStatNotify(IpcEntity* entity) {
    // Sends the host-state registration now if the TCP link is connected, or sets a timer to try
    // later. uTrue thus means sent or scheduled, not that the manager has it.
    if (entity == nullptr || entity->mSmConn == nullptr || entity->mSmConn->uc.mTCP == nullptr) {
        IPCLOG(LOG_MIN, "ipcInternalSendCtlRegHostStatNotify : get SmConn Info fail");
        return uFalse;
    }
    IpcPhysicalID dest = entity->mSmConn->mPhID;
    dest.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    // No body is copied in after this: the message goes out with the zeros buildHead left there,
    // at the length of the structure.
    buildHead(_IPC_MSG_ID_CTL_HOST_STATE_NTFY_, entity->mMyPhID, dest,
              sizeof(IpcInternalCtlRegHostStateNotifyType));
    BkCTCPConnInfo info;
    if (bkCTCPConnGetInfo(entity->mSmConn->uc.mTCP, &info) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "ipcInternalSendCtlRegHostStatNotify : get SmConn Info fail");
        return uFalse;
    }
    xc8 addr[IPC_ADDR_STR_LEN];
    // The decision rests on the state the TCP connection itself reports, not on the mState() that
    // the relay registration uses.
    if (info.mState == bkCTCPStateCONNECTED) {
        if (entity->mSend(sbuffMsg(), entity->mSmConn) < 0) {
            IPCLOG(LOG_MIN,
                   "<ipcInternalSendCtlRegHostStatNotify> "
                   "ipcAppSend(_IPC_MSG_ID_CTL_HOST_STATE_NTFY_) to (%s) Fail. Err(%u:%s)",
                   ipcUtilPhAddID2Str(dest, addr), (unsigned)ipcRtn_BADVAL,
                   ipcRtn2Str(ipcRtn_BADVAL));
            return uFalse;
        }
        IPCLOG(LOG_DEB0,
               "<ipcInternalSendCtlRegHostStatNotify> ipcAppSend(_IPC_MSG_ID_CTL_HOST_STATE_NTFY_) "
               "to (%s) OK",
               ipcUtilPhAddID2Str(dest, addr));
        return uTrue;
    }
    BkTTmInfo ti;
    ti.mTimeMsec = IPC_INTERNAL_RETRY_MSEC;
    // One run per timer: if the link is still not connected then, the handler's call to this
    // function sets the next one. No message is attached, because it is built afresh at that time
    // and the shared buffer may hold another one by then.
    ti.mRepeatNum = 1;
    ti.mUserPtr = entity;
    ti.mTTmHandle = ipcInternalPtmHandlFn_SendCtlRegHostStateNtfy;
    ti.mRes = TTM_100Msec;
    xui32 id = 0;
    xc8 st[32];
    if (bkTTmSet(ti, &id) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN,
               "<ipcInternalSendCtlRegHostStatNotify> skPTmSet(%d) Fail for smConn state is (%s)",
               IPC_INTERNAL_RETRY_MSEC, bkCTCPState2Str(info.mState, st));
        return uFalse;
    }
    entity->mHostStateTmrID = id;
    IPCLOG(LOG_DEB0,
           "<ipcInternalSendCtlRegHostStatNotify> skPTmSet(%d) OK for smConn state is (%s)",
           IPC_INTERNAL_RETRY_MSEC, bkCTCPState2Str(info.mState, st));
    return uTrue;
}

Boolean ipcInternalPtmHandlFn_SendCtlRegHostStateNtfy(BkTTm* ttm) {
    IpcEntity* e = static_cast<IpcEntity*>(ttm->mUserPtr);
    // The id is cleared before the call below, which may store the id of a new timer in the same
    // field. The comparison leaves the field alone if it already names another timer.
    if (e != nullptr && e->mHostStateTmrID == ttm->mTmID)
        e->mHostStateTmrID = 0;
    if (!ipcInternalSendCtlRegHostStatNotify(e))
        IPCLOG(LOG_MIN, "<ipcInternalPtmHandlFn_SendCtlRegHostStateNtfy> "
                        "ipcInternalSendCtlRegHostStatNotify() Fail");
    return uTrue;
}

// ---------------------------------------------------------------- -8 / -9

Boolean ipcInternalSendIpcInternalCtlSetRemRdm(IpcEntity* entity, IpcConn* conn, xui8 sysID,
                                               xui8 instID) {
    // Asks the peer on conn to set the relay channel instID of host sysID. The host must be found
    // in the shared host table first; the record itself is not used, the lookup serves as a check.
    if (entity == nullptr || conn == nullptr) {
        IPCLOG(LOG_MIN, "<ipcInternalSendIpcInternalCtlSetRemRdm> Invalid NULL");
        return uFalse;
    }
    IPCLOG(LOG_DEB3, "<ipcInternalSendIpcInternalCtlSetRemRdm> begin");
    IpcHostInfo* hi = nullptr;
    if (entity->mShm == nullptr || !entity->mShm->mFindHostInfo(sysID, &hi)) {
        IPCLOG(
            LOG_MIN,
            "<ipcInternalSendIpcInternalCtlSetRemRdm> mShmHostInfoArray->mFind(%d) Fail. err(%s)",
            (int)sysID, errorData.string);
        return uFalse;
    }
    IpcPhysicalID dest = conn->mPhID;
    dest.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    buildHead(_IPC_MSG_ID_CTL_SET_REM_RDM_, entity->mMyPhID, dest,
              sizeof(IpcInternalCtlSetRemRdmType));
    // Both fields are single bytes, so the byte-order conversion in IpcMsg.cpp has nothing to do
    // for this body.
    IpcInternalCtlSetRemRdmType b = {sysID, instID};
    memcpy(sbuff + IPC_MSG_HEAD_LEN, &b, sizeof b);
    xc8 addr[IPC_ADDR_STR_LEN];
    if (entity->mSend(sbuffMsg(), conn) < 0) {
        IPCLOG(
            LOG_MIN,
            "<ipcInternalSendIpcInternalCtlSetRemRdm> ipcAppSend(_IPC_MSG_ID_CTL_SET_REM_RDM_) to "
            "(%s) Fail. Err(%u:%s)",
            ipcUtilPhAddID2Str(dest, addr), (unsigned)ipcRtn_BADVAL, ipcRtn2Str(ipcRtn_BADVAL));
        return uFalse;
    }
    IPCLOG(LOG_DEB0,
           "<ipcInternalSendIpcInternalCtlSetRemRdm> ipcAppSend(_IPC_MSG_ID_CTL_SET_REM_RDM_) to "
           "(%s) OK, sys(%d) ch(%d)",
           ipcUtilPhAddID2Str(dest, addr), (int)sysID, (int)instID);
    return uTrue;
}

// conn is the link that is told; phid names the channel the state belongs to. Its host and
// instance numbers travel as one byte each, so just their low 8 bits arrive.
Boolean ipcIpcInternalNtfRemRdmState(IpcEntity* entity, IpcConn* conn, IpcPhysicalID phid,
                                     EnumIpcConnState state) {
    if (entity == nullptr || conn == nullptr) {
        IPCLOG(LOG_MIN, "<ipcIpcInternalNtfRemRdmState> Invalid NULL Input");
        return uFalse;
    }
    IpcPhysicalID dest = conn->mPhID;
    dest.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    buildHead(_IPC_MSG_ID_NTF_REM_RDM_STATE, entity->mMyPhID, dest,
              sizeof(IpcInternalNtfRemRdmStateType));
    IpcInternalNtfRemRdmStateType b;
    memset(static_cast<void*>(&b), 0, sizeof b);
    b.mHostID = (xui8)phid.u.mHostID;
    b.mChID = (xui8)phid.u.mInstID;
    b.mConnSt = state;
    memcpy(sbuff + IPC_MSG_HEAD_LEN, &b, sizeof b);
    xc8 addr[IPC_ADDR_STR_LEN];
    if (entity->mSend(sbuffMsg(), conn) < 0) {
        IPCLOG(
            LOG_MIN,
            "<ipcIpcInternalNtfRemRdmState> ipcAppSend(_IPC_MSG_ID_NTF_REM_RDM_STATE) to (%s) Fail",
            ipcUtilPhAddID2Str(dest, addr));
        return uFalse;
    }
    IPCLOG(LOG_DEB0,
           "<ipcIpcInternalNtfRemRdmState> ipcAppSend(_IPC_MSG_ID_NTF_REM_RDM_STATE) wt_s(%d) to "
           "(%s) body: sys=%d, ch=%d, st=%sOK",
           0, ipcUtilPhAddID2Str(dest, addr), (int)b.mHostID, (int)b.mChID,
           ipcUtilConnState2Str(state));
    return uTrue;
}

// uFalse ends the timer, which is the outcome when no entity is attached. Otherwise the entity's
// own callback decides by its return value whether the timer goes on.
Boolean ipcInternalStatisticsReportCb(BkTTm* ttm) {
    IpcEntity* e = ttm != nullptr ? static_cast<IpcEntity*>(ttm->mUserPtr) : nullptr;
    if (e == nullptr) {
        IPCLOG(LOG_DEB3, "<ipcInternalStatisticsReportCb> Entity NULL, stop timer!!!");
        return uFalse;
    }
    return e->mStatisticsReportCb(ttm);
}
