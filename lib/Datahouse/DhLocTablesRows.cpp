// The location tables against their rows (DhLocTablesRows.h): the
// operations that the activation load and the reconciliation work through,
// and the tables' marks in the segment. The load and the reconciliation
// decide what to read, place, move or send; the tables and the row buffers
// stay the entity's.
#include "DhLocTablesRows.h"

#include "DhEntity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

const xui32 kVdnMax = 127; // the stored VDN with its terminator in 128 bytes

// A stored key and a row's key text: equal bytes and length.
bool sameKey(const void* key, xui32 keyLen, const xc8* text) {
    // The length is compared first, so memcmp reads no further into the text than strnlen has
    // already gone. A text with no NUL in its first SLD_LOC_TEXT_LEN characters counts as being
    // that long.
    return strnlen(text, SLD_LOC_TEXT_LEN) == keyLen && memcmp(key, text, keyLen) == 0;
}

// The entry's key as a row's text: at most 128 characters and a NUL.
void keyText(const void* key, xui32 keyLen, xc8* out /* SLD_LOC_TEXT_SIZE */) {
    // Cutting the length here keeps the copy and the NUL inside the caller's buffer, which has to
    // hold SLD_LOC_TEXT_SIZE characters.
    if (keyLen > SLD_LOC_TEXT_LEN)
        keyLen = SLD_LOC_TEXT_LEN;
    memcpy(out, key, keyLen);
    out[keyLen] = '\0';
}

// The key of entry idx when the entry is live: used and reached by its
// key's chain.
template <class H> bool liveKey(H* tbl, xui32 vc, xui32 idx, void** key, xui32* keyLen) {
    // A key longer than a row's text could not be written to a row or compared with one, so its
    // entry does not count as live.
    if (tbl->mGetKeyByIdx(vc, idx, key, keyLen) != uTrue || *keyLen > SLD_LOC_TEXT_LEN)
        return false;
    xui32 at = 0xFFFFFFFF;
    // The record type is taken from the table's own accessor, so the same template serves both the
    // table of SldPrcAddr and the table of SldWcData.
    typename std::remove_pointer<decltype(tbl->mGetGenBasePtrByIdx(vc, idx))>::type* rec = nullptr;
    // Finding the key is not enough, the lookup must lead back to the same entry. If entry 5
    // carries a key and the lookup of that key ends at entry 9, entry 5 is not live.
    return tbl->mLookup(vc, *key, *keyLen, &rec, nullptr, &at, uFalse) == uTrue && at == idx;
}

// The key of entry idx, live or only used, when it fits a row's text.
template <class H>
bool entryKey(H* tbl, xui32 vc, xui32 idx, bool live, void** key, xui32* keyLen) {
    // The live test costs a lookup by key. Without it, an entry passes as soon as it yields a key
    // that fits, even if no lookup would reach it.
    if (live)
        return liveKey(tbl, vc, idx, key, keyLen);
    return tbl->mGetKeyByIdx(vc, idx, key, keyLen) == uTrue && *keyLen <= SLD_LOC_TEXT_LEN;
}

// The index is widened to 64 bits so that -1 can mean "not found" without clashing with an index
// in the 32-bit range.
template <class H> xi64 findKey(H* tbl, xui32 vc, const xc8* key) {
    const xui32 len = (xui32)strnlen(key, SLD_LOC_TEXT_LEN);
    xui32 at = 0xFFFFFFFF;
    typename std::remove_pointer<decltype(tbl->mGetGenBasePtrByIdx(vc, 0))>::type* rec = nullptr;
    return tbl->mLookup(vc, const_cast<xc8*>(key), len, &rec, nullptr, &at, uFalse) == uTrue
               ? (xi64)at
               : -1;
}

