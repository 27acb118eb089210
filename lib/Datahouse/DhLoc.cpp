// User locations of the own cluster: the identity table and the wildcard
// table, each change reported to ZOZU and, with database use on, mirrored
// into the database through the shadow requests; and the database side of
// the entity: connection, table check, the activation load and disconnect.
#include "DhEntity.h"
#include "DhLog.h"
#include "GssApi.h"
#include "URegExpr.h"
#include "XdiAltibase.h"
#include "XdiConn.h"

#include <cstdlib>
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
        DLOG(LOG_MIN, "FAIL! [key=%d:%.128s:%.128s][loc=%d:%d]", key->mIsWCard, keyText, vdnText,
             loc->mVC, loc->mInst);
        return uFalse;
    }
    xui32 rIdx = 0;
    Boolean ok = uFalse;
    if (wcard) {
        SldWcData data;
        data.mAddr = *loc;
        vdnOf(key, data.mVdn);
        if (mUidWcHash != nullptr) {
            if (overWrite)
                ok = mUidWcHash->mUpdate(mVcId, key->mKey, keyLen, &data, nullptr, &rIdx);
            else
                ok = mUidWcHash->mInsert(mVcId, key->mKey, keyLen, &data, nullptr, &rIdx) != nullptr
                         ? uTrue
                         : uFalse;
        }
        DLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", rIdx);
    } else {
        SldPrcAddr addr = *loc;
        if (mUidHash != nullptr) {
            if (overWrite)
                ok = mUidHash->mUpdate(mVcId, key->mKey, keyLen, &addr, nullptr, &rIdx);
            else
                ok = mUidHash->mInsert(mVcId, key->mKey, keyLen, &addr, nullptr, &rIdx) != nullptr
                         ? uTrue
                         : uFalse;
        }
        DLOG(LOG_DEB3, "[uidHashRIdx=%d]", rIdx);
    }
    if (ok != uTrue) {
        DLOG(LOG_MIN, "FAIL! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
             loc->mInst);
        return uFalse;
    }
    gssAppCommit(mGss);
    if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse) {
        if (wcard) {
            mUidWcTbl.VCID = mVcId;
            mUidWcTbl.mRowId = rIdx;
            snprintf(mUidWcTbl.mWCard, sizeof mUidWcTbl.mWCard, "%s", keyText);
            vdnOf(key, mUidWcTbl.mVDN);
            mUidWcTbl.mVDN[kVdnMax] = '\0';
            mUidWcTbl.mVCID = loc->mVC;
            mUidWcTbl.mInst = loc->mInst;
            if (overWrite)
                mUidWcTbl.mUpdateShadow();
            else
                mUidWcTbl.mInsertShadow();
        } else {
            mUidTbl.VCID = mVcId;
            mUidTbl.mRowId = rIdx;
            snprintf(mUidTbl.mIdentity, sizeof mUidTbl.mIdentity, "%s", keyText);
            mUidTbl.mVCID = loc->mVC;
            mUidTbl.mInst = loc->mInst;
            if (overWrite)
                mUidTbl.mUpdateShadow();
            else
                mUidTbl.mInsertShadow();
        }
    }
    DLOG(LOG_DEB2, "Success! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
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
        DLOG(LOG_DEB2, "Success! [key=%d|%s|%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText,
             loc->mVC, loc->mInst);
        return uTrue;
    }
    loc->mVC = 0;
    loc->mInst = 0;
    DLOG(LOG_INFO, "FAIL! [key=%d|%.128s|%.128s]", key->mIsWCard, keyText, vdnText);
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
    const Boolean wcard = key->mIsWCard != uFalse ? uTrue : uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    if (keyLen >= kLocKeyField) {
        DLOG(LOG_MIN, "FAIL! [key=%d:%.128s:%.128s]", key->mIsWCard, keyText, vdnText);
        return uFalse;
    }
    xui32 rIdx = 0;
    Boolean ok = uFalse;
    if (wcard) {
        if (mUidWcHash != nullptr)
            ok = mUidWcHash->mDelete(mVcId, key->mKey, keyLen, &rIdx);
        DLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", rIdx);
    } else {
        if (mUidHash != nullptr)
            ok = mUidHash->mDelete(mVcId, key->mKey, keyLen, &rIdx);
        DLOG(LOG_DEB3, "[uidHashRIdx=%d]", rIdx);
    }
    if (ok != uTrue) {
        DLOG(LOG_MIN, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        return uFalse;
    }
    if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse) {
        if (wcard) {
            mUidWcTbl.VCID = mVcId;
            mUidWcTbl.mRowId = rIdx;
            mUidWcTbl.mDeleteShadow();
        } else {
            mUidTbl.VCID = mVcId;
            mUidTbl.mRowId = rIdx;
            mUidTbl.mDeleteShadow();
        }
    }
    gssAppCommit(mGss);
    DLOG(LOG_DEB2, "Success! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
    return uTrue;
}

