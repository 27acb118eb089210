// The user port of the hub (the worker has none): opening and closing it,
// registration of DOZOR, application and error-handler processes, the
// watchdog, the dispatch of user messages (sHandleUserRead: to the control
// handlers, to hRegDereg or to a spoke), sending to one user and the relay
// to spokes.
#include "BkTTm.h"
#include "DhEntity.h"
#include "HaApi.h"
#include "ScfgQuery.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"
#include "SldTrace.h"

#include <cstring>
#include <unistd.h>

namespace {

// Offset of the SIP text in an OutSIPMsg body.
constexpr xui32 kOutSipTextOff = offsetof(SldOutSIPMsg, mSIPMsg);

} // namespace

// A user pointer left on a connection that its user no longer owns names
// nobody.
SldUserInfo* SldComm::sUserOf(BkCTCPConn* conn) {
    // The entry and the connection must point at each other: the user pointer can stay set after a
    // registration has ended, so a non-null pointer alone proves nothing. Callers treat null as
    // "not registered", whether the lookup failed or the two no longer match.
    void* up = nullptr;
    if (conn == nullptr || bkCTCPConnGetUserPtr(conn, &up) != bkRtn_SUCCESS)
        return nullptr;
    SldUserInfo* u = static_cast<SldUserInfo*>(up);
    return u != nullptr && u->mConn == conn ? u : nullptr;
}

// The hub's last touch of a connection it refuses.
void SldComm::sRefuse(BkCTCPEntity* ent, BkCTCPConn* conn) {
    // The pointer is cleared before the disconnect so that a CLOSE or ABORT event for this
    // connection finds no user in sHandleUserEvent and removes nobody.
    bkCTCPConnSetUserPtr(conn, nullptr);
    bkCTCPRequestDisConn(ent, conn);
}

// By id rather than by the table's one cursor: a send inside the walk may
// remove the user being walked (or any other), and a nested walk must not
// move this one.
template <typename F> static void walkUsers(SldUserUID* uid, F f) {
    if (uid != nullptr)
        uid->mWalkById(f);
}

// Opens or closes the port. Opening tries again once a second and returns only when a listener
// exists, so the calling thread is held until then. Closing must reach both registered users and
// connections that never registered. The result is uTrue on every path, even when there is no
// application or user entity and nothing was done, so it says nothing about success.
Boolean SldComm::mActUserComm(Boolean enable) {
    SLD_TRACE();
    if (mSldApp == nullptr || mUserComm == nullptr)
        return uTrue;
    SldAppInfo* my = &mSldApp->mMyInfo;
    if (enable == uTrue) {
        if (mUserServer != nullptr) {
            // A second activation: the open port and its timer stay.
            SLDLOG(LOG_INFO, "user port already open [%s:%d]", my->mVcIp, (xi32)my->mLdPort);
            return uTrue;
        }
        BkCTCPInitServerOpt so;
        bkCTCPInitServerOptSetDefault(&so);
        for (;;) {
            SLDLOG(LOG_MAJ, "CHECK, bkCTCPInitializeServer() [%s:%d]", my->mVcIp,
                   (xi32)my->mLdPort);
            BkCTCPConn* lis = nullptr;
            if (bkCTCPInitializeServer(mUserComm, my->mIPver, my->mVcIp, my->mLdPort, nullptr, &so,
                                       &lis) == bkRtn_SUCCESS &&
                lis != nullptr) {
                // Set only when a listener was really returned, because a non-null mUserServer is
                // what makes a second activation return early.
                mUserServer = lis;
                break;
            }
            SLDLOG(LOG_MAJ, "FAIL!, bkCTCPInitializeServer() [%s:%d]", my->mVcIp,
                   (xi32)my->mLdPort);
            sleep(1);
        }
        SLDLOG(LOG_MAJ, "SUCCESS, bkCTCPInitializeServer() [%s:%d]", my->mVcIp, (xi32)my->mLdPort);
        // The timer is set only when no id is held. If setting it fails, the port stays open
        // without a watchdog, and the id stays 0 so that closing does not cancel a timer that was
        // never set.
        if (mWdogTmid == 0 && bkTTmSet(1000, 0, sHandleWdog, this, &mWdogTmid, nullptr, 0,
                                       TTM_100Msec, 0) != bkRtn_SUCCESS) {
            mWdogTmid = 0;
            SLDLOG(LOG_WARN, "FAIL!, bkTTmSet()");
        }
        return uTrue;
    }
    bkCTCPRequestDisConn(mUserComm, mUserServer);
    mUserServer = nullptr;
    // Null stands for all users. This call covers the connections in the user table and the next
    // one those still pending; hPrcInfo moves a connection from the second group to the first, so
    // both calls are needed.
    mRmUserInfo(nullptr);
    mCloseAllPending(&mUserPending);
    if (mWdogTmid != 0)
        bkTTmCancel(mWdogTmid);
    // Zero means that no timer is held, which lets the next activation set one again.
    mWdogTmid = 0;
    return uTrue;
}

