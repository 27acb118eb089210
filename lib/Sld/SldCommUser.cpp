// The user side of the messaging object as far as the spoke side and the
// control handlers need it: the user tables, sending to one user and
// removing users. The user link adds the port, the registration dispatch
// and the watchdog.
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"

#include <cstring>

void SldComm::sHandleUserRead(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* msg, xui32 len) {
    void* p = nullptr;
    bkCTCPGetUserPtr(ent, &p);
    SldComm* me = static_cast<SldComm*>(p);
    if (me == nullptr || msg == nullptr || len < ZURORA_HEAD_LEN)
        return;
    ZurOraHeader* h = reinterpret_cast<ZurOraHeader*>(msg);
    me->mZurOraHead = h;
    if (sChkZurOraVersion(&h->mMsgVer) == uTrue) {
        // The user link's dispatch takes the message from here.
        SLOG(LOG_MIN, "invalid zurOraType [%d][src=%d:%d][dest=%d:%d]", (xi32)h->mMsgType,
             h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC, h->mDest.mInst);
        SLOG(LOG_DEB3, "[connInfo=%s]", bkCTCPConnPrintInfo(conn, nullptr, 0));
    }
    me->mZurOraHead = nullptr;
}

void SldComm::sHandleUserEvent(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPState state) {
    void* p = nullptr;
    bkCTCPGetUserPtr(ent, &p);
    SldComm* me = static_cast<SldComm*>(p);
    xc8 st[32];
    SLOG(LOG_INFO, "TCP event [%s][connInfo=%s]", bkCTCPState2Str(state, st),
         bkCTCPConnPrintInfo(conn, nullptr, 0));
    if (me == nullptr || conn == nullptr ||
        (state != bkCTCPStateCLOSE && state != bkCTCPStateABORT))
        return;
    void* up = nullptr;
    bkCTCPConnGetUserPtr(conn, &up);
    SldUserInfo* user = static_cast<SldUserInfo*>(up);
    if (user != nullptr && user->mConn == conn) {
        user->mConn = nullptr; // gone already: the removal must not close it again
        me->mRmUserInfo(user);
    }
}

Boolean SldComm::mMkUserInfo(BkCTCPConn* conn, xui8 inst, SldPrcInfo* info) {
    if (mUserUid == nullptr || mUserPid == nullptr || info == nullptr)
        return uFalse;
    xi32 uid = 0;
    SldUserInfo* user = nullptr;
    if (mUserUid->mPreSet(&uid, &user) != uTrue || user == nullptr) {
        SLOG(LOG_MIN, "FAIL! mUserUid->mPreSet [error=%s]", errorData.string);
        return uFalse;
    }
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
            if (mUserUid->mFind((xi32)e->mBase, &old) == uTrue && old != nullptr && old != user) {
                if (old->mConn != nullptr)
                    bkCTCPRequestDisConn(mUserComm, old->mConn);
                old->mConn = nullptr;
                mUserUid->mReset((xi32)e->mBase);
            }
            e->mBase = (xui32)uid;
        } else {
            xui32* v = mUserPid->mPreSet(&user->mUserKey, sizeof(SldUserKey), nullptr, nullptr);
            if (v == nullptr) {
                // No room for the key: the registration is undone.
                SLOG(LOG_MIN, "FAIL! mUserPid->mPreSet [error=%s]", errorData.string);
                if (conn != nullptr)
                    bkCTCPConnSetUserPtr(conn, nullptr);
                mUserUid->mReset(uid);
                return uFalse;
            }
            *v = (xui32)uid;
        }
    } else if (info->mPrcType == sldPrcTypeERRHdler) {
        mEhUser = user;
    }
    SLOG(LOG_DEB2, "%s [host=%d][inst=%d]", sldPrcType2Str(info->mPrcType), info->mHostID, inst);
    SLOG(LOG_DEB3, "Make UserInfo [uid=%d/%d][pid=%d/%d]", mUserUid->mHoldBucket,
         mUserUid->mMaxBucketNum, mUserPid->mHoldEntry, mUserPid->mMaxEntryNum);
    return uTrue;
}

void SldComm::mRmUserInfo(SldUserInfo* user) {
    if (mUserUid == nullptr || mUserPid == nullptr)
        return;
    if (user == nullptr) {
        SldUserInfo* u = nullptr;
        xi32 uid = 0;
        mUserUid->mRewind();
        while (mUserUid->mNext(&u, &uid) == uTrue)
            mRmUserInfo(u);
    } else {
        if (user->mConn != nullptr) {
            BkCTCPConn* c = user->mConn;
            user->mConn = nullptr;
            bkCTCPRequestDisConn(mUserComm, c);
        }
        if (user->mUserKey.mPrcType == sldPrcTypeDOZOR || user->mUserKey.mPrcType == sldPrcTypeApp)
            mUserPid->mReset(&user->mUserKey, sizeof(SldUserKey));
        mUserUid->mReset((xi32)user->mIdx);
        if (mEhUser == user)
            mEhUser = nullptr;
    }
    SLOG(LOG_DEB3, "Remove UserInfo [uid=%d:%d][pid=%d:%d]", mUserUid->mHoldBucket,
         mUserUid->mMaxBucketNum, mUserPid->mHoldEntry, mUserPid->mMaxEntryNum);
}

Boolean SldComm::mSendZurOra2User(SldUserInfo* user, ZurOra* msg) {
    if (user == nullptr) {
        SLOG(LOG_WARN, "SldUserInfo is invalid [0x%X]", 0u);
        return uTrue;
    }
    ZurOra* m = msg != nullptr ? msg : &mZurOraBuff;
    ZurOraHeader* h = &m->mHeader;
    if (user->mConn == nullptr ||
        bkCTCPConnSend(user->mConn, (xc8*)m, ZURORA_HEAD_LEN + h->mLen, uTrue) != bkRtn_SUCCESS) {
        SLOG(LOG_MIN, "FAIL! bkCTCPConnSend() [connInfo=%s]",
             user->mConn != nullptr ? bkCTCPConnPrintInfo(user->mConn, nullptr, 0) : "NULL");
        mRmUserInfo(user);
        return uFalse;
    }
    SLOG(LOG_DEB0, "SEND. [zurOraType=%s][userIdx=%d][src=%d:%d][dest=%d:%d]",
         zurOraType2Str(h->mMsgType), (xi32)h->mUserIdx, h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC,
         h->mDest.mInst);
    SLOG(LOG_DEB3, "[prcType=%s] [connInfo=%s]", sldPrcType2Str(user->mUserKey.mPrcType),
         bkCTCPConnPrintInfo(user->mConn, nullptr, 0));
    return uTrue;
}
