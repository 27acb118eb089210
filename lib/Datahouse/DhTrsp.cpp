// Transport servers and TCM records of the entity's cluster. Address texts
// come from the wire: each is measured within its 46-byte field and refused
// when it has no terminator there.
#include "BkCTCP.h"
#include "DhEntity.h"
#include "DhLog.h"

#include <cstring>

// Keeps two shared tables of the entity's cluster, mTrspHash for transport servers and mTcmHash
// for TCM records, both keyed by protocol, address text and port. Each operation first has
// sMkTrspKey build that key, then makes its table call under mVcId and logs the outcome. An insert
// fills a local record, lets the table copy it, and ties a TCP or, for TCM records, also a TLS
// connection to the stored copy through the connection's user pointer. Searches hand out the
// pointer the table gives. Deleting a TCM record also requires that the caller's instance holds
// it.
Boolean DhEntity::sMkTrspKey(SldTpProt prot, const xc8* ip, xui16 port, TrspKey* key) {
    DH_TRACE("sMkTrspKey");
    if (key == nullptr)
        return uFalse;
    // The tables take the key as sizeof(TrspKey) raw bytes, so padding and the bytes behind the
    // text must be zero, or equal addresses would give different keys. An 8-character text leaves
    // the other 38 bytes of its field zero.
    memset(static_cast<void*>(key), 0, sizeof(*key));
    key->mProt = prot;
    key->mAddr.mPort = port;
    // Protocol and port are already set by now, so a key is usable only after uTrue.
    if (ip == nullptr)
        return uFalse;
    // strnlen gives the field's full size when it meets no terminator: 45 characters is the
    // longest text accepted. An empty text passes and gives a key of protocol and port alone.
    const size_t n = strnlen(ip, sizeof(key->mAddr.mIPAddr));
    if (n == sizeof(key->mAddr.mIPAddr))
        return uFalse;
    memcpy(key->mAddr.mIPAddr, ip, n);
    return uTrue;
}

namespace {

// The address text for a log line, never read past its field.
struct AddrText {
    // A null address gives an empty text and port 0, which lets the methods build this before they
    // check their arguments.
    explicit AddrText(const SldTpAddr* a) {
        memset(mText, 0, sizeof(mText));
        if (a != nullptr)
            memcpy(mText, a->mIPAddr, sizeof(a->mIPAddr));
        mPort = a != nullptr ? a->mPort : 0;
    }
    // One byte more than the field: it stays zero and ends the text even when all 46 copied bytes
    // are in use.
    xc8 mText[sizeof(SldTpAddr::mIPAddr) + 1];
    int mPort;
};

} // namespace

