// User locations of the own cluster: the identity table and the wildcard
// table, each change reported to ZOZU and, with database use on, mirrored
// into the database. The requests are checked here and each change made
// here on the segment: an insert or replace through the table's writer,
// which calls the change notice bound to it (gssAppSync, DhEntity.cpp),
// the notices committed to ZOZU at once; a delete likewise, its notices
// committed once its mirror is done. Where each change is made against its
// mirror (the shadow request, the delete by key, the refusal or the record
// of changes not mirrored, as the load state says) is DhLocMirror.h's,
// which the change is handed to.
#include "DhEntity.h"
#include "DhLog.h"
#include "GssApi.h"
#include "URegExpr.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

const xui32 kLocKeyField = 128; // mKey and mVDN of a request record
const xui32 kVdnMax = 127;      // the stored VDN with its terminator in 128 bytes

// The key's length, or kLocKeyField when the field holds no terminator.
xui32 keyLenOf(const SldTblKeyInfo* key) {
    return (xui32)strnlen(key->mKey, kLocKeyField);
}

// The VDN of a request as the wildcard record stores it: at most 127
// characters and a terminator.
void vdnOf(const SldTblKeyInfo* key, xc8* out) {
    size_t n = strnlen(key->mVDN, kVdnMax);
    memcpy(out, key->mVDN, n);
    memset(out + n, 0, kLocKeyField - n);
}

// A key or VDN text for a log line or a row buffer: bounded by its field.
void textOf(const xc8* field, xc8* out /* 129 bytes */) {
    size_t n = strnlen(field, kLocKeyField);
    memcpy(out, field, n);
    out[n] = '\0';
}

// Key's entry put into table for the cluster vc, replacing the one there
// where overWrite; *idx: its entry.
template <class Table, class Rec>
Boolean putEntry(Table* table, xui8 vc, xc8* key, xui32 keyLen, Rec* rec, Boolean overWrite,
                 xui32* idx) {
    if (table == nullptr)
        return uFalse;
    if (overWrite)
        return table->mUpdate(vc, key, keyLen, rec, nullptr, idx);
    return table->mInsert(vc, key, keyLen, rec, nullptr, idx) != nullptr ? uTrue : uFalse;
}

} // namespace

Boolean DhEntity::mInsertLoc(SldTblKeyInfo* key, SldPrcAddr* loc, Boolean overWrite) {
    DH_TRACE("mInsertLoc");
    if (key == nullptr || loc == nullptr)
        return uFalse;
    const Boolean wcard = key->mIsWCard != uFalse ? uTrue : uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    if (keyLen >= kLocKeyField) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%.128s:%.128s][loc=%d:%d]", key->mIsWCard, keyText, vdnText,
              loc->mVC, loc->mInst);
        return uFalse;
    }
    SldWcData data; // a wildcard's record: its entry's, then its row's
    if (wcard) {
        data.mAddr = *loc;
        vdnOf(key, data.mVdn);
    }
    // The entry put, and its notices committed, first: its mirror follows.
    struct Put {
        DhEntity* dh;
        SldTblKeyInfo* key;
        xui32 keyLen;
        SldPrcAddr* loc;
        SldWcData* data;
        Boolean overWrite;
    } put = {this, key, keyLen, loc, &data, overWrite};
    DhLocChange c;
    c.mReq = key;
    c.mOverWrite = overWrite;
    c.mKeyLen = keyLen;
    c.mKeyText = keyText;
    c.mVdnText = vdnText;
    c.mLoc = loc;
    c.mWcData = &data;
    c.mMakeArg = &put;
    c.mMake = [](void* arg, xui32* rIdx) {
        const Put& p = *static_cast<const Put*>(arg);
        DhEntity& e = *p.dh;
        Boolean ok = uFalse;
        if (p.key->mIsWCard != uFalse) {
            ok = putEntry(e.mUidWcHash, e.mVcId, p.key->mKey, p.keyLen, p.data, p.overWrite, rIdx);
            DHLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", *rIdx);
        } else {
            SldPrcAddr addr = *p.loc;
            ok = putEntry(e.mUidHash, e.mVcId, p.key->mKey, p.keyLen, &addr, p.overWrite, rIdx);
            DHLOG(LOG_DEB3, "[uidHashRIdx=%d]", *rIdx);
        }
        if (ok == uTrue)
            gssAppCommit(e.mGss);
        return ok;
    };
    if (mLocMirror.mMirrorChange(c) != DhLocAnswer::done) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
              loc->mInst);
        return uFalse;
    }
    DHLOG(LOG_DEB2, "Success! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
          loc->mInst);
    return uTrue;
}