// Timer callback, with the SldComm as the timer's user pointer. It judges each user by the
// messages sHandleUserRead counted since the previous run. A user that is silent and is owed
// nothing goes from 0 to 3 in mWatchdogCnt over three runs and is removed on the fourth.
Boolean SldComm::sHandleWdog(BkTTm* tm) {
    SLD_TRACE();
    SldComm* me = tm != nullptr ? static_cast<SldComm*>(tm->mUserPtr) : nullptr;
    if (me == nullptr)
        return uTrue;
    me->mSweepPending(&me->mUserPending, uTrue);
    me->mTblCtrl.mTrimHeap();
    walkUsers(me->mUserUid, [me](SldUserInfo* u) {
        // A user the hub owes answers may wait for them in silence (and one
        // paused for its bound cannot be heard): its silence does not count.
        // The debt ends when the worker's link drops, so a dead user still
        // goes.
        if (u->mMsgCnt != 0 || me->mTblCtrl.mOwes(u) == uTrue) {
            // One message, or one answer still owed, wipes the silent runs counted so far, so only
            // consecutive silent runs lead to removal. Clearing mMsgCnt starts the count for the
            // next run.
            u->mMsgCnt = 0;
            u->mWatchdogCnt = 0;
        } else if (u->mWatchdogCnt >= 3) {
            SLDLOG(LOG_WARN, "watchdog [user=%s:%d:%d][mWatchdogCnt=%d]",
                   sldPrcType2Str(u->mUserKey.mPrcType), u->mUserKey.mInst, u->mUserKey.mHost,
                   u->mWatchdogCnt);
            me->mRmUserInfo(u);
        } else {
            u->mWatchdogCnt++;
        }
    });
    return uTrue;
}

// Compares the peer's entity type with the application's own. Without an application the own type
// counts as 0, so only a peer that reports 0 passes.
Boolean SldComm::mChkIMSEntityType(SldIMSEntityType type) {
    SLD_TRACE();
    xui32 mine = mSldApp != nullptr ? (xui32)mSldApp->mMyInfo.mAppType : 0;
    if ((xui32)type == mine)
        return uTrue;
    SLDLOG(LOG_WARN, "invalid IMSEntityType %d [myType=%d]", (xi32)type, (xi32)mine);
    return uFalse;
}

// Answers a watchdog message with a bare head built in the shared mZurOraBuff. While
// sHandleUserRead is dispatching, mZurOraHead points to the request, so the answer carries its
// user index and swapped addresses. A failed send removes the user, so the caller has to check the
// entry again afterwards.
void SldComm::hWatchdog(SldUserInfo* user) {
    SLD_TRACE();
    if (user == nullptr || user->mConn == nullptr)
        return;
    mMkZurOraHeader(zurOraTypeWatchdog);
    mZurOraBuff.mHeader.mLen = 0;
    if (bkCTCPConnSend(user->mConn, (xc8*)&mZurOraBuff, ZURORA_HEAD_LEN, uTrue) != bkRtn_SUCCESS) {
        SLDLOG(LOG_MIN, "FAIL! bkCTCPConnSend() [connInfo=%s]",
               bkCTCPConnPrintInfo(user->mConn, nullptr, 0));
        mRmUserInfo(user);
    }
}

