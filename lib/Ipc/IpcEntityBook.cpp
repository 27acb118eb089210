// The entity's books on its connections: readiness and its announcement,
// filing of authenticated connections, look-ups, the statistics tick, sends
// on a named or the loop connection, and the check of an accepted peer's
// claimed address.
#include "IpcCfg.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include <cstdio>
#include <cstring>
#include <new>

// Readiness is driven by connection events: the counts of ready connections are adjusted first,
// the block state follows from them, and the completion callback fires when the last condition is
// met. Authenticated connections are filed by an index taken from their physical ID or by a slot
// the array picks, and mFindConn relies on the same choice of index. A send goes through the loop
// connection when it is meant for the entity itself, and otherwise needs the shared memory to be
// open and a connection given or derived from the head. Peers whose claim does not fit their
// source address are refused, while log gates kept per address hold down the repeated messages.
void IpcEntity::mSetEntityState(IpcConn* conn, xi32 offset) {
    const EnumIpcBlkState old = mMyBState;
    const EnumIpcConnWith with = conn->mWith();
    // A lost IPCSM connection drops the state to NULL whatever the entity is, but its return makes
    // only an IPCRDM entity ACTIVE.
    if (with == IpcConnWith_IPCSM) {
        if (offset <= 0)
            mMyBState = IpcBlkState_NULL;
        else if (mChoice == IpcEntityChoice_IPCRDM)
            mMyBState = IpcBlkState_ACTIVE;
    } else if (with == IpcConnWith_IPCRDM && mChoice != IpcEntityChoice_IPCRDM) {
        // Losing one IPCRDM connection is enough to suspend an ACTIVE entity, even with others
        // still up. A PARTIAL one falls back to INIT only when the count, already lowered by the
        // caller, reaches 0.
        if (offset < 0) {
            if (old == IpcBlkState_ACTIVE)
                mMyBState = IpcBlkState_SUSP;
            else if (old == IpcBlkState_PARTIAL && mRdmConnOkNum == 0)
                mMyBState = IpcBlkState_INIT;
        } else if (old == IpcBlkState_INIT || old == IpcBlkState_PARTIAL) {
            // With a maximum of 2, the first connection gives PARTIAL and the second ACTIVE. A
            // NULL state matches no branch here, so IPCRDM connections alone do not lift the
            // entity out of it.
            mMyBState = mRdmConnOkNum < mRdmConnMaxNum ? IpcBlkState_PARTIAL : IpcBlkState_ACTIVE;
        } else if (old == IpcBlkState_SUSP && mRdmConnOkNum >= mRdmConnMaxNum) {
            // SUSP is left only when the full number is back. With 3 expected and 1 lost, a later
            // return to 3 reactivates, but a return from 1 to 2 stays SUSP rather than going to
            // PARTIAL.
            mMyBState = IpcBlkState_ACTIVE;
        }
    }
    if (with == IpcConnWith_IPCSM || with == IpcConnWith_IPCRDM) {
        // The old state's text is copied so that the second ipcUtilBlkState2Str call in the same
        // log statement cannot affect it.
        xc8 o[32];
        snprintf(o, sizeof o, "%s", ipcUtilBlkState2Str(old));
        IPCLOG(LOG_DEB0,
               "<IpcEntity::mSetEntityState> ==> ost(%s) -> nst(%s) : conn(%s), offset(%d)", o,
               ipcUtilBlkState2Str(mMyBState), conn->mPrintInfo(), (int)offset);
    }
}

