// Moving connections: by magic key an owner finds a record again and learns
// whether its slot still holds the same connection; a connected record can
// be taken out of its service (descriptor and a small description stay with
// the caller) and pushed into a service again; and a record image that came
// with a passed descriptor from another process is adopted.
//
// A received image is outside input: its texts are terminated inside their
// fields, its enumerations checked, and none of its pointers, descriptor
// number, slot index, key or timer id is kept. Its local address neither:
// that comes from the socket itself, and the world's clean-up never removes
// a socket file for an adopted record (another process bound it).
//
// Results of an adoption or a push-in: a refusal (BADARG, BADVAL) leaves the
// descriptor with the caller; SUCCESS means the service took it, and with
// no record handed back (*ppConn null) the service's own callback has
// already ended the connection and closed the descriptor.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPInt.h"
#include "BkLog.h"

#include "BkTTm.h"
#include "BkUtil.h"
#include "BkWorldInt.h"
#include "GenType.h"
#include "ULog.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// The description text of bkCTCPConnSpec2Str, rewritten by each call.
xc8 g_BkCTCPConnSpecStr[256];

bool isLive(BkCTCPConn* conn, BkCTCPEntity* ent, BkCTCPMagicKey key) {
    return conn->mEntity == ent && conn->mMagicKey == key && conn->mState == bkCTCPStateCONNECTED;
}

bool validBool(Boolean b) {
    return b == uFalse || b == uTrue;
}

// The local address as the socket has it, cleared when the socket is
// unnamed: getsockname writes only what the name holds.
void localAddrFromSocket(BkCTCPConn* c) {
    std::memset(&c->mLocAddr, 0, sizeof(c->mLocAddr));
    socklen_t len = sizeof(c->mLocAddr);
    if (getsockname(c->mFd, reinterpret_cast<sockaddr*>(&c->mLocAddr), &len) != 0)
        std::memset(&c->mLocAddr, 0, sizeof(c->mLocAddr));
}

// Terminates the received texts inside their fields.
void terminateTexts(BkCTCPConn* c) {
    c->mHostName[sizeof(c->mHostName) - 1] = 0;
    c->mLocalHostName[sizeof(c->mLocalHostName) - 1] = 0;
    c->mPortStr[sizeof(c->mPortStr) - 1] = 0;
    if (c->mConnType == bkCTCPConnTypeUnTCP) {
        c->mLocAddr.mUnAddr.sun_path[sizeof(c->mLocAddr.mUnAddr.sun_path) - 1] = 0;
        c->mPeerAddr.mUnAddr.sun_path[sizeof(c->mPeerAddr.mUnAddr.sun_path) - 1] = 0;
    }
}

// Zeroes what describes the sending process.
void clearProcessFields(BkCTCPConn* c) {
    c->mEntity = nullptr;
    c->mFd = -1;
    c->mHints.ai_addrlen = 0;
    c->mHints.ai_addr = nullptr;
    c->mHints.ai_canonname = nullptr;
    c->mHints.ai_next = nullptr;
    c->mArrId = 0;
    c->mUserPtr = nullptr;
    c->mCopyPtr = nullptr;
    c->mSoftTmID = 0;
    c->mSensorRdFd = nullptr;
    c->mSensorWrFd = nullptr;
    c->mSensorTimer = nullptr;
    c->mMsg = nullptr;
    c->mMagicKey = 0;
    c->mWorld = nullptr;
}

} // namespace