// Serves the log alone and returns at once unless LOG_DEB3 is on, so the record copies below cost
// nothing otherwise. Fields are printed from zero-filled copies, so a body that is too short shows
// zeros instead of bytes beyond the message.
static void dumpRequest(const ZurOraHeader* h, const xc8* body, xui32 bodyLen) {
    if (!SLD_ON(LOG_DEB3))
        return;
    switch (h->mMsgType) {
    case zurOraTypeCtrlLocExtTp: {
        SldCtrlLocExtTp b;
        // sGetBody expects the length of the whole message, so the head is added back to the body
        // length.
        SldComm::sGetBody((const xc8*)h, ZURORA_HEAD_LEN + bodyLen, &b, sizeof(b));
        // The precision in %.46s limits how far an address is read, since text from the wire may
        // arrive without a terminating zero. The keys and names in the other dumps are limited by
        // %.128s in the same way.
        SLDLOG(LOG_DEB3,
               "*** SldCtrlLocExtTp ***\nmIsUE        = %d\nmIsSigComp   = %d\nmIsAcceptAll = "
               "%d\nmIMSEntType  = %d\nmProt        = %d\nmMode        = %s\nmClose       = "
               "%.46s:%d\nmListen      = %.46s:%d",
               (xi32)b.mIsUE, (xi32)b.mIsSigComp, (xi32)b.mIsAcceptAll, (xi32)b.mIMSEntType,
               (xi32)b.mProt, sldIPvMode2Str(b.mIPver), b.mClose.mIPAddr, (xi32)b.mClose.mPort,
               b.mListen.mIPAddr, (xi32)b.mListen.mPort);
        break;
    }
    case zurOraTypeCtrlTbl: {
        SldCtrlTbl b;
        SldComm::sGetBody((const xc8*)h, ZURORA_HEAD_LEN + bodyLen, &b, sizeof(b));
        SLDLOG(LOG_DEB3,
               "*** SldCtrlTbl ***\nmCtrlType   = %d\nmDOZOR      = %d:%d\nmKeyNum     = "
               "%d\nmKeyInfo[0] = %d:%.128s:%.128s",
               (xi32)b.mCtrlType, b.mDOZOR.mVC, b.mDOZOR.mInst, (xi32)b.mKeyNum,
               (xi32)b.mKeyInfo[0].mIsWCard, b.mKeyInfo[0].mKey, b.mKeyInfo[0].mVDN);
        break;
    }
    case zurOraTypeOutSIPMsg: {
        SldOutSIPMsg* b = reinterpret_cast<SldOutSIPMsg*>(const_cast<xc8*>(body));
        // Only the fields ahead of the text are copied, zero-padded when the body is short. The
        // text itself is printed from the receive buffer, which is why its length is limited
        // separately below.
        xc8 head[kOutSipTextOff];
        memset(head, 0, sizeof(head));
        memcpy(head, body, bodyLen < sizeof(head) ? bodyLen : sizeof(head));
        const SldOutSIPMsg* o = reinterpret_cast<const SldOutSIPMsg*>(head);
        // Never past the bytes received nor past the text field.
        xui32 n = o->mSIPMsgLen;
        // The length field comes from the sender and is cut to what arrived: with 100 bytes of
        // text received and mSIPMsgLen at 500, n becomes 100. A body that ends before the text
        // gives 0 here, where a plain unsigned subtraction would wrap to a huge value.
        xui32 room = bodyLen > kOutSipTextOff ? bodyLen - kOutSipTextOff : 0;
        if (n > room)
            n = room;
        if (n > sizeof(b->mSIPMsg))
            n = sizeof(b->mSIPMsg);
        SLDLOG(LOG_DEB3,
               "*** SldOutSIPMsg ***\nmProt      = %d\nmSrc       = %.46s:%d\nmDest      = "
               "%.46s:%d\nmIsSigComp = %d\nmSIPMsgLen = %d\n%.*s",
               (xi32)o->mProt, o->mSrc.mIPAddr, (xi32)o->mSrc.mPort, o->mDest.mIPAddr,
               (xi32)o->mDest.mPort, (xi32)o->mIsSigComp, (xi32)o->mSIPMsgLen, (int)n,
               n > 0 ? b->mSIPMsg : "");
        break;
    }
    case zurOraTypeReg:
    case zurOraTypeDereg: {
        // Both types are read through the SldReg record; only the heading of the dump differs.
        SldReg b;
        SldComm::sGetBody((const xc8*)h, ZURORA_HEAD_LEN + bodyLen, &b, sizeof(b));
        SLDLOG(LOG_DEB3,
               h->mMsgType == zurOraTypeReg ? "*** SldReg ***\nmSubs      = %.128s"
                                            : "*** SldDereg ***\nmSubs      = %.128s",
               b.mSubs);
        break;
    }
    default:
        break;
    }
}