// Takes +1 or -1 style changes in offset. The caller must pair them: the counters are 16 bits wide
// and not clamped, so one loss too many at 0 wraps to 65535 and would look like a full set.
void IpcEntity::mCheckEntityState(IpcConn* conn, xi32 offset) {
    if (conn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCheckEntityState> Invalid NULL Input");
        return;
    }
    switch (conn->mWith()) {
    case IpcConnWith_IPCRDM:
        mRdmConnOkNum = (xui16)(mRdmConnOkNum + offset);
        break;
    case IpcConnWith_App:
        mAppDConnOkNum = (xui16)(mAppDConnOkNum + offset);
        break;
    case IpcConnWith_IPCSM:
    case IpcConnWith_NotDetermined:
        break;
    default:
        IPCAPPLOG(LOG_CRIT, "<IpcEntity::mCheckEntityState> invalid with=%d", (int)conn->mWith());
        break;
    }
    // Must come after the counters are updated, because the new state is worked out from
    // mRdmConnOkNum.
    mSetEntityState(conn, offset);
    if (!mIsAllConnOK()) {
        // Clearing the flag re-arms the notification, so the callback runs again after a loss and
        // a full recovery, not just once per process.
        mIsComplete = uFalse;
        return;
    }
    if (mIsComplete)
        return;
    // Set before the callback, so a nested call into this method from there finds the entity
    // complete and does not notify twice.
    mIsComplete = uTrue;
    if (mNotifyInitCompleteFn != nullptr) {
        IPCLOG(LOG_DEB3, "<IpcEntity::mCheckEntityState> Call mNotifyInitCompleteFn");
        mNotifyInitCompleteFn(this);
    }
}

// What counts as complete depends on the entity's own role. The App case is the strictest and
// stops at the first condition not met, so the last "OK n/5" line in the log shows how far
// start-up has come.
Boolean IpcEntity::mIsAllConnOK() {
    switch (mChoice) {
    case IpcEntityChoice_App:
        if (mRdmConnOkNum < mRdmConnMaxNum)
            return uFalse;
        IPCLOG(LOG_DEB3, "<IpcEntity::mIsAllConnOK> mRdmConnOkNum(%d) / mRdmConnMaxNum(%d) OK 1/5",
               (int)mRdmConnOkNum, (int)mRdmConnMaxNum);
        if (mAppDConnOkNum < mAppDConnMaxNum)
            return uFalse;
        IPCLOG(LOG_DEB3,
               "<IpcEntity::mIsAllConnOK> mAppDConnOkNum(%d) / mAppDConnMaxNum(%d) OK 2/5",
               (int)mAppDConnOkNum, (int)mAppDConnMaxNum);
        // Connected is not enough for an App: the registration flag of each expected IPCRDM must
        // be set too. The second bound keeps the index within IPC_MAX_RDM_CONN if the configured
        // maximum is larger.
        for (xui32 i = 0; i < mRdmConnMaxNum && i < IPC_MAX_RDM_CONN; i++)
            if (!mRegRdmInfoOK[i])
                return uFalse;
        IPCLOG(LOG_DEB3, "<IpcEntity::mIsAllConnOK> mRegRdmInfoOK 3/5");
        if (mSmConn == nullptr)
            return uFalse;
        IPCLOG(LOG_DEB3, "<IpcEntity::mIsAllConnOK> mSmConn OK 4/5");
        if (mSmConn->mState() != IpcConnState_CONNECTED)
            return uFalse;
        IPCLOG(LOG_DEB3, "<IpcEntity::mIsAllConnOK> mSmConn state is CONN OK 5/5");
        return uTrue;
    case IpcEntityChoice_IPCRDM:
        return (mSmConn != nullptr && mSmConn->mState() == IpcConnState_CONNECTED) ? uTrue : uFalse;
    case IpcEntityChoice_IPCSM:
        if (mRdmConnOkNum >= mRdmConnMaxNum) {
            IPCLOG(LOG_DEB3, "<IpcEntity::mIsAllConnOK> mRdmConnOkNum(%d) < mRdmConnMaxNum(%d) OK",
                   (int)mRdmConnOkNum, (int)mRdmConnMaxNum);
            return uTrue;
        }
        IPCLOG(LOG_INFO, "<IpcEntity::mIsAllConnOK> (%d)/(%d)", (int)mRdmConnOkNum,
               (int)mRdmConnMaxNum);
        return uFalse;
    // An unknown role is logged as critical but reported as complete, so it does not hold back the
    // notification.
    default:
        IPCAPPLOG(LOG_CRIT, "<IpcEntity::mIsAllConnOK> invalid choice=%d", (int)mChoice);
        return uTrue;
    }
}