void DhEntity::mRebuildLoc() {
    if (mUidHash != nullptr)
        mUidHash->mRebuild(mVcId);
    if (mUidWcHash != nullptr)
        mUidWcHash->mRebuild(mVcId);
}

// ------------------------------------------------------------ database side

Boolean DhEntity::mXdiInit() {
    if (xdiAltibaseConnect(uTrue) != xdiRtn_SUCCESS) {
        DLOG(LOG_MAJ, "FAIL! XDI_CONNECT() [%s:%d]", mBlkName, mInstId);
        return uFalse;
    }
    if (mMode != DhMode_Hub)
        return uTrue;
    const xc8* names[2] = {"SLD_SIPMSG_LDINFO_TBL", "SLD_UID_WCARD_TBL"};
    for (int i = 0; i < 2; ++i) {
        XdiRtn r = xdiAltibaseExistRepTable(names[i], 0);
        if (r == xdiRtn_EXIST) {
            DLOG(LOG_MIN, "Success! table[%s] is already exist", names[i]);
        } else if (r == xdiRtn_NOT_EXIST) {
            XdiRtn c = i == 0 ? mUidTbl.mCreateTable() : mUidWcTbl.mCreateTable();
            if (c != xdiRtn_SUCCESS) {
                DLOG(LOG_MAJ, "FAIL! create table[%s] error", names[i]);
                return uFalse;
            }
        } else {
            DLOG(LOG_MAJ, "FAIL! check table[%s] error", names[i]);
            return uFalse;
        }
    }
    return uTrue;
}

namespace {

// Rows whose stored row id differs from the entry they were loaded into.
struct MovedRows {
    explicit MovedRows(xui32 cap) : mIdx(new (std::nothrow) xui32[cap ? cap : 1]), mCap(cap) {}
    ~MovedRows() { delete[] mIdx; }
    void add(xui32 idx) {
        if (mIdx != nullptr && mCnt < mCap)
            mIdx[mCnt++] = idx;
        else
            ++mLost;
    }
    xui32* mIdx;
    xui32 mCap;
    xui32 mCnt = 0;
    xui32 mLost = 0;
};

// Rows the load could not take (a full table) whose stored row id names an
// entry index: their ids are moved out of the range of indices so that no
// shadow request meant for the entry's own identity reaches them.
struct SkippedRows {
    struct Row {
        xc8 key[SLD_LOC_TEXT_SIZE];
        xc8 vdn[SLD_LOC_TEXT_SIZE];
        xui32 vcid;
        xui32 inst;
    };
    ~SkippedRows() { free(mRows); }
    void add(const xc8* key, const xc8* vdn, xui32 vcid, xui32 inst) {
        if (mCnt == mCap) {
            xui32 cap = mCap ? mCap * 2 : 16;
            Row* r = static_cast<Row*>(realloc(mRows, cap * sizeof(Row)));
            if (r == nullptr) {
                ++mLost;
                return;
            }
            mRows = r;
            mCap = cap;
        }
        Row& r = mRows[mCnt++];
        snprintf(r.key, sizeof r.key, "%s", key);
        snprintf(r.vdn, sizeof r.vdn, "%s", vdn != nullptr ? vdn : "");
        r.vcid = vcid;
        r.inst = inst;
    }
    Row* mRows = nullptr;
    xui32 mCnt = 0;
    xui32 mCap = 0;
    xui32 mLost = 0;
};

} // namespace