BkRtn bkCTCPConnGetMagicKey(BkCTCPConn* pConn, xui64* key) {
    if (pConn == nullptr || key == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetMagicKey : null input(%p,%p)", (void*)pConn, (void*)key);
        return bkRtn_BADARG;
    }
    *key = pConn->mMagicKey;
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPFindConn(BkCTCPEntity* pEntity, xui64 key, BkCTCPConn** ppConn) {
    if (pEntity == nullptr || ppConn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPFindConn : null input(%p,%p)", (void*)pEntity, (void*)ppConn);
        return bkRtn_BADARG;
    }
    if (pEntity->mConnArray == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPFindConn : invalid pEntity(%p). mConnArray is null",
                 (void*)pEntity);
        return bkRtn_BADVAL;
    }
    BkCTCPMagicKeyInternal k;
    k.mMagicKey = key;
    BkCTCPConn* conn = nullptr;
    if (pEntity->mConnArray->mFind(k.u.mIndex, &conn) != uTrue) {
        BKAPPLOG(LOG_MIN, "bkCTCPFindConn : invalid key (%u). err(%s)", k.u.mIndex,
                 errorData.string);
        return bkRtn_BADVAL;
    }
    if (conn->mMagicKey != key) {
        BKAPPLOG(LOG_MIN, "bkCTCPFindConn :(%s) have different magic key(0x%llx) != (0x%llx)",
                 conn->mPrintInfo(), static_cast<unsigned long long>(conn->mMagicKey),
                 static_cast<unsigned long long>(key));
        return bkRtn_BADVAL;
    }
    *ppConn = conn;
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPEntityTakeOut(BkCTCPEntity* pEntity, BkCTCPConn* pConn, BkCTCPConnSpec* connSpec) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPEntityTakeOut");
    if (pEntity == nullptr || pConn == nullptr || connSpec == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPEntityTakeOut : null input(%p,%p,%p)", (void*)pEntity,
                 (void*)pConn, (void*)connSpec);
        return bkRtn_BADARG;
    }
    if (pConn->mState != bkCTCPStateCONNECTED || pConn->mEntity == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPEntityTakeOut : invalid conn state(%s)",
                 bkCTCPState2Str(pConn->mState, nullptr));
        return bkRtn_BADVAL;
    }
    // Bytes read ahead cannot go back into the socket: they would be lost.
    if (pConn->mMsg != nullptr && pConn->mMsg->mAheadLen > 0) {
        BKAPPLOG(LOG_MIN, "bkCTCPEntityTakeOut : %s holds %u bytes read ahead", pConn->mPrintInfo(),
                 pConn->mMsg->mAheadLen);
        return bkRtn_BADSTATE;
    }
    connSpec->mFd = pConn->mFd;
    std::memcpy(&connSpec->mLocAddr, &pConn->mLocAddr, sizeof(BkCTCPAddr));
    std::memcpy(&connSpec->mPeerAddr, &pConn->mPeerAddr, sizeof(BkCTCPAddr));
    connSpec->mChoice = pConn->mChoice;
    connSpec->mState = pConn->mState;
    connSpec->mType = pConn->mConnType;
    // The expiry of a running soft close must never reach the freed slot.
    if (pConn->mSoftTmID != 0) {
        BkRtn r = bkMTmCancel(pConn->mWorld, pConn->mSoftTmID);
        if (r != bkRtn_SUCCESS) {
            BKAPPLOG(LOG_CRIT, "<BkCTCPConn::mCleanSoft> bkPTmCancel(%d) Fail.err(%s:%u)",
                     pConn->mSoftTmID, bkUtilRtn2Str(r), static_cast<unsigned>(r));
        }
        pConn->mSoftTmID = 0;
    }
    // The descriptor is handed on, not closed; what the pass gathered goes
    // out first, as it would have without batches.
    bkCTCPWriteGathered(pConn);
    pConn->mCleanData();
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPEntityTakeOut");
    return bkRtn_SUCCESS;
}

