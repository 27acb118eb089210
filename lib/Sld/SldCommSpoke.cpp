// The spoke port of the hub and the worker's link to it, one connection
// service in both roles. In the hub: the port itself, identification of
// spokes and of the database worker, the sixteen slots, the announcements
// of UDP transports to a new spoke, the relays of answers from the spokes
// and the worker to users, Reg and Dereg to the spokes, and the hand-off of
// accepted external connections over the descriptor links. In the worker:
// its one connection to the hub, on which table-control requests arrive and
// their answers go back.
#include "SldComm.h"

#include "BkClock.h"
#include "BkTTm.h"
#include "BkUtilSock.h"
#include "DhEntity.h"
#include "HaApi.h"
#include "SldApp.h"
#include "SldLog.h"
#include "SldTrace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

SldComm* commOf(BkCTCPEntity* ent) {
    void* p = nullptr;
    bkCTCPGetUserPtr(ent, &p);
    return static_cast<SldComm*>(p);
}

SldComm* commOf(BkDPassEntity* ent) {
    void* p = nullptr;
    bkDPassGetUserPtr(ent, &p);
    return static_cast<SldComm*>(p);
}

// Bounded comparison of a received text field with a terminated text.
bool fieldEquals(const xc8* field, size_t fieldLen, const xc8* s) {
    size_t n = strnlen(field, fieldLen);
    return n == strlen(s) && memcmp(field, s, n) == 0;
}

// A spoke's slot from the last two characters of its socket name: -1 when
// they are not two decimal digits or name no slot.
xi32 slotFromName(const xc8* name) {
    size_t n = strnlen(name, BK_DPASS_NAME_LEN);
    if (n < 2)
        return -1;
    xc8 a = name[n - 2], b = name[n - 1];
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return -1;
    xi32 i = (a - '0') * 10 + (b - '0');
    return i < SLD_MAX_SPOKE ? i : -1;
}