// With absent set, the caller vouches that the table does not hold the key, so a null from the
// insert is reported as refused straight away. Otherwise a null can mean either a key already held
// or no entry given, and the lookup tells the two apart. When the key is present, idx comes from
// that lookup and names the entry that already holds it.
template <class Hash, class Rec>
DhRowPlaced placeRow(Hash* h, xui8 vc, const DhLocRowHeld& row, const Rec& held, bool absent,
                     xui32* idx) {
    void* key = const_cast<xc8*>(row.mKey);
    Rec* rec = const_cast<Rec*>(&held); // copied from, not changed
    if (absent)
        return h->mInsertAbsent(vc, key, row.mKeyLen, rec, nullptr, idx) != nullptr
                   ? dhRowPlaced_New
                   : dhRowPlaced_Refused;
    if (h->mInsert(vc, key, row.mKeyLen, rec, nullptr, idx) != nullptr)
        return dhRowPlaced_New;
    Rec* have = nullptr;
    if (h->mLookup(vc, key, row.mKeyLen, &have, nullptr, idx, uFalse) == uTrue)
        return dhRowPlaced_Present;
    return dhRowPlaced_Refused;
}

// A key put in at an idle entry, or found where the table holds it.
// absent: as for placeRow, the key is not looked for first.
template <class Hash, class Rec>
DhRowPlaced insertOrFind(Hash* h, xui8 vc, void* key, xui32 len, Rec* rec, bool absent,
                         xui32* idx) {
    // Unlike in placeRow, a null from either kind of insert leads to the lookup below, so a key
    // that the table holds can be reported as present even when absent was set.
    if ((absent ? h->mInsertAbsent(vc, key, len, rec, nullptr, idx)
                : h->mInsert(vc, key, len, rec, nullptr, idx)) != nullptr)
        return dhRowPlaced_New;
    Rec* have = nullptr;
    return h->mLookup(vc, key, len, &have, nullptr, idx, uFalse) == uTrue ? dhRowPlaced_Present
                                                                          : dhRowPlaced_Refused;
}

// This asks for the entry whose index is the row's own row id, where placeRow leaves the choice to
// the table. Taken is passed on without a lookup, so the caller learns that the row did not get
// its place.
template <class Hash, class Rec>
DhRowPlaced placeRowAt(Hash* h, xui8 vc, const DhLocRowHeld& row, const Rec& held, bool absent,
                       xui32* idx) {
    void* key = const_cast<xc8*>(row.mKey);
    Rec* rec = const_cast<Rec*>(&held);
    switch (h->mPlaceAt(vc, row.mRowId, key, row.mKeyLen, rec, absent, idx)) {
    case genShmPlace_Done:
        return dhRowPlaced_New;
    case genShmPlace_Present:
        return dhRowPlaced_Present;
    case genShmPlace_Taken:
        return dhRowPlaced_Taken;
    default: {
        // Full, or a region that cannot be locked: errorData says which. A
        // key the region holds is present all the same.
        Rec* have = nullptr;
        return h->mLookup(vc, key, row.mKeyLen, &have, nullptr, idx, uFalse) == uTrue
                   ? dhRowPlaced_Present
                   : dhRowPlaced_Refused;
    }
    }
}

} // namespace

DhLocTablesRows::DhLocTablesRows(SldUidHash* const& uidHash, SldUidWcHash* const& uidWcHash,
                                 const xui8& vcId, LdParams* const& ldParams,
                                 SldTrafStatus* const& traf, SLD_SIPMSG_LDINFO_TBL& uidTbl,
                                 SLD_UID_WCARD_TBL& uidWcTbl)
    : mUidHash(uidHash), mUidWcHash(uidWcHash), mVcId(vcId), mLdParams(ldParams), mTraf(traf),
      mUidTbl(uidTbl), mUidWcTbl(uidWcTbl) {}

// The capacity and held counts answer 0 for a table that is not there, but the find, match, place,
// move and remove methods use the hash pointers without a test. This check has to hold before
// those are called.
bool DhLocTablesRows::mHaveLocTables() const {
    return mUidHash != nullptr && mUidWcHash != nullptr;
}

// The capacity also divides the row ids: those below it belong to entries, those at or past it to
// parked rows. With a capacity of 1000, row id 999 is an entry's and 1000 is a parked one. A
// result of 0 means that the table is not there.
xui32 DhLocTablesRows::mLocCapacity(bool wc) const {
    if (wc)
        return mUidWcHash != nullptr ? mUidWcHash->mGetMaxEleNum() : 0;
    return mUidHash != nullptr ? mUidHash->mGetMaxEleNum() : 0;
}