// An IPCRDM entity tells its peers apart by host, so a connection from its own host has no useful
// place in that table and is filed among the application connections instead. Other entities index
// by instance.
Boolean IpcEntity::mSet2RdmArray(IpcConn* conn) {
    if (mChoice == IpcEntityChoice_IPCRDM && conn->mPhID.u.mHostID == mMyPhID.u.mHostID)
        return mSet2AppArray4Rdm(conn);
    const xui32 idx =
        mChoice == IpcEntityChoice_IPCRDM ? conn->mPhID.u.mHostID : conn->mPhID.u.mInstID;
    // mISet takes the address of a pointer, so a local copy of the parameter is handed over.
    IpcConn* p = conn;
    if (mRdmConnArray->mISet(&p, idx) == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSet2RdmArray> conn=mRdmConnArray->mISet(%d) Fail. err(%s)",
               (int)idx, errorData.string);
        return uFalse;
    }
    // Written only after the slot was really taken; on failure the connection keeps its earlier
    // mArrayID.
    conn->mArrayID = (xi32)idx;
    IPCLOG(LOG_DEB0, "<IpcEntity::mSet2RdmArray> mRdmConnArray->mISet(%d) OK. conn(%s) (%d)/(%d)",
           (int)idx, conn->mPrintInfo(), (int)mRdmConnArray->mHoldNum,
           (int)mRdmConnArray->mMaxEleNum);
    return uTrue;
}

Boolean IpcEntity::mSet2AppArray(IpcConn* conn) {
    return mChoice == IpcEntityChoice_IPCRDM ? mSet2AppArray4Rdm(conn) : mSet2AppArray4Etc(conn);
}

Boolean IpcEntity::mSet2AppArray4Rdm(IpcConn* conn) {
    // Block and instance together form a fixed slot: block 3, instance 5 gives 3 * 256 + 5 = 773.
    // Instances must stay below 256, or they would run into the slots of the next block.
    const xui32 idx = conn->mPhID.u.mBlkID * 256u + conn->mPhID.u.mInstID;
    IpcConn* p = conn;
    if (mAppConnArray->mISet(&p, idx) == nullptr) {
        IPCLOG(LOG_MIN,
               "<IpcEntity::mSet2AppArray4Rdm> mAppConnArray->mISet(%d) Fail. (%0x02x_%d) err(%s)",
               (int)idx, (unsigned)conn->mPhID.u.mBlkID, (int)conn->mPhID.u.mInstID,
               errorData.string);
        return uFalse;
    }
    conn->mArrayID = (xi32)idx;
    IPCLOG(LOG_DEB0,
           "<IpcEntity::mSet2AppArray4Rdm> mAppConnArray->mISet(%d) OK. (0x%02x_%d) (%d)/(%d)",
           (int)idx, (unsigned)conn->mPhID.u.mBlkID, (int)conn->mPhID.u.mInstID,
           (int)mAppConnArray->mHoldNum, (int)mAppConnArray->mMaxEleNum);
    return uTrue;
}

// Here the array chooses the slot and hands its number back through idx, so the position says
// nothing about the peer's address. Look-ups therefore have to compare physical IDs.
Boolean IpcEntity::mSet2AppArray4Etc(IpcConn* conn) {
    IpcConn* p = conn;
    xui32 idx = 0;
    if (mAppConnArray->mSet(&p, nullptr, &idx) == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSet2AppArray4Etc> mAppConnArray->mSet() Fail err(%s)",
               errorData.string);
        return uFalse;
    }
    conn->mArrayID = (xi32)idx;
    IPCLOG(
        LOG_DEB0, "<IpcEntity::mSet2AppArray4Etc> mAppConnArray->mSet(%d) OK. conn(%s) (%d)/(%d)",
        (int)idx, conn->mPrintInfo(), (int)mAppConnArray->mHoldNum, (int)mAppConnArray->mMaxEleNum);
    return uTrue;
}

