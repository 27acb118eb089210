// Reading the location rows of one cluster as table entries.
#include "DhLocRows.h"

#include "XdiAltibase.h"

#include <cstdio>
#include <cstring>

namespace {

const xui32 kVdnMax = 127; // the stored VDN with its terminator in 128 bytes
// The runtime's sqlcode for a text that did not fit its host variable.
const xi32 kSqlTruncated = 1;

// A held row's key and the columns both tables share.
void holdCommon(const DhLocRowsBase& rows, xui32 vcid, xui32 inst, DhLocRowHeld* out) {
    // The key pointer leads into the table record, which the next fetch reuses, so a row kept
    // beyond it needs its own copy, terminated here because a key that fills its column may carry
    // no terminator.
    memcpy(out->mKey, rows.mKey, rows.mKeyLen);
    out->mKey[rows.mKeyLen] = '\0';
    out->mKeyLen = rows.mKeyLen;
    out->mRowId = rows.mRowId;
    out->mVcid = vcid;
    out->mInst = inst;
}

} // namespace

// Gives the row id cap to each row of the cluster whose text exceeds SLD_LOC_TEXT_LEN, the rows
// mSort can only report as bad because their key never arrives whole. The test runs in the
// database for the same reason. Where no row is too long, the update answers xdiRtn_NO_DATA, which
// is no failure.
XdiRtn dhLocParkOverLong(bool wc, xui8 vcId, xui32 cap) {
    // On the host the rows were read from: the row statements' connection.
    xc8* conn = xdiRowConn();
    if (wc) {
        const xc8* upd = "UPDATE SLD_UID_WCARD_TBL SET mRowId = %u WHERE VCID = %d AND "
                         "(LENGTH(mWCard) > %d OR LENGTH(mVDN) > %d)";
        return conn != nullptr
                   ? xdiAltibaseSQLExecute(conn, upd, cap, vcId, SLD_LOC_TEXT_LEN, SLD_LOC_TEXT_LEN)
                   : xdiAltibaseSQLExecute(upd, cap, vcId, SLD_LOC_TEXT_LEN, SLD_LOC_TEXT_LEN);
    }
    const xc8* upd =
        "UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = %u WHERE VCID = %d AND LENGTH(mIdentity) > %d";
    return conn != nullptr ? xdiAltibaseSQLExecute(conn, upd, cap, vcId, SLD_LOC_TEXT_LEN)
                           : xdiAltibaseSQLExecute(upd, cap, vcId, SLD_LOC_TEXT_LEN);
}

// Turns a fetch's return code into what the reading loop does next: take the row, stop at the end,
// skip a bad row and read on, or give up. On a row or the end, mSqlcode, mSqlstate and mCause keep
// their former values, so they mean something only after bad or fail.
DhRowRead DhLocRowsBase::mSort(XdiRtn r, const xc8* table, const xc8* op) {
    mRtn = r;
    if (r == xdiRtn_SUCCESS) {
        ++mRows;
        return dhRowRead_Row;
    }
    if (r == xdiRtn_NO_DATA)
        return dhRowRead_End;
    // Without a connection no statement ran: the status areas are stale.
    if (r == xdiRtn_INVAILD_HANDLE) {
        mSqlcode = 0;
        mSqlstate[0] = '\0';
        snprintf(mCause, sizeof mCause, "%s of %s: no database connection (%d)", op, table, r);
        return dhRowRead_Fail;
    }
    const DhLocSqlResult& last = dhLocLastResult();
    mSqlcode = last.sqlcode;
    snprintf(mSqlstate, sizeof mSqlstate, "%s", last.sqlstate);
    // The runtime has moved past a row whose text was longer than its
    // field: that row is lost to the load, the rows after it are not.
    if (r == xdiRtn_SQL_ERROR && mSqlcode == kSqlTruncated) {
        // A lost row counts in mRows too, so the number in the message is its place in the read:
        // after four good rows, a fifth that is too long gives mRows 5 and "row 5".
        ++mRows;
        ++mBad;
        snprintf(mCause, sizeof mCause, "row %u of %s: a text longer than its field (%d:%s)", mRows,
                 table, mSqlcode, mSqlstate);
        return dhRowRead_Bad;
    }
    snprintf(mCause, sizeof mCause, "%s of %s after %u rows: xdiRtn(%d) sqlcode(%d) SQLSTATE(%s)",
             op, table, mRows, r, mSqlcode, mSqlstate);
    return dhRowRead_Fail;
}

// The key and address change only when a row arrived; after any other outcome they still describe
// the previous one. mKey is not a copy and holds until the next fetch.
DhRowRead DhUidRows::mTake(XdiRtn r, const xc8* op) {
    DhRowRead got = mSort(r, "SLD_SIPMSG_LDINFO_TBL", op);
    if (got != dhRowRead_Row)
        return got;
    mKey = mTbl->mIdentity;
    mKeyLen = (xui32)strnlen(mTbl->mIdentity, SLD_LOC_TEXT_LEN);
    mRowId = mTbl->mRowId;
    // The address has one byte for each part, so an mInst of 300 becomes 44 here; mHold passes on
    // the full column values beside it.
    mAddr.mVC = (xui8)(mTbl->mVCID & 0xFF);
    mAddr.mInst = (xui8)(mTbl->mInst & 0xFF);
    return got;
}

void DhUidRows::mHold(DhLocRowHeld* out) const {
    holdCommon(*this, mTbl->mVCID, mTbl->mInst, out);
    out->mVdn[0] = '\0';
    out->mAddr = mAddr;
}

DhRowRead DhUidRows::mFirst(xui8 vcId) {
    mRestart();
    return mTake(mTbl->mSelect("VCID=%d", vcId), "mSelect");
}