xui32 DhLocTablesRows::mLocHeld(bool wc) const {
    if (wc)
        return mUidWcHash != nullptr ? mUidWcHash->mGetHoldEleNum(mVcId) : 0;
    return mUidHash != nullptr ? mUidHash->mGetHoldEleNum(mVcId) : 0;
}

xi64 DhLocTablesRows::mLocFind(bool wc, const xc8* key) const {
    return wc ? findKey(mUidWcHash, mVcId, key) : findKey(mUidHash, mVcId, key);
}

bool DhLocTablesRows::mLocKeyAt(bool wc, xui32 idx, bool live, xc8* text) const {
    void* key = nullptr;
    xui32 keyLen = 0;
    // The record pointer is asked for first, so an index without a record is turned down before
    // its key is read. The caller's text is written only on success.
    const bool ok = wc ? mUidWcHash->mGetGenBasePtrByIdx(mVcId, idx) != nullptr &&
                             entryKey(mUidWcHash, mVcId, idx, live, &key, &keyLen)
                       : mUidHash->mGetGenBasePtrByIdx(mVcId, idx) != nullptr &&
                             entryKey(mUidHash, mVcId, idx, live, &key, &keyLen);
    if (!ok)
        return false;
    keyText(key, keyLen, text);
    return true;
}

// This is the check to make before acting on an index obtained earlier: the entry must still be
// live and still carry this very key.
bool DhLocTablesRows::mLocHolds(bool wc, xui32 idx, const xc8* text) const {
    void* key = nullptr;
    xui32 keyLen = 0;
    return (wc ? liveKey(mUidWcHash, mVcId, idx, &key, &keyLen)
               : liveKey(mUidHash, mVcId, idx, &key, &keyLen)) &&
           sameKey(key, keyLen, text);
}

// A pass begins with first set, which starts the reader for this VC, and goes on with first unset.
// The two tables have separate readers, so the same wc must be given throughout a pass.
DhRowRead DhLocTablesRows::mLocReadRow(bool wc, bool first) {
    if (wc)
        return first ? mWcRows.mFirst(mVcId) : mWcRows.mNext();
    return first ? mUidRows.mFirst(mVcId) : mUidRows.mNext();
}

// The cast gives both arms of the conditional one base type, so the result refers to the member
// itself and no copy is made.
const DhLocRowsBase& DhLocTablesRows::mLocRows(bool wc) const {
    return wc ? static_cast<const DhLocRowsBase&>(mWcRows) : mUidRows;
}

// The row is judged by its row id, then its key, then its record. Suppose the row has id 7 and key
// "a". If entry 7 is not live or carries "b", the answer is Other. If it carries "a" but with
// instance 2 where the row says 3, the answer is Differs. Same needs every compared field to
// agree.
DhRowMatch DhLocTablesRows::mLocMatchRow(bool wc) const {
    void* key = nullptr;
    xui32 keyLen = 0;
    if (wc) {
        const SLD_UID_WCARD_TBL& r = mUidWcTbl;
        if (!liveKey(mUidWcHash, mVcId, r.mRowId, &key, &keyLen) || !sameKey(key, keyLen, r.mWCard))
            return dhRowMatch_Other;
        const SldWcData* d = mUidWcHash->mGetGenBasePtrByIdx(mVcId, r.mRowId);
        if (d == nullptr || r.mVCID != d->mAddr.mVC || r.mInst != d->mAddr.mInst)
            return dhRowMatch_Differs;
        // Lengths are compared before bytes, so a VDN that is merely the beginning of the other
        // does not pass as equal.
        const size_t vl = strnlen(d->mVdn, kVdnMax);
        return strnlen(r.mVDN, SLD_LOC_TEXT_LEN) == vl && memcmp(r.mVDN, d->mVdn, vl) == 0
                   ? dhRowMatch_Same
                   : dhRowMatch_Differs;
    }
    const SLD_SIPMSG_LDINFO_TBL& r = mUidTbl;
    if (!liveKey(mUidHash, mVcId, r.mRowId, &key, &keyLen) || !sameKey(key, keyLen, r.mIdentity))
        return dhRowMatch_Other;
    const SldPrcAddr* a = mUidHash->mGetGenBasePtrByIdx(mVcId, r.mRowId);
    return a != nullptr && r.mVCID == a->mVC && r.mInst == a->mInst ? dhRowMatch_Same
                                                                    : dhRowMatch_Differs;
}