// Takes one message of the user port through its gates in order: length, watchdog, version,
// registration, then the types that need a registered user. mZurOraHead points into msg during the
// dispatch so that answers can echo the request. Each exit after it is set must clear it again, or
// a later answer would be built from a message whose call has ended.
void SldComm::sHandleUserRead(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* msg, xui32 len) {
    SLD_TRACE();
    void* p = nullptr;
    bkCTCPGetUserPtr(ent, &p);
    SldComm* me = static_cast<SldComm*>(p);
    if (me == nullptr || msg == nullptr || len < ZURORA_HEAD_LEN)
        return;
    ZurOraHeader* h = reinterpret_cast<ZurOraHeader*>(msg);
    // The body is what arrived, whatever the head claims.
    xui32 bodyLen = len - ZURORA_HEAD_LEN;
    // Both lengths must agree exactly, because the relay code further on works from mLen. If the
    // head claims 120 and 100 bytes arrived, the message is dropped while the connection stays
    // open. mZurOraHead is not set yet, so there is nothing to clear.
    if (h->mLen != bodyLen) {
        SLDLOG(LOG_MIN, "ZurOra length mismatch [mLen=%u][received=%u]", h->mLen, bodyLen);
        return;
    }
    me->mZurOraHead = h;
    SldUserInfo* user = sUserOf(conn);
    // A connection without a user has no mMsgCnt to raise, so its traffic is reported to the
    // pending list that sHandleWdog sweeps.
    if (user == nullptr)
        me->mTouchPending(&me->mUserPending, conn);
    // Handled ahead of the version check, so a registered peer with a different version mark still
    // gets its answer. From an unregistered connection the message is dropped.
    if (h->mMsgType == zurOraTypeWatchdog) {
        if (user != nullptr) {
            me->hWatchdog(user);
            // hWatchdog removes the user when its send fails and clears mConn in doing so; the
            // comparison keeps such an entry from being counted.
            if (user->mConn == conn)
                user->mMsgCnt++;
        }
        me->mZurOraHead = nullptr;
        return;
    }
    if (sChkZurOraVersion(&h->mMsgVer) != uTrue) {
        me->mZurOraHead = nullptr;
        return;
    }
    SLDLOG(LOG_DEB0, "RECV. [zurOraType=%s][userIdx=%d][src=%d:%d][dest=%d:%d]",
           zurOraType2Str(h->mMsgType), (xi32)h->mUserIdx, h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC,
           h->mDest.mInst);
    SLDLOG(LOG_DEB3, "[connInfo=%s]", bkCTCPConnPrintInfo(conn, nullptr, 0));
    // The one type besides the watchdog that is taken without a registration, since it creates
    // one. hPrcInfo may end the registration that user was read from above, so this path returns
    // without touching user again.
    if (h->mMsgType == zurOraTypePrcInfo) {
        SldPrcInfo info;
        sGetBody(msg, len, &info, sizeof(info));
        me->hPrcInfo(conn, &info);
        me->mZurOraHead = nullptr;
        return;
    }
    // From here on each type needs a registered user; anything else is dropped without an answer.
    if (user == nullptr) {
        me->mZurOraHead = nullptr;
        return;
    }
    const xc8* body = msg + ZURORA_HEAD_LEN;
    switch (h->mMsgType) {
    case zurOraTypeSetDomain: {
        SldSetDomain b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hSetDomain(user, &b);
        break;
    }
    case zurOraTypeCtrlLocExtTp: {
        dumpRequest(h, body, bodyLen);
        SldCtrlLocExtTp b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hCtrlLocExtTp(user, &b);
        break;
    }
    case zurOraTypeCtrlTbl: {
        dumpRequest(h, body, bodyLen);
        SldCtrlTbl b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hCtrlTbl(user, &b);
        break;
    }
    case zurOraTypeCtrlAllowIP: {
        SldCtrlAllowIP b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hCtrlAllowIP(user, &b);
        break;
    }
    case zurOraTypeCtrlExtTCPTp: {
        SldCtrlExtTCPTp b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hCtrlExtTCPTp(user, &b);
        break;
    }
    case zurOraTypeCtrlThreshold: {
        SldCtrlThreshold b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hCtrlThreshold(user, &b);
        break;
    }
    case zurOraTypeGetExtTpStats: {
        SldGetExtTpStats b;
        me->hGetExtTpStats(user, &b);
        break;
    }
    case zurOraTypeOutSIPMsg:
        dumpRequest(h, body, bodyLen);
        // The message is handed over as it lies in the receive buffer, not copied into a record
        // first. mBypassUser2Spoke makes its own length check before it reads body fields.
        me->mBypassUser2Spoke(reinterpret_cast<ZurOra*>(msg));
        break;
    case zurOraTypeReg:
    case zurOraTypeDereg:
        dumpRequest(h, body, bodyLen);
        me->hRegDereg(reinterpret_cast<ZurOra*>(msg));
        break;
    case zurOraTypeSetLdParams: {
        SldSetLdParams b;
        sGetBody(msg, len, &b, sizeof(b));
        me->hSetLdParams(user, &b);
        break;
    }
    default:
        SLDLOG(LOG_MIN, "invalid zurOraType [%d][src=%d:%d][dest=%d:%d]", (xi32)h->mMsgType,
               h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC, h->mDest.mInst);
        break;
    }
    // A user that the handler removed is not counted.
    if (user->mConn == conn)
        user->mMsgCnt++;
    me->mZurOraHead = nullptr;
    // Runs after mZurOraHead is cleared, so a head built from here through mMkZurOraHeader gets
    // zero addresses and does not echo the request just finished.
    me->mTblCtrl.mReviewHold();
}