Boolean DhEntity::mInsertTrsp(SldTpProt prot, BkIPvMode ipver, SldTpAddr* addr, void* conn,
                              TrspServiceInfo* info, Boolean allow, SldTrspSvr** trsp) {
    DH_TRACE("mInsertTrsp");
    AddrText at(addr);
    TrspKey key;
    // The null tests must stay ahead of sMkTrspKey, whose arguments already dereference addr.
    if (addr == nullptr || info == nullptr || mTrspHash == nullptr ||
        sMkTrspKey(prot, addr->mIPAddr, addr->mPort, &key) != uTrue) {
        DHLOG(LOG_MIN, "FAIL! TrspHash::mInsert [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uFalse;
    }
    SldTrspSvr rec;
    // The table copies the whole record, padding included, into shared memory, so no stray stack
    // bytes may remain in it.
    memset(static_cast<void*>(&rec), 0, sizeof(rec));
    rec.mProt = prot;
    rec.mIPver = ipver;
    rec.mAddr = *addr;
    rec.mInfo = *info;
    rec.mAllow = allow;
    // For other protocols conn is not kept and the zeroed member stands.
    if (prot == sldTpProtTCP)
        rec.u.mTcpConn = static_cast<BkCTCPConn*>(conn);
    DHLOG(LOG_DEB2, "[mClass=%d][mSigComp=%d][mAllow=%d]", (int)info->mClass, (int)info->mSigComp,
          (int)allow);
    // A key already present is refused, not overwritten: changing a server's record this way takes
    // a delete first. A full region gives nullptr too.
    SldTrspSvr* stored = mTrspHash->mInsert(mVcId, &key, sizeof(key), &rec, nullptr, nullptr);
    if (stored == nullptr) {
        DHLOG(LOG_MIN, "FAIL! TrspHash::mInsert [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uFalse;
    }
    // The connection must point at the table's copy, since rec ends with this call.
    if (prot == sldTpProtTCP)
        bkCTCPConnSetUserPtr(static_cast<BkCTCPConn*>(conn), stored);
    if (trsp != nullptr)
        *trsp = stored;
    DHLOG(LOG_DEB2, "Success! TrspHas::mInsert [prot=%d][addr=%s:%d]", (int)prot, at.mText,
          at.mPort);
    return uTrue;
}

// On failure *trsp is left untouched, so the caller has to test the result before using it.
Boolean DhEntity::mSearchTrsp(SldTpProt prot, SldTpAddr* addr, SldTrspSvr** trsp) {
    DH_TRACE("mSearchTrsp");
    AddrText at(addr);
    TrspKey key;
    SldTrspSvr* found = nullptr;
    if (addr != nullptr && mTrspHash != nullptr &&
        sMkTrspKey(prot, addr->mIPAddr, addr->mPort, &key) == uTrue &&
        mTrspHash->mLookup(mVcId, &key, sizeof(key), &found, nullptr, nullptr, uFalse) == uTrue) {
        if (trsp != nullptr)
            *trsp = found;
        DHLOG(LOG_DEB2, "Success! TrspHash::mLookup [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uTrue;
    }
    DHLOG(LOG_MIN, "FAIL! TrspHash::mLookup [prot=%d][addr=%s:%d]", (int)prot, at.mText, at.mPort);
    return uFalse;
}

// Removes the record whichever instance put it there; only mDeleteTcm checks a holder.
Boolean DhEntity::mDeleteTrsp(SldTpProt prot, SldTpAddr* addr) {
    DH_TRACE("mDeleteTrsp");
    AddrText at(addr);
    TrspKey key;
    if (addr != nullptr && mTrspHash != nullptr &&
        sMkTrspKey(prot, addr->mIPAddr, addr->mPort, &key) == uTrue &&
        mTrspHash->mDelete(mVcId, &key, sizeof(key), nullptr) == uTrue) {
        DHLOG(LOG_DEB2, "Success! TrspHash::mDelete [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uTrue;
    }
    DHLOG(LOG_MIN, "FAIL! TrspHash::mDelete [prot=%d][addr=%s:%d]", (int)prot, at.mText, at.mPort);
    return uFalse;
}

// Only the destination goes into the key. A second record with the same protocol and destination
// is therefore refused even when its source differs; src is merely stored.
Boolean DhEntity::mInsertTcm(SldTpProt prot, BkIPvMode ipver, SldTpAddr* src, SldTpAddr* dest,
                             void* conn, xui32 inst, TrspServiceInfo* info, Boolean manual,
                             SldTcm** tcm) {
    DH_TRACE("mInsertTcm");
    AddrText at(dest);
    TrspKey key;
    if (src == nullptr || dest == nullptr || info == nullptr || mTcmHash == nullptr ||
        sMkTrspKey(prot, dest->mIPAddr, dest->mPort, &key) != uTrue) {
        DHLOG(LOG_MIN, "FAIL! TcmHash::mInsert [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uFalse;
    }
    SldTcm rec;
    memset(static_cast<void*>(&rec), 0, sizeof(rec));
    rec.mProt = prot;
    rec.mIPver = ipver;
    rec.mSrc = *src;
    rec.mDest = *dest;
    // Unlike in mInsertTrsp, conn is stored whatever the protocol is, so mProt has to be read
    // along with it.
    rec.u.mTcpConn = static_cast<BkCTCPConn*>(conn);
    rec.mInst = inst;
    rec.mInfo = *info;
    rec.mManual = manual;
    rec.mRecentlyUsed = uTrue;
    rec.mUserUid = 0;
    DHLOG(LOG_DEB2, "[mClass=%d][mSigComp=%d][mManual=%d]", (int)info->mClass, (int)info->mSigComp,
          (int)manual);
    SldTcm* stored = mTcmHash->mInsert(mVcId, &key, sizeof(key), &rec, nullptr, nullptr);
    if (stored == nullptr) {
        DHLOG(LOG_MIN, "FAIL! TcmHash::mInsert [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uFalse;
    }
    // The back pointer is set with the call that fits the connection's type; for other protocols
    // none is set.
    if (prot == sldTpProtTCP)
        bkCTCPConnSetUserPtr(static_cast<BkCTCPConn*>(conn), stored);
    else if (prot == sldTpProtTLS)
        dhSetConnUserPtr(static_cast<SslConn*>(conn), stored);
    if (tcm != nullptr)
        *tcm = stored;
    DHLOG(LOG_DEB2, "Success! TcmHash::mInsert [prot=%d][addr=%s:%d]", (int)prot, at.mText,
          at.mPort);
    return uTrue;
}

Boolean DhEntity::mSearchTcm(SldTpProt prot, SldTpAddr* dest, SldTcm** tcm) {
    DH_TRACE("mSearchTcm");
    AddrText at(dest);
    TrspKey key;
    SldTcm* found = nullptr;
    if (dest != nullptr && mTcmHash != nullptr &&
        sMkTrspKey(prot, dest->mIPAddr, dest->mPort, &key) == uTrue &&
        mTcmHash->mLookup(mVcId, &key, sizeof(key), &found, nullptr, nullptr, uFalse) == uTrue) {
        if (tcm != nullptr)
            *tcm = found;
        DHLOG(LOG_DEB2, "Success! TcmHash::mLookup [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uTrue;
    }
    DHLOG(LOG_MIN, "FAIL! TcmHash::mLookup [prot=%d][addr=%s:%d]", (int)prot, at.mText, at.mPort);
    return uFalse;
}

namespace {

// Carries the expected instance into tcmHeldBy and brings back the holder it saw.
struct TcmOwner {
    xui32 mInst;
    xui32 mHolder;
    // Stays false when the removal fails before a record was found to ask about.
    bool mAsked;
};

// mDeleteIf calls this with the region's lock held, and uTrue lets the removal go on. The holder
// is noted here because the record may change once the lock is released.
Boolean tcmHeldBy(SldTcm* rec, void* arg) {
    TcmOwner* o = static_cast<TcmOwner*>(arg);
    o->mAsked = true;
    o->mHolder = rec->mInst;
    return rec->mInst == o->mInst ? uTrue : uFalse;
}

} // namespace

// The record is looked up first, as a search does; the owner check is then
// made again under the region's lock together with the removal, so that no
// other process can replace the record between the two.
Boolean DhEntity::mDeleteTcm(SldTpProt prot, SldTpAddr* dest, xui32 inst) {
    DH_TRACE("mDeleteTcm");
    AddrText at(dest);
    TrspKey key;
    SldTcm* found = nullptr;
    if (dest == nullptr || mTcmHash == nullptr ||
        sMkTrspKey(prot, dest->mIPAddr, dest->mPort, &key) != uTrue ||
        mTcmHash->mLookup(mVcId, &key, sizeof(key), &found, nullptr, nullptr, uFalse) != uTrue) {
        DHLOG(LOG_MIN, "FAIL! TcmHash::mLookup [prot=%d][addr=%s:%d]", (int)prot, at.mText,
              at.mPort);
        return uFalse;
    }
    TcmOwner owner = {inst, found->mInst, false};
    // Another instance's record is turned down here without taking the writers' lock.
    if (found->mInst != inst) {
        DHLOG(LOG_MIN, "FAIL! different instId [%d(%d)]", (int)inst, (int)found->mInst);
        return uFalse;
    }
    if (mTcmHash->mDeleteIf(mVcId, &key, sizeof(key), tcmHeldBy, &owner, nullptr) != uTrue) {
        // Tells the failures apart. If instance 3 passed the first check and instance 5 then
        // replaced the record, tcmHeldBy notes 5 and the line shows 3(5). If the record vanished
        // instead, mAsked is false and the plain delete failure is logged, as it is when the
        // holder matched but releasing the lock failed.
        if (owner.mAsked && owner.mHolder != inst)
            DHLOG(LOG_MIN, "FAIL! different instId [%d(%d)]", (int)inst, (int)owner.mHolder);
        else
            DHLOG(LOG_MIN, "FAIL! TcmHash::mDelete [prot=%d][addr=%s:%d]", (int)prot, at.mText,
                  at.mPort);
        return uFalse;
    }
    DHLOG(LOG_DEB2, "Success! TcmHash::mDelete [prot=%d][addr=%s:%d]", (int)prot, at.mText,
          at.mPort);
    return uTrue;
}