// Tries the special blocks first, then the entity's own address, then the application connections.
// The result may be null, also for IPCSM while mSmConn is not set, so callers must check it.
IpcConn* IpcEntity::mFindConn(xHostID host, xBlockID block, xui32 inst) {
    if (block == mBlkIdIPCSM) {
        if (mChoice == IpcEntityChoice_IPCSM) {
            IPCLOG(LOG_MIN,
                   "<IpcEntity::mFindConn> Invalid conn find Name (IPCSM) for entity_IPCSM");
            return nullptr;
        }
        return mSmConn;
    }
    if (block == mBlkIdIPCRDM) {
        IpcConn** p = nullptr;
        // Must use the same key as mSet2RdmArray: host in an IPCRDM entity, instance elsewhere.
        const xui32 idx = mChoice == IpcEntityChoice_IPCRDM ? host : inst;
        if (mRdmConnArray->mFind(idx, &p) && p != nullptr)
            return *p;
        IPCLOG(LOG_MIN,
               "<IpcEntity::mFindConn> mRdmConnArray->mFind(%d) Fail. err(%s). for entity_IPCRDM",
               (int)idx, errorData.string);
        return nullptr;
    }
    if (host == mMyPhID.u.mHostID && block == mMyPhID.u.mBlkID && inst == mMyPhID.u.mInstID)
        return mLoopConn;
    IpcPhysicalID phid;
    phid.u.mInstID = inst;
    phid.u.mBlkID = block;
    phid.u.mHostID = host;
    phid.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    phid.u.mChoice = IpcAddrChoice_Physical;
    IpcConn* c = mFindDirectConn(ipcAddrAs<IpcAddrID>(phid));
    if (c == nullptr)
        IPCLOG(LOG_MIN, "<IpcEntity::mFindConn> mFindAppConn(%s) Fail",
               ipcUtilPhAddID2Str(phid, nullptr));
    return c;
}

// Walks the slots instead of computing an index, which works for both ways of filing application
// connections.
IpcConn* IpcEntity::mFindDirectConn(IpcAddrID addr) {
    // The mask leaves bits 24 to 27 out of the comparison: 0x12345678 and 0x1A345678 both become
    // 0x10345678 and count as the same address. Both sides must be masked alike.
    const xui32 want = addr.value & 0xF0FFFFFFu;
    for (xui32 i = 0; i < mAppConnArray->mMaxEleId && i < mAppConnArray->mMaxEleNum; i++) {
        IpcConn** p = nullptr;
        if (mAppConnArray->mArray[i] == nullptr || !mAppConnArray->mArray[i]->mIsUsed)
            continue;
        p = &mAppConnArray->mArray[i]->mObj;
        if (*p != nullptr && ((*p)->mPhID.value & 0xF0FFFFFFu) == want)
            return *p;
    }
    IPCLOG(LOG_MIN, "<IpcEntity::mFindDirectConn> conn find fail. mAppConnArray (%d)/(%d) addr[%s]",
           (int)mAppConnArray->mHoldNum, (int)mAppConnArray->mMaxEleId,
           ipcUtilAddrID2Str(addr, nullptr));
    return nullptr;
}

Boolean IpcEntity::mStatisticsReportCb(BkTTm*) {
    IPCLOG(LOG_DEB0, "mStaticsReportCb:");
    if (mSmConn != nullptr) {
        IPCLOG(LOG_INFO, "mStaticsReportCb: mSmConn");
        mSmConn->mSwitchStat();
    }
    if (mLoopConn != nullptr) {
        IPCLOG(LOG_INFO, "mStaticsReportCb: mLoopConn");
        mLoopConn->mSwitchStat();
    }
    IpcConnPtrArray* arrs[2] = {mRdmConnArray, mAppConnArray};
    const char* texts[2] = {"mStaticsReportCb: mRdmConnArray", "mStaticsReportCb: mAppConnArray"};
    for (int a = 0; a < 2; a++) {
        if (arrs[a] == nullptr)
            continue;
        IPCLOG(LOG_INFO, "%s", texts[a]);
        for (xui32 i = 0; i < arrs[a]->mMaxEleNum; i++) {
            auto* ele = arrs[a]->mArray[i];
            if (ele == nullptr || !ele->mIsUsed || ele->mObj == nullptr)
                continue;
            // Connections of the Server class are skipped; the others in use switch their
            // statistics on this tick.
            if (ele->mObj->mClass() != IpcConnClass_Server)
                ele->mObj->mSwitchStat();
        }
    }
    return uTrue;
}