// Tracks a connection from acceptance to its end. A new one is listed as pending until hPrcInfo
// registers it, and a closed or aborted one is taken off the pending list and, if it was
// registered, its user is removed.
void SldComm::sHandleUserEvent(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPState state) {
    SLD_TRACE();
    void* p = nullptr;
    bkCTCPGetUserPtr(ent, &p);
    SldComm* me = static_cast<SldComm*>(p);
    xc8 st[32];
    SLDLOG(LOG_INFO, "TCP event [%s][connInfo=%s]", bkCTCPState2Str(state, st),
           bkCTCPConnPrintInfo(conn, nullptr, 0));
    if (me == nullptr || conn == nullptr)
        return;
    // Only connections of choice bkCTCPChoiceGClient become pending. A CONNECTED event for another
    // kind falls through to the state test below and ends there.
    if (state == bkCTCPStateCONNECTED && conn->mChoice == bkCTCPChoiceGClient) {
        me->mAddPending(&me->mUserPending, conn);
        return;
    }
    if (state == bkCTCPStateOVERFLOW) {
        // The send that overflowed fails, and its failure removes the user.
        SLDLOG(LOG_MIN, "user send queue over %u bytes: user closed [connInfo=%s]",
               SLD_USER_QUEUE_MAX, bkCTCPConnPrintInfo(conn, nullptr, 0));
        return;
    }
    if (state != bkCTCPStateCLOSE && state != bkCTCPStateABORT)
        return;
    // Done before the user lookup and for every closed connection, since one that never sent its
    // PrcInfo is known to the pending list alone.
    me->mForgetPending(&me->mUserPending, conn);
    SldUserInfo* user = sUserOf(conn);
    if (user != nullptr) {
        user->mConn = nullptr; // gone already: the removal must not close it again
        me->mRmUserInfo(user);
    }
}

// Registers the process behind a connection. The order is: end an earlier registration, check
// entity and process type, create the user, leave the pending list, answer. A refused process gets
// no answer message; its connection is closed.
void SldComm::hPrcInfo(BkCTCPConn* conn, SldPrcInfo* body) {
    SLD_TRACE();
    if (conn == nullptr || body == nullptr || mUserUid == nullptr)
        return;
    SLDLOG(LOG_DEB2, "ProcType: %s", sldPrcType2Str(body->mPrcType));
    // A connection registers once at a time: an earlier registration on it
    // ends here, its connection kept for the new one.
    SldUserInfo* earlier = sUserOf(conn);
    if (earlier != nullptr) {
        SLDLOG(LOG_WARN, "PrcInfo on a registered connection [user=%s:%d:%d]",
               sldPrcType2Str(earlier->mUserKey.mPrcType), earlier->mUserKey.mInst,
               earlier->mUserKey.mHost);
        // With mConn cleared first, mRmUserInfo does not disconnect the connection that the new
        // registration will use. The removal also clears mEhUser, so an error handler that repeats
        // its PrcInfo on the same connection passes the test for an existing one below.
        earlier->mConn = nullptr;
        bkCTCPConnSetUserPtr(conn, nullptr);
        mRmUserInfo(earlier);
    }
    // Checked after the earlier registration was ended, so a repeated PrcInfo with a wrong entity
    // type costs the peer its old registration as well.
    if (mChkIMSEntityType((SldIMSEntityType)body->mIMSEntType) != uTrue) {
        sRefuse(mUserComm, conn);
        return;
    }
    switch (body->mPrcType) {
    case sldPrcTypeDOZOR: {
        const DhShmHead* sh = mSldApp->mDhMgr != nullptr ? mSldApp->mDhMgr->mGetShmHead() : nullptr;
        // A zero mMaxDozOrVc means the DOZOR fields are not filled yet, so normally the first
        // DOZOR process to register fills them. If the block name is unknown they stay unset and
        // the next DOZOR registration tries again; the process is registered either way.
        if (sh != nullptr && sh->mMaxDozOrVc == 0) {
            xc8 name[sizeof(body->mBlkName) + 1];
            // The name may fill its whole field on the wire, so the local copy has one byte more
            // for the terminating zero.
            memcpy(name, body->mBlkName, sizeof(body->mBlkName));
            name[sizeof(body->mBlkName)] = 0;
            xBlockID bid = 0;
            if (scfgGetBlkID(name, &bid) != scfgRtnSucc) {
                SLDLOG(LOG_WARN, "unknown DOZOR block [%s]: DOZOR fields left unset", name);
            } else {
                xVClustID list[sizeof(sh->mDozOrVcList)];
                xui32 num = 0;
                memset(list, 0, sizeof(list));
                haGetVClustList(bid, list, &num);
                if (num > sizeof(sh->mDozOrVcList))
                    num = sizeof(sh->mDozOrVcList);
                xui8 maxInst = 0;
                scfgGetBlkMaxInstNum(bid, &maxInst);
                mSldApp->mDhMgr->mSetDozOr(list, num, maxInst);
                SLDLOG(LOG_DEB2, "[maxDozOrVc=%d][maxDozOrInst=%d]", (xi32)sh->mMaxDozOrVc,
                       (xi32)sh->mMaxDozOrInst);
            }
        }
        break;
    }
    case sldPrcTypeApp:
        break;
    case sldPrcTypeERRHdler:
        // One error handler at a time: the newcomer is refused and the holder stays, whereas a
        // DOZOR or application process replaces the holder of its key. The place becomes free when
        // mRmUserInfo removes the holder.
        if (mEhUser != nullptr) {
            SLDLOG(LOG_WARN, "error handling user-application alerady exist");
            sRefuse(mUserComm, conn);
            return;
        }
        break;
    default:
        SLDLOG(LOG_WARN, "invalid process type [%d]", (xi32)body->mPrcType);
        sRefuse(mUserComm, conn);
        return;
    }
    // The instance is taken from the source address in the message head, while process type and
    // host come from the body. Without a current head it is 0.
    xui8 inst = mZurOraHead != nullptr ? mZurOraHead->mSrc.mInst : 0;
    if (mMkUserInfo(conn, inst, body) != uTrue) {
        sRefuse(mUserComm, conn);
        return;
    }
    // Left until the registration has succeeded. A connection refused above stays on the pending
    // list until its close event takes it off.
    mForgetPending(&mUserPending, conn);
    // mMkUserInfo reports only success, so the new entry is found again through the connection. If
    // the answer cannot be sent, mSendZurOra2User removes the user just created.
    SldUserInfo* user = sUserOf(conn);
    mMkPrcInfoRes(mZurOraHead);
    mSendZurOra2User(user);
}