// The held form is what the prefetch and the two row placing methods take.
void DhLocTablesRows::mLocHoldRow(bool wc, DhLocRowHeld* out) const {
    if (wc)
        mWcRows.mHold(out);
    else
        mUidRows.mHold(out);
}

void DhLocTablesRows::mLocPrefetch(bool wc, const DhLocRowHeld& row) const {
    if (wc)
        mUidWcHash->mPrefetchAt(mVcId, row.mRowId, row.mKey, row.mKeyLen);
    else
        mUidHash->mPrefetchAt(mVcId, row.mRowId, row.mKey, row.mKeyLen);
}

// The table picks the entry, so the index returned may differ from the row's row id. In that case
// the stored row no longer names its entry until it is given the new id, as mLocMoveRow does.
DhRowPlaced DhLocTablesRows::mLocPlaceRow(bool wc, const DhLocRowHeld& row, bool absent,
                                          xui32* idx) {
    return wc ? placeRow(mUidWcHash, mVcId, row, row.mData, absent, idx)
              : placeRow(mUidHash, mVcId, row, row.mAddr, absent, idx);
}

DhRowPlaced DhLocTablesRows::mLocPlaceRowAt(bool wc, const DhLocRowHeld& row, bool absent,
                                            xui32* idx) {
    return wc ? placeRowAt(mUidWcHash, mVcId, row, row.mData, absent, idx)
              : placeRowAt(mUidHash, mVcId, row, row.mAddr, absent, idx);
}

// The record is built here from the list item, while the row placing methods receive one ready
// made.
DhRowPlaced DhLocTablesRows::mLocPlaceItem(bool wc, const DhRowList::Item& it, bool absent,
                                           xui32* idx) {
    void* key = const_cast<xc8*>(it.mKey);
    const xui32 len = (xui32)strnlen(it.mKey, SLD_LOC_TEXT_LEN);
    if (wc) {
        SldWcData d;
        // The copy of the VDN below brings at most 127 characters and no terminator, so the zeros
        // put here are what end the string. They also give the unused bytes a fixed value.
        memset(&d, 0, sizeof d);
        // The record keeps these ids in one byte, so only the low byte is stored: 258 would become
        // 2.
        d.mAddr.mVC = (xui8)(it.mVcid & 0xFF);
        d.mAddr.mInst = (xui8)(it.mInst & 0xFF);
        memcpy(d.mVdn, it.mVdn, strnlen(it.mVdn, kVdnMax));
        return insertOrFind(mUidWcHash, mVcId, key, len, &d, absent, idx);
    }
    SldPrcAddr a = {(xui8)(it.mVcid & 0xFF), (xui8)(it.mInst & 0xFF)};
    return insertOrFind(mUidHash, mVcId, key, len, &a, absent, idx);
}

// Nothing is reported back, so a caller that needs to know whether the key was there has to ask
// mLocFind beforehand.
void DhLocTablesRows::mLocRemoveKey(bool wc, const xc8* key) {
    void* k = const_cast<xc8*>(key);
    const xui32 len = (xui32)strnlen(key, SLD_LOC_TEXT_LEN);
    xui32 idx = 0;
    if (wc)
        mUidWcHash->mDelete(mVcId, k, len, &idx);
    else
        mUidHash->mDelete(mVcId, k, len, &idx);
}