// ---------------------------------------------------------------- sending

Boolean IpcEntity::mIsForLoopBack(IpcConn* conn, IpcMsg* msg) {
    if (mLoopConn == nullptr)
        return uFalse;
    if (conn != nullptr)
        return conn == mLoopConn ? uTrue : uFalse;
    const IpcAddrID d = msg->mHead.mDestID;
    if (d.u.mChoice != IpcAddrChoice_Physical)
        return uFalse;
    const IpcPhysicalID p = ipcAddrAs<IpcPhysicalID>(d);
    return ((p.u.mHostID == mMyPhID.u.mHostID || p.u.mHostID == IPC_HOST_LOCAL) &&
            p.u.mBlkID == mMyPhID.u.mBlkID && p.u.mInstID == mMyPhID.u.mInstID)
               ? uTrue
               : uFalse;
}

// Needs a non-null mLoopConn, which mIsForLoopBack has established before mSend comes here.
xi32 IpcEntity::mSendLoop(IpcMsg* msg) {
    const xui32 len = msg->mHead.mBodyLen + IPC_MSG_HEAD_LEN;
    const BkRtn rtn = bkLoopConnSend(mLoopConn->uc.mLoop, reinterpret_cast<char*>(msg), len);
    if (rtn != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSendLoop> mLoopConn->mSend(len=%d) Fail err(%u:%s)", (int)len,
               (unsigned)rtn, bkUtilRtn2Str(rtn));
        return -1;
    }
    const xui32 ch = msg->mHead.mDestID.u.mRdmID;
    // Without a channel in the destination the result is 1, otherwise the channel itself, so
    // success is never confused with the -1 of a failure.
    return ch == IPC_RDM_NOT_SPECIFIED ? 1 : (xi32)ch;
}

// Returns -1 on failure; on success the instance of the IPCRDM used, or 0 for another kind of
// connection. Loop sends return the value of mSendLoop. The message head may be changed on the
// way.
xi32 IpcEntity::mSend(IpcMsg* msg, IpcConn* conn) {
    if (msg == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSend> Invalid NULL Input");
        return -1;
    }
    // This wider check comes first because it also covers loop sends, which skip the link limit
    // further down.
    if (msg->mHead.mBodyLen > IPC_MSG_BODY_MAX) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSend> body length(%u) too big",
               (unsigned)msg->mHead.mBodyLen);
        return -1;
    }
    // Placed ahead of the shared memory test, so an entity can send to itself before the shared
    // memory is open.
    if (mIsForLoopBack(conn, msg))
        return mSendLoop(msg);
    if (mShm == nullptr || !mShm->mAllOpenOK) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSend> shm is not ready yet");
        return -1;
    }
    if (conn == nullptr) {
        // Only an App may leave the choice of connection to the message head; other roles have to
        // name one.
        if (mChoice != IpcEntityChoice_App) {
            IPCLOG(LOG_MIN, "<IpcEntity::mSend(> app set Invlaid NULL conn for (%s)",
                   ipcUtilEntityChoice2Str(mChoice));
            return -1;
        }
        conn = IpcConn::sGetConnByMsgHead(this, &msg->mHead);
        if (conn == nullptr) {
            IPCLOG(LOG_MIN, "<IpcEntity::mSend> IpcConn::sGetConnByMsgHead() Fail. head(%s)",
                   ipcUtilMsgHead2Str(&msg->mHead));
            return -1;
        }
    }
    if (msg->mHead.mBodyLen > IPC_MSG_SEND_BODY_MAX) {
        IPCLOG(LOG_MIN,
               "<IpcEntity::mSend> body length(%u) over the link's limit(%u): refused, nothing "
               "queued. head(%s)",
               (unsigned)msg->mHead.mBodyLen, (unsigned)IPC_MSG_SEND_BODY_MAX,
               ipcUtilMsgHead2Str(&msg->mHead));
        return -1;
    }
    // The source is stamped with the low four bits of the IPCRDM's instance, so instance 18 is
    // written as 2, while the return value below still gives 18.
    if (conn->mWith() == IpcConnWith_IPCRDM)
        msg->mHead.mSrcID.u.mRdmID = conn->mPhID.u.mInstID & 0xF;
    const xui32 len = msg->mHead.mBodyLen + IPC_MSG_HEAD_LEN;
    if (!conn->mSend(reinterpret_cast<xc8*>(msg), len)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mSend> conn->mSend(%d) Fail. conn(%s)", (int)len,
               conn->mPrintInfo());
        return -1;
    }
    return conn->mWith() == IpcConnWith_IPCRDM ? (xi32)conn->mPhID.u.mInstID : 0;
}