DhRowRead DhUidRows::mNext() {
    return mTake(mTbl->mSelectNext(), "mSelectNext");
}

DhRowRead DhUidWcRows::mTake(XdiRtn r, const xc8* op) {
    DhRowRead got = mSort(r, "SLD_UID_WCARD_TBL", op);
    if (got != dhRowRead_Row)
        return got;
    mKey = mTbl->mWCard;
    mKeyLen = (xui32)strnlen(mTbl->mWCard, SLD_LOC_TEXT_LEN);
    mRowId = mTbl->mRowId;
    // Clearing the whole entry also terminates the VDN copied below and leaves nothing of a longer
    // one from the row before.
    memset(&mData, 0, sizeof mData);
    mData.mAddr.mVC = (xui8)(mTbl->mVCID & 0xFF);
    mData.mAddr.mInst = (xui8)(mTbl->mInst & 0xFF);
    size_t vdnLen = strnlen(mTbl->mVDN, SLD_LOC_TEXT_LEN);
    // A VDN of 127 characters fits; one of 128 loses its last and sets mVdnCut.
    mVdnCut = vdnLen > kVdnMax;
    if (mVdnCut)
        vdnLen = kVdnMax;
    memcpy(mData.mVdn, mTbl->mVDN, vdnLen);
    return got;
}

// Must run before the next fetch, since it reads the record again: mVdn gets the full text, while
// mData keeps the possibly cut one.
void DhUidWcRows::mHold(DhLocRowHeld* out) const {
    holdCommon(*this, mTbl->mVCID, mTbl->mInst, out);
    const size_t vdnLen = strnlen(mTbl->mVDN, SLD_LOC_TEXT_LEN);
    memcpy(out->mVdn, mTbl->mVDN, vdnLen);
    out->mVdn[vdnLen] = '\0';
    out->mAddr = mData.mAddr;
    out->mData = mData;
}

DhRowRead DhUidWcRows::mFirst(xui8 vcId) {
    mRestart();
    return mTake(mTbl->mSelect("VCID=%d", vcId), "mSelect");
}

DhRowRead DhUidWcRows::mNext() {
    return mTake(mTbl->mSelectNext(), "mSelectNext");
}

// Packs one record: four numbers, then each text behind a length byte. A 10-character key without
// a VDN takes 16 + 1 + 10 + 1 = 28 bytes. mNext reads the same order, so both must change
// together.
void DhRowList::mAdd(const xc8* key, const xc8* vdn, xui32 vcid, xui32 inst, xui32 idx,
                     xui32 from) {
    const size_t kl = strnlen(key, SLD_LOC_TEXT_LEN);
    const size_t vl = vdn != nullptr ? strnlen(vdn, SLD_LOC_TEXT_LEN) : 0;
    const xui32 head[4] = {idx, vcid, inst, from};
    mBuf.append(reinterpret_cast<const xc8*>(head), sizeof head);
    mBuf.push_back((xc8)kl);
    mBuf.append(key, kl);
    mBuf.push_back((xc8)vl);
    if (vl > 0)
        mBuf.append(vdn, vl);
    ++mNum;
}

// Start with *pos at 0; each call moves it to the next record. At the end, *pos and out stay
// untouched.
bool DhRowList::mNext(size_t* pos, Item* out) const {
    size_t at = *pos;
    if (at + 4 * sizeof(xui32) + 2 > mBuf.size())
        return false;
    xui32 head[4];
    memcpy(head, mBuf.data() + at, sizeof head);
    at += sizeof head;
    // Read as unsigned, because a length of 128 would turn negative in a signed char.
    const size_t kl = (xuc8)mBuf[at++];
    memcpy(out->mKey, mBuf.data() + at, kl);
    out->mKey[kl] = '\0';
    at += kl;
    const size_t vl = (xuc8)mBuf[at++];
    memcpy(out->mVdn, mBuf.data() + at, vl);
    out->mVdn[vl] = '\0';
    at += vl;
    out->mIdx = head[0];
    out->mVcid = head[1];
    out->mInst = head[2];
    out->mFrom = head[3];
    *pos = at;
    return true;
}

void dhLocSetRow(SLD_SIPMSG_LDINFO_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                 const SldPrcAddr& addr) {
    // VCID is the cluster the row belongs to, while mVCID below comes from the address.
    t.VCID = vcId;
    t.mRowId = rowId;
    snprintf(t.mIdentity, sizeof t.mIdentity, "%s", key);
    t.mVCID = addr.mVC;
    t.mInst = addr.mInst;
}

void dhLocSetRow(SLD_UID_WCARD_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                 const SldWcData& data) {
    t.VCID = vcId;
    t.mRowId = rowId;
    snprintf(t.mWCard, sizeof t.mWCard, "%s", key);
    const size_t vl = strnlen(data.mVdn, kVdnMax);
    memcpy(t.mVDN, data.mVdn, vl);
    t.mVDN[vl] = '\0';
    t.mVCID = data.mAddr.mVC;
    t.mInst = data.mAddr.mInst;
}

// Overwrites t even when the update then fails; the row is found by its key, so its old row id
// need not be known.
XdiRtn dhLocMoveRow(SLD_SIPMSG_LDINFO_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                    const SldPrcAddr& addr) {
    dhLocSetRow(t, vcId, key, rowId, addr);
    return t.mUpdateByKey("VCID=%d AND mIdentity='%s'", vcId, key);
}

XdiRtn dhLocMoveRow(SLD_UID_WCARD_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                    const SldWcData& data) {
    dhLocSetRow(t, vcId, key, rowId, data);
    return t.mUpdateByKey("VCID=%d AND mWCard='%s'", vcId, key);
}