Boolean DhEntity::mSearchLoc(SldTblKeyInfo* key, SldPrcAddr* loc) {
    DH_TRACE("mSearchLoc");
    if (key == nullptr || loc == nullptr)
        return uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    Boolean hit = uFalse;
    if (keyLen < kLocKeyField) {
        if (key->mIsWCard != uFalse) {
            SldWcData* data = nullptr;
            if (mUidWcHash != nullptr &&
                mUidWcHash->mLookup(mVcId, key->mKey, keyLen, &data, nullptr, nullptr, uFalse) ==
                    uTrue &&
                data != nullptr) {
                *loc = data->mAddr;
                hit = uTrue;
            }
        } else {
            SldPrcAddr* addr = nullptr;
            if (mUidHash != nullptr &&
                mUidHash->mLookup(mVcId, key->mKey, keyLen, &addr, nullptr, nullptr, uFalse) ==
                    uTrue &&
                addr != nullptr) {
                *loc = *addr;
                hit = uTrue;
            }
        }
    }
    if (hit) {
        DHLOG(LOG_DEB2, "Success! [key=%d|%s|%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText,
              loc->mVC, loc->mInst);
        return uTrue;
    }
    loc->mVC = 0;
    loc->mInst = 0;
    DHLOG(LOG_INFO, "FAIL! [key=%d|%.128s|%.128s]", key->mIsWCard, keyText, vdnText);
    return uFalse;
}

Boolean DhEntity::mSearchLoc(xc8* key, xui32 keyLen, SldPrcAddr* loc, Boolean* wc, xc8* vdn) {
    DH_TRACE("mSearchLoc");
    if (key == nullptr || loc == nullptr)
        return uFalse;
    SldPrcAddr* addr = nullptr;
    // A key longer than the tables' keys misses here but may still match a
    // wildcard below.
    if (keyLen <= kLocKeyField && mUidHash != nullptr &&
        mUidHash->mLookup(mVcId, key, keyLen, &addr, nullptr, nullptr, uFalse) == uTrue &&
        addr != nullptr) {
        *loc = *addr;
        if (wc != nullptr)
            *wc = uFalse;
        return uTrue;
    }
    if (mUidWcHash == nullptr || mUidWcHash->mRewind(mVcId, nullptr, 0) != uTrue)
        return uFalse;
    // The identity as a text, without touching the caller's buffer.
    xc8 identBuf[kLocKeyField + 1];
    std::unique_ptr<xc8[]> longIdent;
    xc8* ident = identBuf;
    if (keyLen > kLocKeyField) {
        longIdent.reset(new (std::nothrow) xc8[(size_t)keyLen + 1]);
        if (!longIdent)
            return uFalse;
        ident = longIdent.get();
    }
    memcpy(ident, key, keyLen);
    ident[keyLen] = '\0';
    xc8* eKey = nullptr;
    xui32 eKeyLen = 0;
    SldWcData* data = nullptr;
    while (mUidWcHash->mNext(mVcId, &eKey, &eKeyLen, &data, nullptr, nullptr) == uTrue) {
        if (eKey == nullptr || data == nullptr || eKeyLen > kLocKeyField)
            continue;
        xc8 pattern[kLocKeyField + 1];
        memcpy(pattern, eKey, eKeyLen);
        pattern[eKeyLen] = '\0';
        xi32 count = 0;
        if (wildcardMatch(pattern, ident, &count) != uFalse) {
            *loc = data->mAddr;
            if (wc != nullptr)
                *wc = uTrue;
            if (vdn != nullptr) {
                size_t n = strnlen(data->mVdn, kLocKeyField - 1);
                memcpy(vdn, data->mVdn, n);
                vdn[n] = '\0';
            }
            return uTrue;
        }
    }
    return uFalse;
}

Boolean DhEntity::mDeleteLoc(SldTblKeyInfo* key) {
    DH_TRACE("mDeleteLoc");
    if (key == nullptr)
        return uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    if (keyLen >= kLocKeyField) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%.128s:%.128s]", key->mIsWCard, keyText, vdnText);
        return uFalse;
    }
    // The entry deleted where the delete's rule lets it, and as it says.
    struct Del {
        DhEntity* dh;
        SldTblKeyInfo* key;
        xui32 keyLen;
    } del = {this, key, keyLen};
    DhLocChange c;
    c.mReq = key;
    c.mDelete = true;
    c.mKeyLen = keyLen;
    c.mKeyText = keyText;
    c.mVdnText = vdnText;
    c.mMakeArg = &del;
    c.mMake = [](void* arg, xui32* rIdx) {
        const Del& d = *static_cast<const Del*>(arg);
        DhEntity& e = *d.dh;
        Boolean ok = uFalse;
        if (d.key->mIsWCard != uFalse) {
            if (e.mUidWcHash != nullptr)
                ok = e.mUidWcHash->mDelete(e.mVcId, d.key->mKey, d.keyLen, rIdx);
            DHLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", *rIdx);
        } else {
            if (e.mUidHash != nullptr)
                ok = e.mUidHash->mDelete(e.mVcId, d.key->mKey, d.keyLen, rIdx);
            DHLOG(LOG_DEB3, "[uidHashRIdx=%d]", *rIdx);
        }
        return ok;
    };
    switch (mLocMirror.mMirrorChange(c)) {
    case DhLocAnswer::done:
        gssAppCommit(mGss);
        DHLOG(LOG_DEB2, "Success! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        return uTrue;
    case DhLocAnswer::aside:
        return uTrue;
    case DhLocAnswer::refused:
        return uFalse;
    case DhLocAnswer::notMade:
        break;
    }
    DHLOG(LOG_MIN, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
    return uFalse;
}

void DhEntity::mRebuildLoc() {
    if (mUidHash != nullptr)
        mUidHash->mRebuild(mVcId);
    if (mUidWcHash != nullptr)
        mUidWcHash->mRebuild(mVcId);
}