// Builds the answer in mZurOraBuff. The head already carries the size of SldPrcInfoRes as its
// length; the body is cleared first because the buffer is shared and would otherwise send remains
// of an earlier message.
void SldComm::mMkPrcInfoRes(const ZurOraHeader* req) {
    mMkZurOraHeaderFor(zurOraTypePrcInfoRes, req);
    SldPrcInfoRes* r = &mZurOraBuff.mBody.mPrcInfo;
    memset(r, 0, sizeof(*r));
    r->mPrcType = sldPrcTypeZIDIZ;
    r->mIMSEntType = (xui32)mSldApp->mMyInfo.mAppType;
    r->mHostID = mSldApp->mMyInfo.mHostId;
    memcpy(r->mBlkName, mSldApp->mMyInfo.mAppName, sizeof(r->mBlkName));
    r->mBlkName[sizeof(r->mBlkName) - 1] = 0;
}

// Creates the user entry, links it with its connection in both directions and, for DOZOR and
// application processes, maps the key (process type, instance, host) in mUserPid to the id in
// mUserUid. On uFalse no registration is left behind, and closing the connection is up to the
// caller.
Boolean SldComm::mMkUserInfo(BkCTCPConn* conn, xui8 inst, SldPrcInfo* info) {
    SLD_TRACE();
    if (mUserUid == nullptr || mUserPid == nullptr || info == nullptr)
        return uFalse;
    xi32 uid = 0;
    SldUserInfo* user = nullptr;
    // The new entry is taken before an old holder of the key is released, so a failure here
    // refuses the newcomer and leaves the old holder registered.
    if (mUserUid->mPreSet(&uid, &user) != uTrue || user == nullptr) {
        SLDLOG(LOG_MIN, "FAIL! mUserUid->mPreSet [error=%s]", errorData.string);
        return uFalse;
    }
    // Starts the watchdog counters at zero. It also gives any padding inside mUserKey a fixed
    // value, which matters because mUserPid is handed the key as sizeof(SldUserKey) raw bytes.
    memset(user, 0, sizeof(*user));
    user->mIdx = (xui32)uid;
    user->mUserKey.mPrcType = info->mPrcType;
    user->mUserKey.mInst = inst;
    user->mUserKey.mHost = info->mHostID;
    user->mConn = conn;
    if (conn != nullptr)
        bkCTCPConnSetUserPtr(conn, user);
    if (info->mPrcType == sldPrcTypeDOZOR || info->mPrcType == sldPrcTypeApp) {
        SldUserPIDEntry* e = nullptr;
        if (mUserPid->mFindEntry(&user->mUserKey, sizeof(SldUserKey), &e) == uTrue &&
            e != nullptr) {
            // A new registration with the key replaces its holder.
            SldUserInfo* old = nullptr;
            // Example: the key belongs to id 5 and the newcomer has id 9. User 5 is disconnected
            // and its id released, then the key entry is set to 9. If the id found is no longer in
            // use, only the entry is changed.
            if (mUserUid->mFind((xi32)e->mBase, &old) == uTrue && old != nullptr && old != user) {
                xc8 was[128] = "NULL";
                xc8 now[128] = "NULL";
                if (old->mConn != nullptr)
                    bkCTCPConnPrintInfo(old->mConn, was, sizeof(was));
                if (conn != nullptr)
                    bkCTCPConnPrintInfo(conn, now, sizeof(now));
                SLDLOG(LOG_WARN, "user replaced [user=%s:%d:%d][old=%s][new=%s]",
                       sldPrcType2Str(info->mPrcType), inst, info->mHostID, was, now);
                if (old->mConn != nullptr) {
                    BkCTCPConn* c = old->mConn;
                    // Both links are cut before the disconnect, so the close event of the old
                    // connection does not lead back to an entry that is being released.
                    old->mConn = nullptr;
                    bkCTCPConnSetUserPtr(c, nullptr);
                    bkCTCPRequestDisConn(mUserComm, c);
                }
                // The control table identifies the user by its entry, so it has to forget it while
                // the id is still held.
                mTblCtrl.mForgetCtrl(old);
                mUserUid->mReset((xi32)e->mBase);
            }
            e->mBase = (xui32)uid;
        } else {
            xui32* v = mUserPid->mPreSet(&user->mUserKey, sizeof(SldUserKey), nullptr, nullptr);
            if (v == nullptr) {
                // No room for the key: the registration is undone.
                SLDLOG(LOG_MIN, "FAIL! mUserPid->mPreSet [error=%s]", errorData.string);
                // Takes back both links and the id in mUserUid. The connection itself is left open
                // here, and hPrcInfo closes it through sRefuse.
                if (conn != nullptr)
                    bkCTCPConnSetUserPtr(conn, nullptr);
                user->mConn = nullptr;
                mUserUid->mReset(uid);
                return uFalse;
            }
            *v = (xui32)uid;
        }
    } else if (info->mPrcType == sldPrcTypeERRHdler) {
        // The error handler gets no entry in mUserPid; mEhUser holds it instead, which is why the
        // pointer must be cleared when this user is removed.
        mEhUser = user;
    }
    SLDLOG(LOG_DEB2, "%s [host=%d][inst=%d]", sldPrcType2Str(info->mPrcType), info->mHostID, inst);
    SLDLOG(LOG_DEB3, "Make UserInfo [uid=%d/%d][pid=%d/%d]", mUserUid->mHoldBucket,
           mUserUid->mMaxBucketNum, mUserPid->mHoldEntry, mUserPid->mMaxEntryNum);
    return uTrue;
}