// ---------------------------------------------------------------- peer claim

namespace {

// The numeric text of an address text in mode, or "" when it cannot be had.
void numericAddr(BkIPvMode mode, const xc8* text, xc8* out, xui32 outLen) {
    // Emptied first, so each early return leaves a valid empty string that the caller can test.
    out[0] = 0;
    BkAddr a;
    memset(static_cast<void*>(&a), 0, sizeof a);
    if (text == nullptr || text[0] == 0 ||
        bkUtilSetAddrFromHostName(mode, text, &a, 0) != bkRtn_SUCCESS)
        return;
    a.mGetAddrStr(out, outLen);
}

bool isLoopbackText(const xc8* t) {
    return strncmp(t, "127.", 4) == 0 || strcmp(t, "::1") == 0 ||
           strncmp(t, "::ffff:127.", 11) == 0;
}

} // namespace

// Compares the address the TCP connection really comes from with the one configured for the
// claimed host. The verdict does not depend on mPassRefusal, which only decides whether the
// refusal is logged now.
Boolean IpcEntity::mCheckPeerClaim(IpcConn* conn, IpcPhysicalID claim) {
    if (!mPeerAddrCheck)
        return uTrue;
    BkCTCPConnInfo info;
    // Stays empty when the connection has no TCP handle or its data cannot be had; the claim then
    // matches nothing and is refused while the check is on.
    xc8 peer[BK_UTIL_SOCKADDR_STR_LEN] = {0};
    if (conn->uc.mTCP != nullptr && bkCTCPConnGetInfo(conn->uc.mTCP, &info) == bkRtn_SUCCESS)
        info.mPeerAddr.mBkAddr.mGetAddrStr(peer, sizeof peer);
    xc8 addr[IPC_ADDR_STR_LEN];
    const bool ownHost = claim.u.mHostID == mMyPhID.u.mHostID;
    BkIPvMode mode = mIpMode;
    xc8 text[65] = {0};
    if (ownHost) {
        // Copies 65 bytes whatever the text's length, so mMyIpcAddr must be at least that large.
        memcpy(text, mMyIpcAddr, sizeof text);
    } else if (!ipcUtilConfig()->HostID2IpcAddr((xHostID)claim.u.mHostID, &mode, text, 64)) {
        if (mPassRefusal(conn, peer, claim))
            IPCLOG(LOG_MIN,
                   "<IpcConn::mCheckAuthReq> peer claims unknown host (%s) from address(%s), "
                   "refused",
                   ipcUtilPhAddID2Str(claim, addr), peer);
        return uFalse;
    }
    xc8 want[BK_UTIL_SOCKADDR_STR_LEN];
    numericAddr(mode, text, want, sizeof want);
    // A process of this host may come from loopback as well.
    if ((ownHost && isLoopbackText(peer)) || (want[0] != 0 && strcmp(want, peer) == 0))
        return uTrue;
    if (mPassRefusal(conn, peer, claim))
        IPCLOG(LOG_MIN,
               "<IpcConn::mCheckAuthReq> peer claims host (%s) from address(%s), not from its "
               "configured IPC address(%s): refused (%s 0 turns the address check off for hosts "
               "with several addresses)",
               ipcUtilPhAddID2Str(claim, addr), peer, want[0] != 0 ? want : text,
               IPC_PEER_ADDR_CHECK_PARAM);
    return uFalse;
}