// The record is read from the entry at the time of the call, so the row receives what the table
// holds now. Nothing here checks that the entry carries this key; the caller must have made sure
// of it. An entry without a record gives NO_DATA.
XdiRtn DhLocTablesRows::mLocMoveRow(bool wc, xui32 idx, const xc8* key) {
    if (wc) {
        const SldWcData* d = mUidWcHash->mGetGenBasePtrByIdx(mVcId, idx);
        return mWrote(d != nullptr ? dhLocMoveRow(mUidWcTbl, mVcId, key, idx, *d) : xdiRtn_NO_DATA);
    }
    const SldPrcAddr* a = mUidHash->mGetGenBasePtrByIdx(mVcId, idx);
    return mWrote(a != nullptr ? dhLocMoveRow(mUidTbl, mVcId, key, idx, *a) : xdiRtn_NO_DATA);
}

// The values come from the list item and not from the table, so the key need not have an entry.
XdiRtn DhLocTablesRows::mLocParkRow(bool wc, const DhRowList::Item& it) {
    XdiRtn r;
    if (wc) {
        SLD_UID_WCARD_TBL& row = mUidWcTbl;
        row.VCID = mVcId;
        row.mRowId = it.mIdx;
        snprintf(row.mWCard, sizeof row.mWCard, "%s", it.mKey);
        snprintf(row.mVDN, sizeof row.mVDN, "%s", it.mVdn);
        row.mVCID = it.mVcid;
        row.mInst = it.mInst;
        // The row is found by its key alone, whatever row id it has so far, and mRowId from the
        // buffer becomes its new one. The buffer must therefore be filled before this call.
        r = row.mUpdateByKey("VCID=%d AND mWCard='%s'", mVcId, it.mKey);
    } else {
        SLD_SIPMSG_LDINFO_TBL& row = mUidTbl;
        row.VCID = mVcId;
        row.mRowId = it.mIdx;
        snprintf(row.mIdentity, sizeof row.mIdentity, "%s", it.mKey);
        row.mVCID = it.mVcid;
        row.mInst = it.mInst;
        r = row.mUpdateByKey("VCID=%d AND mIdentity='%s'", mVcId, it.mKey);
    }
    // A row is noted as parked only after the write succeeded and only when its new id lies
    // outside the entries. With a capacity of 1000, an item with index 1000 is noted and one with
    // 999 is not.
    if (r == xdiRtn_SUCCESS && it.mIdx >= mLocCapacity(wc))
        mParked.mParked(wc, it.mKey, dhLocSetAsideRow(it.mIdx));
    return mWrote(r);
}

// The row ids a parked row's statement takes: every parked one, or the
// set-aside one alone (the range narrowed to it).
static void parkedRange(xui32 cap, bool asideOnly, xui32* from, xui32* below) {
    *from = asideOnly ? DH_LOC_SET_ASIDE_ROW_ID : cap;
    *below = asideOnly ? DH_LOC_SET_ASIDE_ROW_ID + 1 : DH_LOC_STAMP_ROW_ID;
}

// A parked row: at or past the capacity, below the state rows (the load's
// marker and the mirror stamp).
XdiRtn DhLocTablesRows::mLocMoveParkedRow(bool wc, xui32 idx, const xc8* key, bool asideOnly) {
    xui32 from = 0, below = 0;
    // The range includes its lower end and excludes its upper one. With asideOnly it shrinks to
    // the single id DH_LOC_SET_ASIDE_ROW_ID, otherwise it starts at the capacity.
    parkedRange(mLocCapacity(wc), asideOnly, &from, &below);
    if (wc) {
        const SldWcData* d = mUidWcHash->mGetGenBasePtrByIdx(mVcId, idx);
        if (d == nullptr)
            return xdiRtn_NO_DATA;
        dhLocSetRow(mUidWcTbl, mVcId, key, idx, *d);
        // The bounds on mRowId keep the update off a row of the same key that already lies under
        // an entry's id. mLocMoveRow has no such bounds in its arguments.
        return mWrote(mUidWcTbl.mUpdateByKey(
            "VCID=%d AND mWCard='%s' AND mRowId >= %u AND mRowId < %u", mVcId, key, from, below));
    }
    const SldPrcAddr* a = mUidHash->mGetGenBasePtrByIdx(mVcId, idx);
    if (a == nullptr)
        return xdiRtn_NO_DATA;
    dhLocSetRow(mUidTbl, mVcId, key, idx, *a);
    return mWrote(mUidTbl.mUpdateByKey(
        "VCID=%d AND mIdentity='%s' AND mRowId >= %u AND mRowId < %u", mVcId, key, from, below));
}