// Ends one registration, or all of them when user is null. A connection still set in mConn is
// closed along with it, so a caller whose connection must survive, or is gone already, clears
// mConn first, as hPrcInfo and sHandleUserEvent do. After the call the entry must not be used as a
// registered user.
void SldComm::mRmUserInfo(SldUserInfo* user) {
    SLD_TRACE();
    if (mUserUid == nullptr || mUserPid == nullptr)
        return;
    if (user == nullptr) {
        walkUsers(mUserUid, [this](SldUserInfo* u) { mRmUserInfo(u); });
    } else {
        if (user->mConn != nullptr) {
            BkCTCPConn* c = user->mConn;
            // Detached on both sides before the disconnect, so that a close event for this
            // connection finds no user and the removal is not run a second time.
            user->mConn = nullptr;
            bkCTCPConnSetUserPtr(c, nullptr);
            bkCTCPRequestDisConn(mUserComm, c);
        }
        if (user->mUserKey.mPrcType == sldPrcTypeDOZOR ||
            user->mUserKey.mPrcType == sldPrcTypeApp) {
            // Only the key's own entry: a replacement already points it at
            // the newer user.
            SldUserPIDEntry* e = nullptr;
            if (mUserPid->mFindEntry(&user->mUserKey, sizeof(SldUserKey), &e) == uTrue &&
                e != nullptr && e->mBase == user->mIdx)
                mUserPid->mReset(&user->mUserKey, sizeof(SldUserKey));
        }
        mTblCtrl.mForgetCtrl(user);
        mUserUid->mReset((xi32)user->mIdx);
        // Frees the place for another error handler and keeps mEhUser from pointing at a released
        // entry.
        if (mEhUser == user)
            mEhUser = nullptr;
    }
    SLDLOG(LOG_DEB3, "Remove UserInfo [uid=%d:%d][pid=%d:%d]", mUserUid->mHoldBucket,
           mUserUid->mMaxBucketNum, mUserPid->mHoldEntry, mUserPid->mMaxEntryNum);
}

// Sends msg, or the shared mZurOraBuff when msg is null. The byte count is the head plus mLen, so
// the head must be complete before the call. A null user is logged and reported as uTrue. On
// uFalse the user has been removed, whether the send failed or there was no connection.
Boolean SldComm::mSendZurOra2User(SldUserInfo* user, ZurOra* msg) {
    SLD_TRACE();
    if (user == nullptr) {
        SLDLOG(LOG_WARN, "SldUserInfo is invalid [0x%X]", 0u);
        return uTrue;
    }
    ZurOra* m = msg != nullptr ? msg : &mZurOraBuff;
    ZurOraHeader* h = &m->mHeader;
    if (user->mConn == nullptr ||
        bkCTCPConnSend(user->mConn, (xc8*)m, ZURORA_HEAD_LEN + h->mLen, uTrue) != bkRtn_SUCCESS) {
        SLDLOG(LOG_MIN, "FAIL! bkCTCPConnSend() [connInfo=%s]",
               user->mConn != nullptr ? bkCTCPConnPrintInfo(user->mConn, nullptr, 0) : "NULL");
        mRmUserInfo(user);
        return uFalse;
    }
    SLDLOG(LOG_DEB0, "SEND. [zurOraType=%s][userIdx=%d][src=%d:%d][dest=%d:%d]",
           zurOraType2Str(h->mMsgType), (xi32)h->mUserIdx, h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC,
           h->mDest.mInst);
    SLDLOG(LOG_DEB3, "[prcType=%s] [connInfo=%s]", sldPrcType2Str(user->mUserKey.mPrcType),
           bkCTCPConnPrintInfo(user->mConn, nullptr, 0));
    return uTrue;
}