Boolean DhEntity::mXdiLoad() {
    if (mUidHash != nullptr && mUidHash->mGetHoldEleNum(mVcId) > 0)
        return uFalse;
    if (mUidWcHash != nullptr && mUidWcHash->mGetHoldEleNum(mVcId) > 0)
        return uFalse;
    if (mShmHead == nullptr || mShmHead->mUseXdi != uTrue || mUidHash == nullptr ||
        mUidWcHash == nullptr)
        return uFalse;

    const xui32 uidCap = mUidHash->mGetMaxEleNum();
    const xui32 wcCap = mUidWcHash->mGetMaxEleNum();
    MovedRows movedUid(uidCap);
    SkippedRows skippedUid;
    for (XdiRtn r = mUidTbl.mSelect("VCID=%d", mVcId); r == xdiRtn_SUCCESS;
         r = mUidTbl.mSelectNext()) {
        SldPrcAddr addr;
        addr.mVC = (xui8)(mUidTbl.mVCID & 0xFF);
        addr.mInst = (xui8)(mUidTbl.mInst & 0xFF);
        xui32 keyLen = (xui32)strnlen(mUidTbl.mIdentity, SLD_LOC_TEXT_LEN);
        xui32 rIdx = 0;
        if (mUidHash->mInsert(mVcId, mUidTbl.mIdentity, keyLen, &addr, nullptr, &rIdx) == nullptr) {
            if (mUidTbl.mRowId < uidCap)
                skippedUid.add(mUidTbl.mIdentity, nullptr, mUidTbl.mVCID, mUidTbl.mInst);
            continue;
        }
        if (rIdx != mUidTbl.mRowId)
            movedUid.add(rIdx);
    }
    MovedRows movedWc(wcCap);
    SkippedRows skippedWc;
    for (XdiRtn r = mUidWcTbl.mSelect("VCID=%d", mVcId); r == xdiRtn_SUCCESS;
         r = mUidWcTbl.mSelectNext()) {
        SldWcData data;
        memset(&data, 0, sizeof data);
        data.mAddr.mVC = (xui8)(mUidWcTbl.mVCID & 0xFF);
        data.mAddr.mInst = (xui8)(mUidWcTbl.mInst & 0xFF);
        size_t vdnLen = strnlen(mUidWcTbl.mVDN, SLD_LOC_TEXT_LEN);
        if (vdnLen > kVdnMax) {
            DLOG(LOG_MIN, "VDN of [%.128s] cut to %u characters", mUidWcTbl.mWCard, kVdnMax);
            vdnLen = kVdnMax;
        }
        memcpy(data.mVdn, mUidWcTbl.mVDN, vdnLen);
        xui32 keyLen = (xui32)strnlen(mUidWcTbl.mWCard, SLD_LOC_TEXT_LEN);
        xui32 rIdx = 0;
        if (mUidWcHash->mInsert(mVcId, mUidWcTbl.mWCard, keyLen, &data, nullptr, &rIdx) ==
            nullptr) {
            if (mUidWcTbl.mRowId < wcCap)
                skippedWc.add(mUidWcTbl.mWCard, mUidWcTbl.mVDN, mUidWcTbl.mVCID, mUidWcTbl.mInst);
            continue;
        }
        if (rIdx != mUidWcTbl.mRowId)
            movedWc.add(rIdx);
    }
    gssAppCommit(mGss);

    // The shadow requests name rows by cluster and row id, so every loaded
    // row's stored id must be the index of its entry. Fixed on the main
    // connection: the load sends no shadow requests.
    for (xui32 i = 0; i < movedUid.mCnt; ++i) {
        void* k = nullptr;
        xui32 kLen = 0;
        SldPrcAddr* a = mUidHash->mGetGenBasePtrByIdx(mVcId, movedUid.mIdx[i]);
        if (a == nullptr || mUidHash->mGetKeyByIdx(mVcId, movedUid.mIdx[i], &k, &kLen) != uTrue ||
            kLen > SLD_LOC_TEXT_LEN)
            continue;
        xc8 keyText[SLD_LOC_TEXT_SIZE];
        memcpy(keyText, k, kLen);
        keyText[kLen] = '\0';
        mUidTbl.VCID = mVcId;
        mUidTbl.mRowId = movedUid.mIdx[i];
        mUidTbl.mVCID = a->mVC;
        mUidTbl.mInst = a->mInst;
        snprintf(mUidTbl.mIdentity, sizeof mUidTbl.mIdentity, "%s", keyText);
        XdiRtn r = mUidTbl.mUpdate("VCID=%d AND mIdentity='%s'", mVcId, keyText);
        if (r != xdiRtn_SUCCESS)
            DLOG(LOG_MAJ, "FAIL! row id of [%s] not updated to %u (%d)", keyText, movedUid.mIdx[i],
                 r);
    }
    for (xui32 i = 0; i < movedWc.mCnt; ++i) {
        void* k = nullptr;
        xui32 kLen = 0;
        SldWcData* d = mUidWcHash->mGetGenBasePtrByIdx(mVcId, movedWc.mIdx[i]);
        if (d == nullptr || mUidWcHash->mGetKeyByIdx(mVcId, movedWc.mIdx[i], &k, &kLen) != uTrue ||
            kLen > SLD_LOC_TEXT_LEN)
            continue;
        xc8 keyText[SLD_LOC_TEXT_SIZE];
        memcpy(keyText, k, kLen);
        keyText[kLen] = '\0';
        mUidWcTbl.VCID = mVcId;
        mUidWcTbl.mRowId = movedWc.mIdx[i];
        mUidWcTbl.mVCID = d->mAddr.mVC;
        mUidWcTbl.mInst = d->mAddr.mInst;
        snprintf(mUidWcTbl.mWCard, sizeof mUidWcTbl.mWCard, "%s", keyText);
        size_t vl = strnlen(d->mVdn, kVdnMax);
        memcpy(mUidWcTbl.mVDN, d->mVdn, vl);
        mUidWcTbl.mVDN[vl] = '\0';
        XdiRtn r = mUidWcTbl.mUpdate("VCID=%d AND mWCard='%s'", mVcId, keyText);
        if (r != xdiRtn_SUCCESS)
            DLOG(LOG_MAJ, "FAIL! row id of [%s] not updated to %u (%d)", keyText, movedWc.mIdx[i],
                 r);
    }
    for (xui32 i = 0; i < skippedUid.mCnt; ++i) {
        const SkippedRows::Row& s = skippedUid.mRows[i];
        mUidTbl.VCID = mVcId;
        mUidTbl.mRowId = uidCap;
        mUidTbl.mVCID = s.vcid;
        mUidTbl.mInst = s.inst;
        snprintf(mUidTbl.mIdentity, sizeof mUidTbl.mIdentity, "%s", s.key);
        XdiRtn r = mUidTbl.mUpdate("VCID=%d AND mIdentity='%s'", mVcId, s.key);
        if (r != xdiRtn_SUCCESS)
            DLOG(LOG_MAJ, "FAIL! row id of [%s] not updated to %u (%d)", s.key, uidCap, r);
    }
    for (xui32 i = 0; i < skippedWc.mCnt; ++i) {
        const SkippedRows::Row& s = skippedWc.mRows[i];
        mUidWcTbl.VCID = mVcId;
        mUidWcTbl.mRowId = wcCap;
        mUidWcTbl.mVCID = s.vcid;
        mUidWcTbl.mInst = s.inst;
        snprintf(mUidWcTbl.mWCard, sizeof mUidWcTbl.mWCard, "%s", s.key);
        snprintf(mUidWcTbl.mVDN, sizeof mUidWcTbl.mVDN, "%s", s.vdn);
        XdiRtn r = mUidWcTbl.mUpdate("VCID=%d AND mWCard='%s'", mVcId, s.key);
        if (r != xdiRtn_SUCCESS)
            DLOG(LOG_MAJ, "FAIL! row id of [%s] not updated to %u (%d)", s.key, wcCap, r);
    }
    const xui32 lost = movedUid.mLost + movedWc.mLost + skippedUid.mLost + skippedWc.mLost;
    if (lost > 0)
        DLOG(LOG_MAJ, "FAIL! %u row ids not updated: no memory", lost);

    DLOG(LOG_INFO, "loading... user location info. from CSM [mUid=%d][mUidWc=%d]",
         mUidHash->mGetHoldEleNum(mVcId), mUidWcHash->mGetHoldEleNum(mVcId));
    return uTrue;
}

Boolean DhEntity::mXdiDisconnect() {
    xdiAltibaseDisconnect();
    return uTrue;
}