BkCTCPConn* BkCTCPEntity::mPushIn(BkCTCPConnSpec* connSpec) {
    if (connSpec->mFd < 0) {
        BKAPPLOG(LOG_MIN, "mPushIn : invalid fd(%d)<0 ", connSpec->mFd);
        return nullptr;
    }
    BkCTCPConn base;
    base.mInitConn(mWorld);
    base.mEntity = this;
    base.mIsSoftClose = uTrue;
    base.mOnePollRcvNum = mOnePollRcvNum;
    base.mPri = 1;
    base.mUserPtr = nullptr;
    base.mConnType = connSpec->mType;
    base.mChoice = connSpec->mChoice;
    if (connSpec->mType == bkCTCPConnTypeTCP) {
        BkAddr loc;
        std::memcpy(&loc, &connSpec->mLocAddr.mBkAddr, sizeof(loc));
        if (loc.mFamily == AF_INET || loc.mFamily == AF_INET6) {
            xc8 txt[64];
            txt[0] = 0;
            loc.mGetAddrStr(txt, sizeof(txt));
            bkCTCPCopyCut(base.mLocalHostName, sizeof(base.mLocalHostName), txt, sizeof(txt));
            base.mPortNum = loc.mGetPort();
        } else {
            base.mLocalHostName[0] = 0;
            base.mPortNum = loc.mGetPort();
        }
    } else {
        // Paths longer than the 47-character fields are cut, never overrun.
        bkCTCPCopyCut(base.mLocalHostName, sizeof(base.mLocalHostName),
                      connSpec->mLocAddr.mUnAddr.sun_path,
                      sizeof(connSpec->mLocAddr.mUnAddr.sun_path));
        bkCTCPCopyCut(base.mHostName, sizeof(base.mHostName), connSpec->mPeerAddr.mUnAddr.sun_path,
                      sizeof(connSpec->mPeerAddr.mUnAddr.sun_path));
        base.mPortNum = 0;
    }
    BkCTCPConn* conn = mTakeSlot(&base);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "mPushIn : mConnArray->mSet() Fail. err(%s)", errorData.string);
        return nullptr;
    }
    std::memcpy(&conn->mPeerAddr, &connSpec->mPeerAddr, sizeof(BkCTCPAddr));
    conn->mFd = connSpec->mFd;
    localAddrFromSocket(conn);
    BkCTCPMagicKey key = conn->mMagicKey;
    bkCTCPMakeConnected(this, conn);
    if (!isLive(conn, this, key)) {
        // The connected step failed and its abort closed the descriptor.
        connSpec->mFd = -1;
        return nullptr;
    }
    return conn;
}

BkRtn bkCTCPEntityPushIn(BkCTCPEntity* pEntity, BkCTCPConnSpec* connSpec, BkCTCPConn** ppConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPEntityPushIn");
    if (pEntity == nullptr || connSpec == nullptr || ppConn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPEntitPushIn : null input(%p,%p,%p)", (void*)pEntity,
                 (void*)connSpec, (void*)ppConn);
        return bkRtn_BADARG;
    }
    *ppConn = nullptr;
    const xi32 fd = connSpec->mFd;
    BkCTCPConn* conn = pEntity->mPushIn(connSpec);
    if (conn == nullptr && fd >= 0 && connSpec->mFd < 0) {
        // Taken, then ended by the service's own callback: not the caller's
        // to close any more.
        BKAPPLOG(LOG_MIN, "bkCTCPEntityPushIn : fd(%d) taken and closed by the connected step", fd);
        return bkRtn_SUCCESS;
    }
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPEntityPushIn : push in spec(%s) fail",
                 bkCTCPConnSpec2Str(connSpec));
        return bkRtn_BADVAL;
    }
    *ppConn = conn;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPEntityPushIn");
    return bkRtn_SUCCESS;
}

xc8* bkCTCPConnSpec2Str(BkCTCPConnSpec* connSpec) {
    if (connSpec == nullptr) {
        g_BkCTCPConnSpecStr[0] = 0;
        return g_BkCTCPConnSpecStr;
    }
    xc8 loc[64];
    xc8 peer[64];
    bkCTCPAddr2Str(connSpec->mType, &connSpec->mLocAddr, loc, sizeof(loc));
    bkCTCPAddr2Str(connSpec->mType, &connSpec->mPeerAddr, peer, sizeof(peer));
    std::snprintf(g_BkCTCPConnSpecStr, sizeof(g_BkCTCPConnSpecStr),
                  "fd(%d) loc(%s) peer(%s) ty(%s) ch(%s) st(%s)", connSpec->mFd, loc, peer,
                  bkCTCPConnType2Str(connSpec->mType), bkCTCPChoice2Str(connSpec->mChoice, nullptr),
                  bkCTCPState2Str(connSpec->mState, nullptr));
    return g_BkCTCPConnSpecStr;
}