// Chooses one spoke and passes the message to mSendToSpoke. Traffic for an existing TCP connection
// goes to the spoke named in its TCM record; the rest is spread round robin over the valid spokes.
Boolean SldComm::mBypassUser2Spoke(ZurOra* msg) {
    SLD_TRACE();
    // Descending round robin, one position for every relay of the process.
    static xi32 fdDistInst = SLD_MAX_SPOKE;
    if (msg == nullptr || mRelayable(msg, "a spoke") != uTrue)
        return uFalse;
    ZurOraHeader* h = &msg->mHeader;
    xui32 bodyLen = h->mLen;
    SldSpokeInfo* slot = nullptr;
    bool byRecord = false;
    // The spoke that holds the TCP connection to dest, when a record names one.
    auto owner = [this](SldTpAddr* dest) -> SldSpokeInfo* {
        DhEntity* dh = mSldApp != nullptr ? mSldApp->mDhMgr : nullptr;
        SldTcm* tcm = nullptr;
        if (dh == nullptr || dh->mSearchTcm(sldTpProtTCP, dest, &tcm) != uTrue || tcm == nullptr)
            return nullptr;
        // The instance is read from a stored record and used as an index into mSpoke, so a value
        // of SLD_MAX_SPOKE or above is rejected first.
        if (tcm->mInst >= SLD_MAX_SPOKE) {
            SLDLOG(LOG_MIN, "TCM record names no spoke [inst=%u]", tcm->mInst);
            return nullptr;
        }
        SLDLOG(LOG_DEB2, "Spoke found [inst=%d]", (xi32)tcm->mInst);
        return &mSpoke[tcm->mInst];
    };
    if (h->mMsgType == zurOraTypeCtrlExtTCPTp) {
        SldCtrlExtTCPTp b;
        sGetBody((const xc8*)msg, ZURORA_HEAD_LEN + bodyLen, &b, sizeof(b));
        // A connect request has no connection yet, so it may go to any valid spoke. Every other
        // request concerns an existing connection that only its owner can act on, so without a
        // record the relay fails and does not fall back to round robin.
        if (b.mIsConnect != uTrue) {
            b.mDest.mIPAddr[sizeof(b.mDest.mIPAddr) - 1] = 0;
            slot = owner(&b.mDest);
            if (slot == nullptr)
                return uFalse;
            byRecord = true;
        }
    } else if (h->mMsgType == zurOraTypeOutSIPMsg) {
        SldOutSIPMsg* b = reinterpret_cast<SldOutSIPMsg*>(msg->mBody.mRaw);
        // The length test ensures that the fields laid out ahead of mIsSigComp have arrived before
        // the protocol and destination are read.
        if (bodyLen >= offsetof(SldOutSIPMsg, mIsSigComp) && b->mProt == sldTpProtTCP) {
            SldTpAddr dest;
            // The address is terminated in a copy, so the message that goes to the spoke stays as
            // the user sent it.
            memcpy(&dest, &b->mDest, sizeof(dest));
            dest.mIPAddr[sizeof(dest.mIPAddr) - 1] = 0;
            slot = owner(&dest);
            // Unlike a request on an existing connection, a SIP message without a record is not an
            // error: byRecord stays false and the round robin below picks a spoke.
            byRecord = slot != nullptr;
        }
    }
    if (!byRecord) {
        // With four spokes, for example, the first relay tries 3, then 2, 1 and 0, and stops at
        // the first valid one. The position is kept between calls, so after 3 was used the next
        // relay starts at 2. The loop count limits the search to one full round when no spoke is
        // valid.
        for (xui32 n = 0; n < SLD_MAX_SPOKE && slot == nullptr; n++) {
            if (--fdDistInst < 0)
                fdDistInst = SLD_MAX_SPOKE - 1;
            if (mSpoke[fdDistInst].mIsValid == uTrue) {
                slot = &mSpoke[fdDistInst];
                SLDLOG(LOG_DEB2, "Spoke selected [inst=%d]", fdDistInst);
            }
        }
        if (slot == nullptr) {
            SLDLOG(LOG_MIN, "FAIL! no avaliable Spoke");
            return uFalse;
        }
    }
    // A slot found through a record was not tested for mIsValid, so this check guards both ways of
    // choosing.
    if (slot->mConn == nullptr) {
        SLDLOG(LOG_MIN, "FAIL! bkCTCPConnSend() [connInfo=%s]", "NULL");
        mDropSpokeConn(slot, uFalse);
        return uFalse;
    }
    return mSendToSpoke(slot, msg);
}