namespace {

// Called by the entry's gate with the entry itself as arg, so it reports the address and claim
// stored most recently, along with the number of tries left out.
void countRefusals(void* arg, const BkLogGateCount& c) {
    const IpcRefusedPeer* p = static_cast<const IpcRefusedPeer*>(arg);
    xc8 addr[IPC_ADDR_STR_LEN];
    IPCLOG(LOG_MIN,
           "<IpcConn::mCheckAuthReq> peer from address(%s) refused again: %u tries in the last "
           "%lld ms [last claim (%s)]",
           p->mAddr, c.mLeftOut, (long long)c.mSpanMs, ipcUtilPhAddID2Str(p->mClaim, addr));
}

void countOthers(void* arg, const BkLogGateCount& c) {
    const IpcRefusedPeer* p = static_cast<const IpcRefusedPeer*>(arg);
    xc8 addr[IPC_ADDR_STR_LEN];
    IPCLOG(LOG_MIN,
           "<IpcConn::mCheckAuthReq> peers from addresses beyond the %d followed refused again: "
           "%u tries in the last %lld ms [last from address(%s), last claim (%s)]",
           IPC_PEER_REFUSED_MAX, c.mLeftOut, (long long)c.mSpanMs, p->mAddr,
           ipcUtilPhAddID2Str(p->mClaim, addr));
}

} // namespace

IpcRefusedPeer::IpcRefusedPeer() : IpcRefusedPeer(countRefusals) {}

// The gate keeps this as its callback argument, so an entry must stay at its address for as long
// as the gate may report.
IpcRefusedPeer::IpcRefusedPeer(BkLogGateCountFn fn)
    : mAddr{0}, mClaim{}, mSeq(0), mGate(fn, this, nullptr, IPC_PEER_REFUSED_MSEC) {}

IpcRefusedPeers::IpcRefusedPeers() : mOthers(countOthers) {}

// Returns uTrue when the caller should log this refusal, uFalse when the gate holds it back to be
// counted.
Boolean IpcEntity::mPassRefusal(IpcConn* conn, const xc8* peer, IpcPhysicalID claim) {
    // An empty mAddr marks a free entry, so an unknown address needs a text of its own; otherwise
    // it would match the first free one.
    const xc8* key = peer[0] != 0 ? peer : "?";
    if (mRefused == nullptr)
        mRefused = new (std::nothrow) IpcRefusedPeers();
    // Without memory for the table, each refusal is logged rather than lost.
    if (mRefused == nullptr)
        return uTrue;
    // The peer's place; else a free one or the one whose burst ended
    // longest ago; else the gate the addresses not followed share.
    IpcRefusedPeer* p = nullptr;
    IpcRefusedPeer* spare = nullptr;
    for (IpcRefusedPeer& r : mRefused->mPeer) {
        if (strcmp(r.mAddr, key) == 0) {
            p = &r;
            break;
        }
        const bool idle = r.mAddr[0] == 0 || r.mGate.mCounting() != uTrue;
        // Free entries carry mSeq 0 and used ones at least 1, so a free entry wins. Among idle
        // ones with 7 and 9, the 7 is reused. Entries still counting are not taken, which keeps
        // their pending counts.
        if (idle && (spare == nullptr || r.mSeq < spare->mSeq))
            spare = &r;
    }
    if (p == nullptr && spare != nullptr) {
        p = spare;
        // Its burst is over: no count is pending.
        p->mGate.mReset();
    }
    if (p == nullptr)
        p = &mRefused->mOthers;
    // For the shared entry this changes whenever another address arrives, so its report names just
    // the last one.
    if (strcmp(p->mAddr, key) != 0)
        snprintf(p->mAddr, sizeof p->mAddr, "%s", key);
    // Claim, address and sequence are stored before mPass, so a report made from this entry
    // describes the latest refusal.
    p->mClaim = claim;
    p->mSeq = ++mRefused->mSeq;
    p->mGate.mSetWorld(mWorld);
    if (p->mGate.mPass() == uTrue)
        return uTrue;
    // Marks the connection as one whose refusal went into a count instead of getting a log line.
    conn->mRefusalCounted = uTrue;
    return uFalse;
}