BkRtn bkCTCPConnMakeImage(BkCTCPConn* pConn, BkCTCPConn* image) {
    if (pConn == nullptr || image == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnMakeImage : null input(%p,%p)", (void*)pConn, (void*)image);
        return bkRtn_BADARG;
    }
    if (image != pConn)
        std::memcpy(static_cast<void*>(image), pConn, sizeof(BkCTCPConn));
    clearProcessFields(image);
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPEntitySetConn(BkCTCPEntity* pEntity, BkCTCPConn* pConn, xi32 objFd,
                          BkCTCPConn** ppNewConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPEntitySetConn");
    if (pEntity == nullptr || pConn == nullptr) {
        BKAPPLOG(LOG_MIN, "Input param NULL");
        return bkRtn_BADARG;
    }
    if (ppNewConn != nullptr)
        *ppNewConn = nullptr;
    BkCTCPConn img;
    std::memcpy(static_cast<void*>(&img), pConn, sizeof(img));

    // Nothing of the image is trusted: out-of-range values end the adoption
    // here, with the descriptor still the caller's.
    if ((img.mConnType != bkCTCPConnTypeTCP && img.mConnType != bkCTCPConnTypeUnTCP) ||
        (img.mChoice != bkCTCPChoiceServer && img.mChoice != bkCTCPChoiceGClient &&
         img.mChoice != bkCTCPChoiceClient) ||
        static_cast<xui32>(img.mState) > static_cast<xui32>(bkCTCPStateBADDATA) ||
        static_cast<xui32>(img.mIPvMode) >= static_cast<xui32>(bkIPvModeMax) ||
        (img.mPri != 0 && img.mPri != 1) || !validBool(img.mIsSoftClose) ||
        !validBool(img.mForced) || !validBool(img.mIsEnable) || objFd < 0) {
        BKAPPLOG(
            LOG_MIN,
            "bkCTCPEntitySetConn : invalid image type(%d) choice(%d) state(%d) ipmode(%d) pri(%d) "
            "soft(%d) forced(%d) enable(%d) fd(%d)",
            static_cast<int>(img.mConnType), static_cast<int>(img.mChoice),
            static_cast<int>(img.mState), static_cast<int>(img.mIPvMode),
            static_cast<int>(img.mPri), static_cast<int>(img.mIsSoftClose),
            static_cast<int>(img.mForced), static_cast<int>(img.mIsEnable), objFd);
        return bkRtn_BADVAL;
    }
    terminateTexts(&img);
    clearProcessFields(&img);
    img.mEntity = pEntity;
    img.mWorld = pEntity->mWorld;
    img.mUserPtr = pEntity->mUserPtr;
    img.mFd = objFd;
    // mLocalHostName stays the image's text: it is only shown, never bound
    // or removed for a connected record.
    localAddrFromSocket(&img);

    BkCTCPConn* conn = pEntity->mTakeSlot(&img);
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "pEntity->mConnArray->mSet() Fail. err(%s)", errorData.string);
        return bkRtn_BADVAL;
    }
    BkCTCPMagicKey key = conn->mMagicKey;
    bkCTCPMakeConnected(pEntity, conn);
    if (!isLive(conn, pEntity, key)) {
        // The connected step reported ABORT and closed the descriptor: the
        // adoption happened, the caller no longer owns objFd.
        BKAPPLOG(LOG_MIN, "bkCTCPEntitySetConn : fd(%d) taken and closed by the connected step",
                 objFd);
        return bkRtn_SUCCESS;
    }
    if (conn->mSensorRdFd != nullptr) {
        conn->mSensorRdFd->mHandleCleanRdFd = nullptr;
        bkStopPathDrop(conn->mSensorRdFd);
    }
    if (ppNewConn != nullptr)
        *ppNewConn = conn;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPEntitySetConn");
    return bkRtn_SUCCESS;
}