XdiRtn DhLocTablesRows::mLocDeleteParked(bool wc, const xc8* key, bool asideOnly) {
    const xui32 cap = mLocCapacity(wc);
    // With a capacity of 0 the parked range would start at row id 0, and the delete would take the
    // entries' rows of this key along with the parked ones.
    if (cap == 0)
        return xdiRtn_NO_DATA;
    xui32 from = 0, below = 0;
    parkedRange(cap, asideOnly, &from, &below);
    if (wc)
        return mWrote(mUidWcTbl.mDelete("VCID=%d AND mWCard='%s' AND mRowId >= %u AND mRowId < %u",
                                        mVcId, key, from, below));
    return mWrote(mUidTbl.mDelete("VCID=%d AND mIdentity='%s' AND mRowId >= %u AND mRowId < %u",
                                  mVcId, key, from, below));
}

// This takes the key's rows under entry ids as well as parked ones, unlike mLocDeleteParked. The
// upper bound leaves out the ids from DH_LOC_STAMP_ROW_ID on.
XdiRtn DhLocTablesRows::mLocDeleteKeyRows(bool wc, const xc8* key) {
    if (wc)
        return mWrote(mUidWcTbl.mDelete("VCID=%d AND mWCard='%s' AND mRowId < %u", mVcId, key,
                                        DH_LOC_STAMP_ROW_ID));
    return mWrote(mUidTbl.mDelete("VCID=%d AND mIdentity='%s' AND mRowId < %u", mVcId, key,
                                  DH_LOC_STAMP_ROW_ID));
}

XdiRtn DhLocTablesRows::mLocShadowDelete(bool wc, xui32 rowId) {
    // Direct writes remove the row at once by its row id. Otherwise the row buffer is filled and
    // handed to the shadow delete, whose result goes through mWrote.
    if (mDirectWrites) {
        // No row there any more is what was asked.
        const XdiRtn r = wc ? mUidWcTbl.mDelete("VCID=%d AND mRowId=%u", mVcId, rowId)
                            : mUidTbl.mDelete("VCID=%d AND mRowId=%u", mVcId, rowId);
        return r == xdiRtn_NO_DATA ? xdiRtn_SUCCESS : r;
    }
    if (wc) {
        mUidWcTbl.VCID = mVcId;
        mUidWcTbl.mRowId = rowId;
        // The buffer is used for other rows too, so the key is emptied to keep one from an earlier
        // row out of this delete, which goes by row id.
        mUidWcTbl.mWCard[0] = '\0';
        return mWrote(mUidWcTbl.mDeleteShadow());
    }
    mUidTbl.VCID = mVcId;
    mUidTbl.mRowId = rowId;
    mUidTbl.mIdentity[0] = '\0';
    return mWrote(mUidTbl.mDeleteShadow());
}

// The entry's row written on the main connection's host itself: under its
// row id where a row is there, inserted where none is, or, where a row of
// its key lies elsewhere (parked past the entries), that row given the
// entry's row id and record by its key.
template <class Tbl>
static XdiRtn putDirect(Tbl& tbl, xui8 vc, xui32 idx, XdiRtn (*byKey)(void*), void* arg) {
    // The caller has already put the entry's row in the buffer, and both the update and the insert
    // write from it. Trying the update first covers the case where the row id is in use.
    XdiRtn r = tbl.mUpdateByKey("VCID=%d AND mRowId=%u", vc, idx);
    // Only NO_DATA, meaning no row under this id, leads on to the insert. Success and any other
    // failure are final here.
    if (r != xdiRtn_NO_DATA)
        return r;
    r = tbl.mInsert();
    // After a lost connection a further statement has no use. Any other failed insert may come
    // from a row of the same key under another id, so the update by key is tried next.
    if (r == xdiRtn_SUCCESS || r == xdiRtn_DISCONNECTED)
        return r;
    const XdiRtn moved = byKey(arg);
    // If the update by key fails as well, the insert's result is returned, since that was the
    // first real failure.
    return moved == xdiRtn_SUCCESS ? moved : r;
}

