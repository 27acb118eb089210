// The rows of one cluster in a location table of the database, read one at
// a time through the table object's query, each seen as the entry it makes
// in the shared location table. The activation load reads them this way;
// anything else that compares the rows with the segment can as well.
//
// A reader uses its table object's one cursor: one reader of a class at a
// time in the process.
#ifndef VORM_DHLOCROWS_H
#define VORM_DHLOCROWS_H

#include "DhLocState.h"
#include "DhType.h"
#include "T_SIPMSGLD.h"
#include "XdiType.h"
#include "ZurOra.h"

#include <string>

enum DhRowRead : xi32 {
    dhRowRead_Row = 0, // a row: its key, row id and record are set
    dhRowRead_Bad = 1, // a row that cannot be an entry (a text longer than its field)
    dhRowRead_End = 2, // no more rows
    dhRowRead_Fail = 3 // the query failed; mCause says how; no more rows
};

// A row read against the entry its row id names.
enum DhRowMatch : xi32 {
    dhRowMatch_Other = 0,   // no live entry of the row's key at that index
    dhRowMatch_Differs = 1, // the entry of its key, with another record
    dhRowMatch_Same = 2     // the entry of its key, with the row's record
};

// What a row read did to its table when the load placed it.
enum DhRowPlaced : xi32 {
    dhRowPlaced_New = 0,     // an entry was made for it
    dhRowPlaced_Present = 1, // the table held its key already
    dhRowPlaced_Refused = 2, // the table did not take it (full)
    dhRowPlaced_Taken = 3    // the entry it was to go to holds another key: nothing changed
};

// A row read, copied out of the table object's buffer, which the next read
// fills again: what placing the row and remembering it by its key take, so
// that it can be placed a few rows later.
struct DhLocRowHeld {
    xc8 mKey[SLD_LOC_TEXT_SIZE]; // with its NUL
    xui32 mKeyLen;
    xui32 mRowId;
    xui32 mVcid; // the record's columns as stored
    xui32 mInst;
    xc8 mVdn[SLD_LOC_TEXT_SIZE]; // wildcards: the stored VDN, not cut
    SldPrcAddr mAddr;            // the entry's record: identities
    SldWcData mData;             // wildcards
};

class DhLocRowsBase {
  public:
    // The row at hand (dhRowRead_Row): its key in the table object's
    // buffer, the key's length and the stored row id.
    const xc8* mKey = nullptr;
    xui32 mKeyLen = 0;
    xui32 mRowId = 0;
    // Rows met so far by the current query (mFirst starts them afresh),
    // those that could not be entries included.
    xui32 mRows = 0;
    xui32 mBad = 0;
    // After dhRowRead_Fail: the operation's result and the runtime's codes.
    XdiRtn mRtn = xdiRtn_SUCCESS;
    xi32 mSqlcode = 0;
    xc8 mSqlstate[6] = {};
    // A line naming the failure (or the last bad row).
    xc8 mCause[160] = {};

  protected:
    DhRowRead mSort(XdiRtn r, const xc8* table, const xc8* op);
    void mRestart() {
        mRows = 0;
        mBad = 0;
    }
};

// SLD_SIPMSG_LDINFO_TBL: identities and their SldPrcAddr.
class DhUidRows : public DhLocRowsBase {
  public:
    explicit DhUidRows(SLD_SIPMSG_LDINFO_TBL* tbl) : mTbl(tbl) {}
    DhRowRead mFirst(xui8 vcId);
    DhRowRead mNext();
    // The row at hand as it is stored, every column whole.
    const SLD_SIPMSG_LDINFO_TBL& mRow() const { return *mTbl; }
    // The row at hand copied out (dhRowRead_Row).
    void mHold(DhLocRowHeld* out) const;

    SldPrcAddr mAddr = {0, 0};

  private:
    DhRowRead mTake(XdiRtn r, const xc8* op);
    SLD_SIPMSG_LDINFO_TBL* mTbl;
};

// SLD_UID_WCARD_TBL: wildcard identities and their SldWcData. A stored VDN
// of 128 characters is cut to the 127 that the record holds (mVdnCut).
class DhUidWcRows : public DhLocRowsBase {
  public:
    explicit DhUidWcRows(SLD_UID_WCARD_TBL* tbl) : mTbl(tbl) {}
    DhRowRead mFirst(xui8 vcId);
    DhRowRead mNext();
    const SLD_UID_WCARD_TBL& mRow() const { return *mTbl; }
    void mHold(DhLocRowHeld* out) const;

    SldWcData mData;
    bool mVdnCut = false;

  private:
    DhRowRead mTake(XdiRtn r, const xc8* op);
    SLD_UID_WCARD_TBL* mTbl;
};

// Rows of the cluster with a text longer than its field (no entry can hold
// them, and no key names them) get the row id `cap`, at or past every entry
// index, so that no request meant for an entry, which names its row by row
// id, reaches them. One UPDATE with a length test on the connection the
// rows were read through (the main one, or the one named instead:
// xdiRowUseConn); xdiRtn_SUCCESS or xdiRtn_NO_DATA (no such row) when done. The load and
// the reconciliation both park such rows this way.
XdiRtn dhLocParkOverLong(bool wc, xui8 vcId, xui32 cap);

// Rows remembered by their key for a later statement (a row id to fix, a
// row to park), packed one after another: a few bytes more than the key a
// row, nothing per row allocated.
class DhRowList {
  public:
    struct Item {
        xc8 mKey[SLD_LOC_TEXT_SIZE];
        xc8 mVdn[SLD_LOC_TEXT_SIZE];
        xui32 mVcid;
        xui32 mInst;
        xui32 mIdx;  // the entry index or row id it goes to
        xui32 mFrom; // the row id it was read under, or kNoRow
    };
    static constexpr xui32 kNoRow = 0xFFFFFFFFu;
    // Texts of at most 128 characters; vdn may be null.
    void mAdd(const xc8* key, const xc8* vdn, xui32 vcid, xui32 inst, xui32 idx,
              xui32 from = kNoRow);
    // The item at *pos, which then moves to the next one; false at the end.
    bool mNext(size_t* pos, Item* out) const;
    size_t mSize() const { return mNum; }
    size_t mBytes() const { return mBuf.size(); }
    void mClear() {
        std::string().swap(mBuf);
        mNum = 0;
    }

  private:
    std::string mBuf;
    size_t mNum = 0;
};

// A row buffer filled with the row of key in the cluster under the row id
// rowId with the entry's record: a shadow request's, or a statement's.
void dhLocSetRow(SLD_SIPMSG_LDINFO_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                 const SldPrcAddr& addr);
void dhLocSetRow(SLD_UID_WCARD_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                 const SldWcData& data);

// The row of key in the cluster given the row id rowId and the entry's
// record, on the main connection: how a load, and a pass, bring a row held
// at another index than its stored row id into agreement with its entry.
// xdiRtn_NO_DATA: no row holds the key.
XdiRtn dhLocMoveRow(SLD_SIPMSG_LDINFO_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                    const SldPrcAddr& addr);
XdiRtn dhLocMoveRow(SLD_UID_WCARD_TBL& t, xui8 vcId, const xc8* key, xui32 rowId,
                    const SldWcData& data);

#endif