// Sixteen bytes of IPv6 form for an IPv4, IPv6 or IPv4-mapped address, so
// that the two forms of one IPv4 address compare equal.
bool addrKey(const sockaddr* sa, xuc8 out[16]) {
    static const xuc8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (sa->sa_family == AF_INET) {
        memcpy(out, mapped, 12);
        memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        memcpy(out, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool textKey(const xc8* text, xuc8 out[16]) {
    sockaddr_in a4;
    sockaddr_in6 a6;
    memset(&a4, 0, sizeof(a4));
    memset(&a6, 0, sizeof(a6));
    if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        return addrKey(reinterpret_cast<sockaddr*>(&a4), out);
    }
    if (inet_pton(AF_INET6, text, &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        return addrKey(reinterpret_cast<sockaddr*>(&a6), out);
    }
    return false;
}

} // namespace

// ---- The port (hub) or the link to it (worker) ------------------------------

Boolean SldComm::mActSpokeComm() {
    SLD_TRACE();
    if (mSldApp == nullptr || mSpokeComm == nullptr)
        return uFalse;
    SldAppInfo* my = &mSldApp->mMyInfo;
    if (mIsHub()) {
        BkCTCPInitServerOpt so;
        bkCTCPInitServerOptSetDefault(&so);
        // The bind waits here, holding the loop, until the port is free.
        for (;;) {
            SLDLOG(LOG_MAJ, "CHECK, bkCTCPInitializeServer() [%s:%d]", my->mHostIp, my->mLdPort);
            if (bkCTCPInitializeServer(mSpokeComm, my->mIPver, my->mHostIp, my->mLdPort, nullptr,
                                       &so, &mSpokeServer) == bkRtn_SUCCESS)
                break;
            SLDLOG(LOG_MAJ, "FAIL!, bkCTCPInitializeServer() [%s:%d]", my->mHostIp, my->mLdPort);
            sleep(1);
        }
        SLDLOG(LOG_MAJ, "SUCCESS, bkCTCPInitializeServer() [%s:%d]", my->mHostIp, my->mLdPort);
        if (mSpokeDpComm == nullptr)
            return uFalse;
        xc8 path[BK_DPASS_NAME_LEN];
        snprintf(path, sizeof(path), "/tmp/%s_%d", my->mAppName, my->mVcId);
        BkDPassInitServerOpt dso;
        bkDPassInitServerOptSetDefault(&dso);
        dso.mForced = uTrue;
        dso.mGroup = my->mDpGroup > 0 ? my->mDpGroup : -1;
        if (bkDPassInitializeServer(mSpokeDpComm, path, this, &dso, &mSpokeDpServer) !=
            bkRtn_SUCCESS) {
            SLDLOG(LOG_MAJ, "FAIL! bkDPassInitializeServer() [%s]", path);
            mSpokeDpServer = nullptr;
            return uFalse;
        }
        return uTrue;
    }
    BkCTCPReqConnOpt co;
    bkCTCPReqConnOptSetDefault(&co);
    mXdiConn = nullptr;
    // A new link: the hub takes this worker on it anew.
    mHubLink.mNew();
    if (bkCTCPRequestConnection(mSpokeComm, my->mIPver, my->mHostIp, my->mLdPort, my->mHostIp, 0,
                                nullptr, &co, &mXdiConn) != bkRtn_SUCCESS) {
        SLDLOG(LOG_MAJ, "FAIL! bkCTCPRequestConnection() [%s, %s:%d]", sldIPvMode2Str(my->mIPver),
               my->mHostIp, my->mLdPort);
        mXdiConn = nullptr;
        return uFalse;
    }
    bkCTCPConnSetBatch(mXdiConn, 32); // requests read in batches, a pass's answers in one write
    SLDLOG(LOG_INFO, "[mXdiConn=0x%X][connInfo=%s]", (xui32)(uintptr_t)mXdiConn,
           bkCTCPConnPrintInfo(mXdiConn, nullptr, 0));
    return uTrue;
}

// ---- Slots and peers (hub) --------------------------------------------------

SldSpokeInfo* SldComm::mSlotOf(BkCTCPConn* conn) {
    void* p = nullptr;
    if (conn == nullptr || bkCTCPConnGetUserPtr(conn, &p) != bkRtn_SUCCESS)
        return nullptr;
    SldSpokeInfo* s = static_cast<SldSpokeInfo*>(p);
    return s >= mSpoke && s < mSpoke + SLD_MAX_SPOKE ? s : nullptr;
}

void SldComm::mSetSlotValid(SldSpokeInfo* slot, Boolean valid) {
    if (valid == uTrue && slot->mIsValid != uTrue) {
        slot->mIsValid = uTrue;
        mNumSpoke++;
    } else if (valid != uTrue && slot->mIsValid == uTrue) {
        slot->mIsValid = uFalse;
        mNumSpoke--;
    }
}

void SldComm::mDropSpokeConn(SldSpokeInfo* slot, Boolean close) {
    BkCTCPConn* c = slot->mConn;
    slot->mConn = nullptr;
    mSetSlotValid(slot, uFalse);
    if (close == uTrue && c != nullptr)
        bkCTCPRequestDisConn(mSpokeComm, c);
}

void SldComm::mDropSpokeDpass(SldSpokeInfo* slot, Boolean close) {
    BkDPassConn* d = slot->mDpass;
    slot->mDpass = nullptr;
    mSetSlotValid(slot, uFalse);
    if (close == uTrue && d != nullptr)
        bkDPassRequestDisConn(mSpokeDpComm, d);
}

Boolean SldComm::mSendToSpoke(SldSpokeInfo* slot, const ZurOra* msg) {
    if (slot->mConn == nullptr)
        return uFalse;
    // Too long for one send is the message's fault, not the spoke's.
    if (mRelayable(msg, "spoke") != uTrue)
        return uFalse;
    xui32 len = ZURORA_HEAD_LEN + msg->mHeader.mLen;
    if (bkCTCPConnSend(slot->mConn, (xc8*)msg, len, uTrue) == bkRtn_SUCCESS)
        return uTrue;
    SLDLOG(LOG_MIN, "FAIL! bkCTCPConnSend() [connInfo=%s]",
           bkCTCPConnPrintInfo(slot->mConn, nullptr, 0));
    mDropSpokeConn(slot, uTrue);
    return uFalse;
}

// Requests and answers on the spoke port act only when they come from the
// worker's link (in either role) or from a spoke that identified itself.
Boolean SldComm::mFromKnownPeer(BkCTCPConn* conn, const ZurOraHeader* h) {
    if (conn != nullptr && (conn == mXdiConn || mTblCtrl.mIsRetiring(conn)))
        return uTrue;
    SldSpokeInfo* slot = mSlotOf(conn);
    if (slot != nullptr && slot->mConn == conn)
        return uTrue;
    if (mStrangerGate.mPass() == uTrue)
        SLDLOG(LOG_MIN,
               "dropped %s from an unidentified spoke-port peer [src=%d:%d][connInfo=%s]"
               "[dropped unlogged=%u]",
               zurOraType2Str(h->mMsgType), h->mSrc.mVC, h->mSrc.mInst,
               bkCTCPConnPrintInfo(conn, nullptr, 0), 0u);
    return uFalse;
}

// The hub's gate (CtrlTblRes from spokes); the worker counts what its hub
// link brings for users in the hub link's own (SldHubLink::mDropForUsers).
void SldComm::sCountSpokeAnswers(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN, "CtrlTblRes from spokes dropped in the last %lld ms [dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

void SldComm::sCountStrangers(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN,
           "dropped from unidentified spoke-port peers in the last %lld ms [dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

Boolean SldComm::mIsOwnHostAddr(BkCTCPConn* conn, xc8* peerText, xui32 textLen) {
    BkCTCPConnInfo info;
    peerText[0] = 0;
    if (bkCTCPConnGetInfo(conn, &info) != bkRtn_SUCCESS)
        return uFalse;
    info.mPeerAddr.mBkAddr.mGetAddrStr(peerText, textLen);
    return sSameAddr(reinterpret_cast<sockaddr*>(&info.mPeerAddr.mBkAddr.mIn6),
                     mSldApp->mMyInfo.mHostIp);
}

Boolean SldComm::sSameAddr(const sockaddr* peer, const xc8* text) {
    xuc8 p[16], o[16];
    if (peer == nullptr || text == nullptr || !addrKey(peer, p) || !textKey(text, o))
        return uFalse;
    return memcmp(p, o, 16) == 0 ? uTrue : uFalse;
}

// ---- Reading on the spoke port and the worker's link (both roles) -----------

void SldComm::sHandleSpokeRead(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* msg, xui32 len) {
    SLD_TRACE();
    SldComm* me = commOf(ent);
    if (me == nullptr || msg == nullptr || len < ZURORA_HEAD_LEN)
        return;
    ZurOraHeader* h = reinterpret_cast<ZurOraHeader*>(msg);
    // The body is what arrived, whatever the head claims: a relayed message
    // is sent on by its head's length.
    const xui32 bodyLen = len - ZURORA_HEAD_LEN;
    if (h->mLen != bodyLen) {
        SLDLOG(LOG_MIN, "ZurOra length mismatch [mLen=%u][received=%u]", h->mLen, bodyLen);
        return;
    }
    if (sChkZurOraVersion(&h->mMsgVer) != uTrue)
        return;
    me->mZurOraHead = h;
    SldSpokeInfo* slot = me->mSlotOf(conn);
    SLDLOG(LOG_DEB0, "RECV. [inst=%d][slgMdgType=%s][userIdx=%d][src=%d:%d][dest=%d:%d]",
           slot != nullptr ? (xi32)(slot - me->mSpoke) : -1, zurOraType2Str(h->mMsgType),
           (xi32)h->mUserIdx, h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC, h->mDest.mInst);
    SLDLOG(LOG_DEB3, "[connInfo=%s]", bkCTCPConnPrintInfo(conn, nullptr, 0));
    switch (h->mMsgType) {
    case zurOraTypePrcInfo:
        if (me->mIsHub())
            me->mIdentify(conn, msg, len);
        break;
    case zurOraTypePrcInfoRes:
        // In the worker, on its link: the hub has taken it, and its passes
        // may run from now on.
        if (!me->mIsHub() && conn == me->mXdiConn) {
            me->mHubLink.mTook(conn);
            break;
        }
        SLDLOG(LOG_MIN, "invalid zurOraType [%d][src=%d:%d][dest=%d:%d]", (xi32)h->mMsgType,
               h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC, h->mDest.mInst);
        break;
    case zurOraTypeCtrlTbl:
        me->mReadCtrlTbl(conn, msg, len);
        break;
    case zurOraTypeCtrlTblRes:
    case zurOraTypeCtrlExtTCPTpRes:
        me->mReadAnswer(conn, msg);
        break;
    case zurOraTypeExtTCPStatus:
        if (!me->mIsHub())
            me->mHubLink.mDropForUsers(h);
        else if (me->mFromKnownPeer(conn, h) == uTrue)
            me->hExtTCPStatus(reinterpret_cast<ZurOra*>(msg));
        break;
    default:
        SLDLOG(LOG_MIN, "invalid zurOraType [%d][src=%d:%d][dest=%d:%d]", (xi32)h->mMsgType,
               h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC, h->mDest.mInst);
        break;
    }
    me->mZurOraHead = nullptr;
}

// A table-control request on the spoke port.
void SldComm::mReadCtrlTbl(BkCTCPConn* conn, const xc8* msg, xui32 len) {
    if (mFromKnownPeer(conn, mZurOraHead) != uTrue)
        return;
    SldCtrlTbl body;
    sGetBody(msg, len, &body, sizeof(body));
    SLDLOG(LOG_DEB3,
           "*** SldCtrlTbl ***\nmCtrlType   = %d\nmDOZOR      = %d:%d\nmKeyNum     = "
           "%d\nmKeyInfo[0] = %d:%.*s:%.*s",
           (xi32)body.mCtrlType, body.mDOZOR.mVC, body.mDOZOR.mInst, (xi32)body.mKeyNum,
           (xi32)body.mKeyInfo[0].mIsWCard, (int)sizeof(body.mKeyInfo[0].mKey),
           body.mKeyInfo[0].mKey, (int)sizeof(body.mKeyInfo[0].mVDN), body.mKeyInfo[0].mVDN);
    // In the worker, a request the hub forwarded: executed and answered
    // on this link. In the hub, one from a spoke: forwarded to the
    // worker, or executed when there is none.
    hCtrlTbl(nullptr, &body);
    if (!mIsHub())
        mTblCtrl.mReviewHold();
}

// The worker's answer to a table-control request, or a spoke's to an
// outgoing TCP request: back to the user that asked. A worker's answer
// first gives back the user's own index and opens the window of whoever
// asked by one; kept requests of it may follow.
void SldComm::mReadAnswer(BkCTCPConn* conn, xc8* msg) {
    ZurOraHeader* h = mZurOraHead;
    if (!mIsHub()) {
        mHubLink.mDropForUsers(h);
        return;
    }
    if (mFromKnownPeer(conn, h) != uTrue)
        return;
    xui32 asker = 0;
    const bool fromWorker = conn == mXdiConn || mTblCtrl.mIsRetiring(conn);
    if (h->mMsgType == zurOraTypeCtrlTblRes && !fromWorker) {
        // Table control goes to the worker alone, which answers the
        // requests it holds: a spoke has no table-control request to
        // answer.
        if (mSpokeAnswerGate.mPass() == uTrue)
            SLDLOG(LOG_MIN,
                   "dropped CtrlTblRes from a spoke: only the worker answers table control "
                   "[src=%d:%d][connInfo=%s]",
                   h->mSrc.mVC, h->mSrc.mInst, bkCTCPConnPrintInfo(conn, nullptr, 0));
        return;
    }
    if (h->mMsgType == zurOraTypeCtrlTblRes && mTblCtrl.mUnstamp(h, conn, &asker) != uTrue)
        return;
    mBypassSpoke2User(reinterpret_cast<ZurOra*>(msg));
    mTblCtrl.mAnswered(asker);
}

// A PrcInfo on the spoke port: the database worker (the hub's own block
// name, from the hub's own IPC address) or a spoke (its slot from the source
// instance). A refused connection is closed and touched no more.
void SldComm::mIdentify(BkCTCPConn* conn, const xc8* msg, xui32 len) {
    SldPrcInfo body;
    sGetBody(msg, len, &body, sizeof(body));
    const ZurOraHeader* h = reinterpret_cast<const ZurOraHeader*>(msg);
    // What the answer echoes, whatever runs before it is built.
    const ZurOraHeader req = *h;
    xc8 peer[64];
    Boolean ownAddr = mIsOwnHostAddr(conn, peer, sizeof(peer));
    xui32 inst = h->mSrc.mInst;
    SLDLOG(LOG_INFO, "PrcInfo [blkName=%.*s][inst=%u][peer=%s]", (int)sizeof(body.mBlkName),
           body.mBlkName, inst, peer);

    SldSpokeInfo* had = mSlotOf(conn);
    if (fieldEquals(body.mBlkName, sizeof(body.mBlkName), mSldApp->mMyInfo.mAppName)) {
        if (ownAddr != uTrue) {
            SLDLOG(LOG_MIN, "refused worker PrcInfo from another address [peer=%s]", peer);
            if (had != nullptr && had->mConn == conn)
                had->mConn = nullptr, mSetSlotValid(had, uFalse);
            if (mXdiConn == conn) {
                mXdiConn = nullptr;
                mTblCtrl.mRetireWorker(conn, "its PrcInfo came from another address");
                mTblCtrl.mHoldChanged();
                return;
            }
            bkCTCPRequestDisConn(mSpokeComm, conn);
            return;
        }
        if (mTblCtrl.mIsRetiring(conn))
            return; // a link let go stays let go
        if (had != nullptr && had->mConn == conn) {
            had->mConn = nullptr;
            mSetSlotValid(had, uFalse);
            bkCTCPConnSetUserPtr(conn, nullptr);
        }
        // One worker executes table control at a time. The one it takes
        // over is let go: it may still execute what its socket held, so the
        // new one gets requests only after the old one has closed its side
        // and the hand-back is over.
        BkCTCPConn* old = mXdiConn;
        if (old != nullptr && old != conn) {
            mXdiConn = nullptr;
            mTblCtrl.mRetireWorker(old, "another worker linked");
        }
        mXdiConn = conn;
        // The worker's answers come in batches, and what the hub forwards in
        // one pass goes in one write (a write that fails ends the link, and
        // what it carried is answered as the link's loss says).
        bkCTCPConnSetBatch(conn, 32);
        mTblCtrl.mWorkerLinked(old == nullptr);
        // The worker learns that the hub has taken it: its passes may start
        // once it reads this. Order matters: the segment's mark is cleared
        // while table control moves (a worker let go, the hand-over) before
        // the answer goes, so that a worker that reads the mark after the
        // answer sees control moving until the hand-back is over.
        // mWorkerLinked has published it already; published again here so
        // that the order does not rest on what that does.
        if (mXdiConn == conn) {
            mSldApp->mPublishComplete();
            mMkPrcInfoRes(&req);
            mSendZurOra2Xdi();
        }
        return;
    }
    if (mTblCtrl.mIsRetiring(conn))
        return; // a worker link let go becomes nothing else
    if (inst >= SLD_MAX_SPOKE) {
        SLDLOG(LOG_MIN, "invalid spoke instance [%u][peer=%s]", inst, peer);
        if (had != nullptr && had->mConn == conn)
            had->mConn = nullptr, mSetSlotValid(had, uFalse);
        if (mXdiConn == conn) {
            mXdiConn = nullptr;
            mTblCtrl.mRetireWorker(conn, "its link named itself a spoke");
            mTblCtrl.mHoldChanged();
            return;
        }
        bkCTCPRequestDisConn(mSpokeComm, conn);
        return;
    }
    if (mXdiConn == conn) {
        mXdiConn = nullptr;
        mTblCtrl.mWorkerGone(conn, "its link named itself a spoke");
    }
    SldSpokeInfo* slot = &mSpoke[inst];
    if (had != nullptr && had != slot && had->mConn == conn) {
        // The same connection now names another instance: it leaves its slot.
        had->mConn = nullptr;
        mSetSlotValid(had, uFalse);
    }
    if (slot->mConn == conn) {
        // A repeated PrcInfo.
    } else if (slot->mConn != nullptr) {
        // A reconnect while the old link is still open: the old one goes,
        // validity and announcements stay as they were.
        bkCTCPRequestDisConn(mSpokeComm, slot->mConn);
        slot->mConn = conn;
    } else {
        slot->mInstId = (xui16)inst;
        slot->mConn = conn;
        if (slot->mDpass != nullptr) {
            mSetSlotValid(slot, uTrue);
            hSpokeConnected((xui16)inst);
        }
    }
    // A failed announcement closed this very connection: leave it alone.
    if (slot->mConn != conn) {
        SLDLOG(LOG_INFO, "number of spoke %d", mNumSpoke);
        return;
    }
    bkCTCPConnSetUserPtr(conn, slot);
    SLDLOG(LOG_INFO, "number of spoke %d", mNumSpoke);
}

void SldComm::sHandleSpokeEvent(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPState state) {
    SLD_TRACE();
    SldComm* me = commOf(ent);
    xc8 st[32];
    SLDLOG(LOG_INFO, "TCP event [%s][connInfo=%s]", bkCTCPState2Str(state, st),
           bkCTCPConnPrintInfo(conn, nullptr, 0));
    if (me == nullptr || conn == nullptr)
        return;
    BkCTCPConnInfo info;
    if (bkCTCPConnGetInfo(conn, &info) != bkRtn_SUCCESS)
        return;
    bool closing =
        state == bkCTCPStateCLOSE || state == bkCTCPStateABORT || state == bkCTCPStateCANCEL;
    if (info.mChoice == bkCTCPChoiceGClient && state == bkCTCPStateCONNECTED) {
        me->mAddPending(&me->mSpokePending, conn);
    } else if (info.mChoice == bkCTCPChoiceGClient && closing) {
        me->mForgetPending(&me->mSpokePending, conn);
        SldSpokeInfo* slot = me->mSlotOf(conn);
        if (slot != nullptr && slot->mConn == conn) {
            me->mDropSpokeConn(slot, uFalse);
            SLDLOG(LOG_INFO, "number of spoke %d", me->mNumSpoke);
        } else if (me->mXdiConn == conn) {
            me->mXdiConn = nullptr;
            me->mTblCtrl.mWorkerGone(conn, "closed");
        } else {
            me->mTblCtrl.mRetiringClosed(conn);
        }
    } else if (info.mChoice == bkCTCPChoiceClient && !me->mIsHub()) {
        if (closing) {
            if (me->mXdiConn == conn) {
                me->mHubLink.mLost();
                me->mActSpokeComm();
            }
        } else if (state == bkCTCPStateCONNECTED) {
            if (me->mXdiConn == conn && me->mTblCtrl.mHolding == uTrue)
                me->mTblCtrl.mApplyHold(conn);
            me->hXdiConnConnected();
        }
    }
}

// ---- Descriptor links (hub) -------------------------------------------------

void SldComm::sHandleDpRead(BkDPassEntity*, BkDPassConn*, xi32 fd, void*, xi32) {
    SLD_TRACE();
    // The hub only sends descriptors; one that arrives anyway is not kept.
    if (fd >= 0)
        close(fd);
}

void SldComm::sHandleDpEvent(BkDPassEntity* ent, BkDPassConn* conn, BkDPassState state) {
    SLD_TRACE();
    SldComm* me = commOf(ent);
    SLDLOG(LOG_INFO, "DPass event [%s][connInfo=%s]", bkDPassState2Str(state),
           bkDPassConnPrintInfo(conn));
    if (me == nullptr || conn == nullptr)
        return;
    BkDPassConnInfo info;
    if (bkDPassConnGetInfo(conn, &info) != bkRtn_SUCCESS)
        return;
    if (state == bkDPassStateCONNECTED && info.mChoice == bkDPassChoiceGClient) {
        info.mRemoteName[BK_DPASS_NAME_LEN - 1] = 0;
        xi32 i = slotFromName(info.mRemoteName);
        if (i < 0) {
            SLDLOG(LOG_MIN, "invalid spoke socket name [%s]", info.mRemoteName);
            bkDPassRequestDisConn(me->mSpokeDpComm, conn);
            return;
        }
        SldSpokeInfo* slot = &me->mSpoke[i];
        // A new descriptor link completes the pair again, also over an
        // earlier one the hub has not yet seen go (a restarted spoke): the
        // announcements go out again, the count only when the slot was not
        // valid.
        slot->mDpass = conn;
        if (slot->mConn != nullptr) {
            me->mSetSlotValid(slot, uTrue);
            me->hSpokeConnected((xui16)i);
        }
        if (slot->mDpass == conn)
            bkDPassConnSetUserPtr(conn, slot);
        SLDLOG(LOG_INFO, "number of spoke %d", me->mNumSpoke);
    } else if (state == bkDPassStateOVERFLOW) {
        // The hand-off being made finds this link's queue full: the link
        // stays, the hand-off tries the next spoke.
        me->mDpOverflow = uTrue;
    } else if (state == bkDPassStateCLOSE || state == bkDPassStateABORT) {
        void* p = nullptr;
        bkDPassConnGetUserPtr(conn, &p);
        SldSpokeInfo* slot = static_cast<SldSpokeInfo*>(p);
        if (slot >= me->mSpoke && slot < me->mSpoke + SLD_MAX_SPOKE && slot->mDpass == conn)
            me->mDropSpokeDpass(slot, uFalse);
        SLDLOG(LOG_INFO, "number of spoke %d", me->mNumSpoke);
    }
}

// ---- Announcements and relays (hub) -----------------------------------------

void SldComm::hSpokeConnected(xui16 inst) {
    SLD_TRACE();
    if (inst >= SLD_MAX_SPOKE || mSldApp == nullptr || mSldApp->mDhMgr == nullptr ||
        mSldApp->mDhMgr->mGetTrspHash() == nullptr)
        return;
    SldSpokeInfo* slot = &mSpoke[inst];
    SldAppInfo* my = &mSldApp->mMyInfo;
    SldTrspHash* tbl = mSldApp->mDhMgr->mGetTrspHash();
    xui32 vc = mSldApp->mDhMgr->mGetVcId();
    mMkZurOraHeader(zurOraTypeCtrlLocExtTp);
    mZurOraBuff.mHeader.mDest.mInst = (xui8)inst;
    SldCtrlLocExtTp* b = &mZurOraBuff.mBody.mCtrlLocExtTp;
    tbl->mRewind(vc, nullptr, 0);
    xc8* key = nullptr;
    xui32 keyLen = 0, uidx = 0, ridx = 0;
    SldTrspSvr* rec = nullptr;
    while (tbl->mNext(vc, &key, &keyLen, &rec, &uidx, &ridx) == uTrue) {
        if (key == nullptr || keyLen < sizeof(SldTpProt) ||
            reinterpret_cast<TrspKey*>(key)->mProt != sldTpProtUDP)
            continue;
        memset(b, 0, sizeof(*b));
        b->mIsUE = rec->mInfo.mClass == Trsp_Class_UE ? uTrue : uFalse;
        b->mIsSigComp = rec->mInfo.mSigComp;
        b->mIsAcceptAll = rec->mAllow;
        b->mIMSEntType = my->mAppType;
        b->mProt = rec->mProt;
        b->mIPver = rec->mIPver;
        b->mListen = rec->mAddr;
        if (mSendToSpoke(slot, &mZurOraBuff) != uTrue)
            break;
    }
}

Boolean SldComm::mBypassSpoke2User(ZurOra* msg) {
    SLD_TRACE();
    if (mUserPid == nullptr || mUserUid == nullptr || mRelayable(msg, "user") != uTrue)
        return uFalse;
    ZurOraHeader* h = &msg->mHeader;
    SldUserKey key;
    memset(&key, 0, sizeof(key));
    key.mPrcType = h->mMsgType == zurOraTypeCtrlTblRes ? sldPrcTypeDOZOR : sldPrcTypeApp;
    key.mInst = h->mDest.mInst;
    xHostID host = 0;
    if (haGetActHostID(h->mDest.mVC, &host) != haRtn_SUCCESS) {
        SLDLOG(LOG_MIN, "FAIL! haGetActHostID() [VcId=%d]", h->mDest.mVC);
        return uFalse;
    }
    key.mHost = host;
    SldUserPIDEntry* e = nullptr;
    if (mUserPid->mFindEntry(&key, sizeof(key), &e) != uTrue || e == nullptr) {
        SLDLOG(LOG_MIN, "FAIL! user-app info is not exist [VC=%d][Inst=%d][Host=%d]", h->mDest.mVC,
               key.mInst, key.mHost);
        return uFalse;
    }
    SldUserInfo* user = nullptr;
    if (mUserUid->mFind((xi32)e->mBase, &user) != uTrue || user == nullptr) {
        SLDLOG(LOG_MIN, "FAIL! user-app info is not exist [uid=%d]", (xi32)e->mBase);
        return uFalse;
    }
    if (user->mConn == nullptr) {
        SLDLOG(LOG_MIN, "FAIL! user-app TCPConn is not exist");
        return uFalse;
    }
    return mSendZurOra2User(user, msg);
}

void SldComm::hExtTCPStatus(ZurOra* msg) {
    SLD_TRACE();
    if (mUserUid == nullptr || mRelayable(msg, "users") != uTrue)
        return;
    SldUserInfo* user = nullptr;
    xi32 uid = 0;
    mUserUid->mRewind();
    while (mUserUid->mNext(&user, &uid) == uTrue) {
        if (user->mUserKey.mPrcType == sldPrcTypeDOZOR)
            mSendZurOra2User(user, msg);
    }
}

void SldComm::hRegDereg(ZurOra* msg) {
    SLD_TRACE();
    if (mRelayable(msg, "spokes") != uTrue)
        return;
    for (xui32 i = 0; i < SLD_MAX_SPOKE; i++) {
        if (mSpoke[i].mIsValid == uTrue)
            mSendToSpoke(&mSpoke[i], msg);
    }
}

// ---- Descriptor hand-off (hub) ----------------------------------------------

// Ascending round robin over the valid slots; a failed pass loses that
// slot's descriptor link and the next slot is tried in the same call. A
// link whose queue is full (OVERFLOW) is kept: the next slot is tried, and
// a connection that no slot could take is counted and logged.
Boolean SldComm::mBypassTcpFd(BkCTCPConn* conn) {
    SLD_TRACE();
    BkCTCPConnInfo info;
    // The record travels as its image: no address of this process goes out.
    BkCTCPConn image;
    if (conn == nullptr || mSpokeDpComm == nullptr ||
        bkCTCPConnGetInfo(conn, &info) != bkRtn_SUCCESS ||
        bkCTCPConnMakeImage(conn, &image) != bkRtn_SUCCESS)
        return uFalse;
    xui32 full = 0;
    for (xui32 n = 0; n < SLD_MAX_SPOKE; n++) {
        xui32 s = mFdDistInst % SLD_MAX_SPOKE;
        mFdDistInst = (s + 1) % SLD_MAX_SPOKE;
        SldSpokeInfo* slot = &mSpoke[s];
        if (slot->mIsValid != uTrue || slot->mDpass == nullptr)
            continue;
        BkDPassSendFdOpt o;
        o.mArg = &image;
        o.mArgSize = bkCTCPConnGetSize();
        mDpOverflow = uFalse;
        if (bkDPassConnSendFd(mSpokeDpComm, slot->mDpass, info.mFd, &o) == bkRtn_SUCCESS) {
            SLDLOG(LOG_DEB2, "fd pass [inst=%d][fd=%d]", (xi32)s, info.mFd);
            return uTrue;
        }
        if (mDpOverflow == uTrue) {
            mDpOverflow = uFalse;
            full++;
            continue;
        }
        mDropSpokeDpass(slot, uTrue);
    }
    if (full > 0)
        mNoteDpRefused();
    return uFalse;
}

// The first refusal of a burst at once, then the refusals since the last
// line at most once a second (the gate's timer writes the last count).
void SldComm::mNoteDpRefused() {
    mDpRefused++;
    if (mDpRefusedGate.mPass() == uTrue)
        SLDLOG(LOG_MIN, "fd pass refused: every descriptor queue full [refused=%u][total=%u]", 1u,
               mDpRefused);
}

void SldComm::sCountDpRefused(void* arg, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN, "fd pass refused: every descriptor queue full [refused=%u][total=%u]",
           c.mLeftOut, static_cast<SldComm*>(arg)->mDpRefused);
}

// ---- The worker's link (worker; the hub forwards on it too) -----------------

void SldComm::hXdiConnConnected() {
    SLD_TRACE();
    if (mSldApp == nullptr)
        return;
    // Nothing of this link may run on a segment the hub no longer serves:
    // without the current one the link goes, unannounced.
    if (!mHubLink.mSegReady()) {
        mDropHubLink();
        return;
    }
    // The worker executes what the hub forwards from now on: what the hub
    // wrote meanwhile is learnt from the tables before the worker's first
    // write.
    if (mSldApp->mDhMgr != nullptr)
        mSldApp->mDhMgr->mTableControlTaken();
    mHubLink.mUp(bkClockWorldMs());
    SldAppInfo* my = &mSldApp->mMyInfo;
    mMkZurOraHeader(zurOraTypePrcInfo);
    SldPrcInfo* b = &mZurOraBuff.mBody.mPrcInfo;
    memset(b, 0, sizeof(*b));
    b->mPrcType = sldPrcTypeZIDIZ;
    b->mIMSEntType = my->mAppType;
    b->mHostID = my->mHostId;
    memcpy(b->mBlkName, my->mAppName, strnlen(my->mAppName, sizeof(b->mBlkName) - 1));
    mSendZurOra2Xdi();
    mTblCtrl.mHoldChanged();
}

void SldComm::mDropHubLink() {
    BkCTCPConn* c = mXdiConn;
    mXdiConn = nullptr;
    if (c != nullptr)
        bkCTCPRequestDisConn(mSpokeComm, c);
}

Boolean SldComm::mSendZurOra2Xdi(ZurOra* msg) {
    SLD_TRACE();
    ZurOra* m = msg != nullptr ? msg : &mZurOraBuff;
    ZurOraHeader* h = &m->mHeader;
    if (mRelayable(m, "the worker") != uTrue)
        return uFalse;
    if (mXdiConn == nullptr ||
        bkCTCPConnSend(mXdiConn, (xc8*)m, ZURORA_HEAD_LEN + h->mLen, uTrue) != bkRtn_SUCCESS) {
        SLDLOG(LOG_MIN, "FAIL! bkCTCPConnSend() [mXdiConn=0x%X][connInfo=%s]",
               (xui32)(uintptr_t)mXdiConn,
               mXdiConn != nullptr ? bkCTCPConnPrintInfo(mXdiConn, nullptr, 0) : "NULL");
        return uFalse;
    }
    SLDLOG(LOG_DEB0, "SEND. [zurOraType=%s][userIdx=%d][src=%d:%d][dest=%d:%d]",
           zurOraType2Str(h->mMsgType), (xi32)h->mUserIdx, h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC,
           h->mDest.mInst);
    return uTrue;
}