// The return value and rtn say different things. uFalse means that the entry is not live, nothing
// was written and rtn was left untouched. uTrue means that a write was tried, and rtn tells
// whether it succeeded.
Boolean DhLocTablesRows::mLocShadowEntry(bool wc, xui32 idx, bool update, XdiRtn* rtn) {
    xc8 key[SLD_LOC_TEXT_SIZE];
    if (!mLocKeyAt(wc, idx, true, key))
        return uFalse;
    // putDirect takes a plain function pointer and a void pointer, so this struct carries the
    // arguments for mLocMoveRow. It lives on the stack, which is enough because putDirect calls
    // back before it returns.
    struct ByKey {
        DhLocTablesRows* self;
        bool wc;
        xui32 idx;
        const xc8* key;
        static XdiRtn sRun(void* a) {
            ByKey* b = static_cast<ByKey*>(a);
            return b->self->mLocMoveRow(b->wc, b->idx, b->key);
        }
    } byKey{this, wc, idx, key};
    if (wc) {
        // The buffer is filled first because each of the three writes takes its values from it.
        // With direct writes the update flag plays no part: putDirect finds out for itself whether
        // a row is there.
        dhLocSetRow(mUidWcTbl, mVcId, key, idx, *mUidWcHash->mGetGenBasePtrByIdx(mVcId, idx));
        *rtn = mDirectWrites ? putDirect(mUidWcTbl, mVcId, idx, ByKey::sRun, &byKey)
               : update      ? mWrote(mUidWcTbl.mUpdateShadow())
                             : mWrote(mUidWcTbl.mInsertShadow());
    } else {
        dhLocSetRow(mUidTbl, mVcId, key, idx, *mUidHash->mGetGenBasePtrByIdx(mVcId, idx));
        *rtn = mDirectWrites ? putDirect(mUidTbl, mVcId, idx, ByKey::sRun, &byKey)
               : update      ? mWrote(mUidTbl.mUpdateShadow())
                             : mWrote(mUidTbl.mInsertShadow());
    }
    return uTrue;
}

// The release store pairs with the acquire load in mLocMark: whoever sees the new mark also sees
// what was written to the segment before it. Without a segment, or with an index past the array,
// the call does nothing.
void DhLocTablesRows::mSetLocMark(xui32 i, xui8 v) {
    if (mLdParams != nullptr && i < sizeof mLdParams->mReserved)
        __atomic_store_n(&mLdParams->mReserved[i], v, __ATOMIC_RELEASE);
}

// The mark changes only if it still holds the expected value, so when several callers try the same
// step at once, one of them gets true. False can also mean that there is no segment or that the
// index is out of range, and the value found is not handed back.
bool DhLocTablesRows::mSwapLocMark(xui32 i, xui8 was, xui8 v) {
    if (mLdParams == nullptr || i >= sizeof mLdParams->mReserved)
        return false;
    return __atomic_compare_exchange_n(&mLdParams->mReserved[i], &was, v, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// A 0 is returned both for a stored 0 and for a mark that cannot be read, so 0 cannot serve as
// proof that the segment is there.
xui8 DhLocTablesRows::mLocMark(xui32 i) const {
    if (mLdParams == nullptr || i >= sizeof mLdParams->mReserved)
        return 0;
    return __atomic_load_n(&mLdParams->mReserved[i], __ATOMIC_ACQUIRE);
}

void DhLocTablesRows::mSetLocJudged(xui32 v) {
    if (mTraf != nullptr)
        __atomic_store_n(&mTraf->mLocJudged, v, __ATOMIC_RELEASE);
}

// As with the marks, 0 also stands for "no status block", and the acquire load pairs with the
// release store in mSetLocJudged.
xui32 DhLocTablesRows::mLocJudged() const {
    return mTraf != nullptr ? __atomic_load_n(&mTraf->mLocJudged, __ATOMIC_ACQUIRE) : 0;
}

VClusterInfo* DhLocTablesRows::mOwnSlot(bool wc) const {
    GenTableInfo* h = wc ? (mUidWcHash != nullptr ? mUidWcHash->mHead : nullptr)
                         : (mUidHash != nullptr ? mUidHash->mHead : nullptr);
    if (h == nullptr)
        return nullptr;
    // The count is read from the table's head, so it is capped at the array's size to keep the
    // search within mVClusterInfo.
    const xui32 cnt = std::min<xui32>(h->mVClusterCnt, MAX_VCLUSTER_PER_TBL);
    for (xui32 i = 0; i < cnt; ++i)
        if (h->mVClusterInfo[i].mVClusterId == mVcId)
            return &h->mVClusterInfo[i];
    return nullptr;
}

// The number goes into this VC's slot in the table's head, so other VCs of the same table keep
// their own. If the VC has no slot the number is dropped, and mLocKept then answers 0.
void DhLocTablesRows::mSetLocKept(bool wc, xui32 n) {
    VClusterInfo* s = mOwnSlot(wc);
    if (s != nullptr)
        __atomic_store_n(&s->mReserved, n, __ATOMIC_RELEASE);
}

xui32 DhLocTablesRows::mLocKept(bool wc) const {
    const VClusterInfo* s = mOwnSlot(wc);
    return s != nullptr ? __atomic_load_n(&s->mReserved, __ATOMIC_ACQUIRE) : 0;
}

// This is the head of the VC's own region, a different place from the slot that mOwnSlot finds.
// The set-aside count lives here and the kept count in the slot, so the two do not overwrite each
// other.
GenShmHash2Head* DhLocTablesRows::mOwnRegion(bool wc) const {
    if (wc) {
        SldUidWcHash::View* v = mUidWcHash != nullptr ? mUidWcHash->mFindView(mVcId) : nullptr;
        return v != nullptr ? v->mHead : nullptr;
    }
    SldUidHash::View* v = mUidHash != nullptr ? mUidHash->mFindView(mVcId) : nullptr;
    return v != nullptr ? v->mHead : nullptr;
}

void DhLocTablesRows::mSetLocAside(bool wc, xui32 n) {
    GenShmHash2Head* h = mOwnRegion(wc);
    // The field is signed, hence the cast here and the one back in mLocAside.
    if (h != nullptr)
        __atomic_store_n(&h->mReserved, (xi32)n, __ATOMIC_RELEASE);
}

xui32 DhLocTablesRows::mLocAside(bool wc) const {
    const GenShmHash2Head* h = mOwnRegion(wc);
    return h != nullptr ? (xui32)__atomic_load_n(&h->mReserved, __ATOMIC_ACQUIRE) : 0;
}

void DhLocTablesRows::mLocAsideAdded(bool wc) {
    GenShmHash2Head* h = mOwnRegion(wc);
    // The add is one atomic step, so a concurrent change to the count is not lost as it could be
    // with mLocAside followed by mSetLocAside.
    if (h != nullptr)
        __atomic_fetch_add(&h->mReserved, 1, __ATOMIC_ACQ_REL);
}

void DhLocTablesRows::mLocAsideGone(bool wc, bool control) {
    // This object's own tally is raised before the region is looked up, so it counts even when
    // there is no region to update.
    if (control)
        ++mAsideTaken[wc ? 1 : 0];
    GenShmHash2Head* h = mOwnRegion(wc);
    if (h == nullptr)
        return;
    // Never below 0: a count that was low (rows set aside by another
    // segment's hub) is set right by the next pass.
    xi32 was = __atomic_load_n(&h->mReserved, __ATOMIC_ACQUIRE);
    // A failed exchange puts the current count into was, so the test against 0 is made afresh on
    // each turn. If the count is 1 and two callers arrive together, one takes it to 0, and the
    // other then sees 0 and stops.
    while (was != 0 && !__atomic_compare_exchange_n(&h->mReserved, &was, was - 1, false,
                                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}
