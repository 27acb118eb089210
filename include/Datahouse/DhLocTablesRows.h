// The two location tables of the data-house segment against their rows in
// the database: what the activation load (DhLocLoad.h) and the
// reconciliation (DhLocRecon.h) read, place, move and send through, and the
// tables' marks in the segment's spare bytes (DhLocState.h). The load and
// the reconciliation decide what to do; this does it on the entity's tables
// and row buffers.
//
// wc: the wildcard table and SLD_UID_WCARD_TBL; else the identity table and
// SLD_SIPMSG_LDINFO_TBL. Rows are read, written and mirrored through the
// entity's row buffers, which every shadow request of a location change
// goes through too (DhLoc.cpp): one buffer a table in the process.
//
// The entity owns one, bound to its members themselves, not to copies: the
// table objects are made and freed with the segment (create, attach,
// close) and the parameters mapped with it, and this follows without being
// told. Without the segment the tables are absent and a mark reads 0.
//
// Table control's changes of an entry (DhLoc.cpp) are told to one watcher
// while it is set: the reconciliation's running pass, which then leaves
// what changed to the change's own mirror request (DhLocRecon.h).
//
// Rows parked past the entries (a row id at or past the capacity, below
// the state rows) are reached by their key only; what this process knows
// of them is mLocParked's (DhLocParked.h), which every park here tells.
#ifndef VORM_DHLOCTABLESROWS_H
#define VORM_DHLOCTABLESROWS_H

#include "DhLocParked.h"
#include "DhLocRows.h"
#include "GenShmHash2.h"
#include "T_SIPMSGLD.h"
#include "XdiType.h"

struct LdParams;
struct SldTrafStatus;

class DhLocTablesRows {
  public:
    DhLocTablesRows(SldUidHash* const& uidHash, SldUidWcHash* const& uidWcHash, const xui8& vcId,
                    LdParams* const& ldParams, SldTrafStatus* const& traf,
                    SLD_SIPMSG_LDINFO_TBL& uidTbl, SLD_UID_WCARD_TBL& uidWcTbl);
    DhLocTablesRows(const DhLocTablesRows&) = delete;
    DhLocTablesRows& operator=(const DhLocTablesRows&) = delete;

    // Both tables are there (the segment is created or attached).
    bool mHaveLocTables() const;
    // Entries of the table's region (0 without the table), and entries held.
    xui32 mLocCapacity(bool wc) const;
    xui32 mLocHeld(bool wc) const;
    // The index at which the table holds key (a row's text), or -1.
    xi64 mLocFind(bool wc, const xc8* key) const;
    // Entry idx's key as a row's text (SLD_LOC_TEXT_SIZE bytes), when the
    // entry has a record and a key that fits. live: only an entry that its
    // key's chain reaches; a writer that died inside an insert can leave an
    // entry marked used that no chain reaches, and it holds no location.
    bool mLocKeyAt(bool wc, xui32 idx, bool live, xc8* text) const;
    // Live entry idx holds key (a row's text).
    bool mLocHolds(bool wc, xui32 idx, const xc8* key) const;

    // The rows of the own cluster read one at a time into the row buffer;
    // first: the query starts afresh (one reader of a table at a time).
    DhRowRead mLocReadRow(bool wc, bool first);
    const DhLocRowsBase& mLocRows(bool wc) const;
    const DhUidRows& mLocUidRows() const { return mUidRows; }
    const DhUidWcRows& mLocWcRows() const { return mWcRows; }
    // The row at hand against the entry its row id names.
    DhRowMatch mLocMatchRow(bool wc) const;
    // The row at hand copied out, to be placed later.
    void mLocHoldRow(bool wc, DhLocRowHeld* out) const;
    // The entry a held row's row id names and its key's bucket fetched into
    // the cache ahead of its placement (nothing for an id past the entries).
    void mLocPrefetch(bool wc, const DhLocRowHeld& row) const;
    // A held row placed into the table; *idx: its entry. absent: the table
    // held none of the rows' keys before and nobody else has written it
    // since, and the database's key makes them unique, so the entry is
    // linked without the search for its key.
    DhRowPlaced mLocPlaceRow(bool wc, const DhLocRowHeld& row, bool absent, xui32* idx);
    // A held row placed at the entry its row id names, where that entry is
    // idle; dhRowPlaced_Taken when it is another key's.
    DhRowPlaced mLocPlaceRowAt(bool wc, const DhLocRowHeld& row, bool absent, xui32* idx);
    // A remembered row placed at an idle entry, as a row at hand is
    // (absent as there).
    DhRowPlaced mLocPlaceItem(bool wc, const DhRowList::Item& it, bool absent, xui32* idx);
    // Key's entry taken out again (a placement whose row went meanwhile).
    void mLocRemoveKey(bool wc, const xc8* key);

    // Statements on the main connection (or the one named instead for the
    // row statements, xdiRowUseConn): the row of key given entry idx's
    // row id and record (xdiRtn_NO_DATA: no row holds the key, or the entry
    // has no record); the row of a remembered item given the item's row id
    // and its own record (a row parked past the entries).
    XdiRtn mLocMoveRow(bool wc, xui32 idx, const xc8* key);
    XdiRtn mLocParkRow(bool wc, const DhRowList::Item& it);
    // The same for a parked row of key only (xdiRtn_NO_DATA: key has none;
    // a row of it under an entry's row id is left alone), and the delete of
    // every parked row of key; asideOnly: only a row of key set aside. Each
    // is one statement, as above.
    XdiRtn mLocMoveParkedRow(bool wc, xui32 idx, const xc8* key, bool asideOnly = false);
    XdiRtn mLocDeleteParked(bool wc, const xc8* key, bool asideOnly = false);
    // Every row of key below the state rows, parked or under an entry's row
    // id, deleted in one statement.
    XdiRtn mLocDeleteKeyRows(bool wc, const xc8* key);
    // What this process knows of the parked rows.
    DhLocParked& mLocParked() { return mParked; }
    const DhLocParked& mLocParked() const { return mParked; }
    // Shadow requests of a repair: the delete of the row under rowId; the
    // insert or update of live entry idx's row (uFalse: no such entry,
    // nothing sent). While direct, the same as statements instead, on the
    // connection of the row statements: the repair of a host that missed
    // changes, on a connection of its own to that host (DhLocRecon.h),
    // which DBRM's requests need not reach.
    XdiRtn mLocShadowDelete(bool wc, xui32 rowId);
    Boolean mLocShadowEntry(bool wc, xui32 idx, bool update, XdiRtn* rtn);
    void mSetDirect(bool direct) { mDirectWrites = direct; }
    bool mDirect() const { return mDirectWrites; }

    // Told after each location row this side sends DBRM or writes by key
    // (a shadow request sent, a statement that changed a row): the mirror
    // count follows them (DhLocCount.h). mLocWrote tells it for a write
    // made elsewhere (DhLoc.cpp).
    void mSetWriteHook(void (*fn)(void*), void* arg) {
        mWriteFn = fn;
        mWriteArg = arg;
    }
    void mLocWrote() const {
        if (mWriteFn != nullptr)
            mWriteFn(mWriteArg);
    }

    // The watcher of table control's changes: fn(arg, wc, entry index,
    // whether the change's shadow request went to DBRM) after each insert,
    // replace or delete of an entry. One at a time; mClearChangeHook clears
    // it only where arg's is set.
    typedef void (*ChangeHook)(void* arg, bool wc, xui32 idx, bool mirrored);
    void mSetChangeHook(ChangeHook fn, void* arg) {
        mHook = fn;
        mHookArg = arg;
    }
    void mClearChangeHook(void* arg) {
        if (mHookArg == arg) {
            mHook = nullptr;
            mHookArg = nullptr;
        }
    }
    void mLocChanged(bool wc, xui32 idx, bool mirrored) const {
        if (mHook != nullptr)
            mHook(mHookArg, wc, idx, mirrored);
    }

    // The location tables' marks in the segment's spare bytes
    // (DhLocState.h); a mark of a segment not there reads 0.
    void mSetLocMark(xui32 i, xui8 v);
    xui8 mLocMark(xui32 i) const;
    // The mark set to v only where it still holds was (false: another
    // process changed it meanwhile, or no segment).
    bool mSwapLocMark(xui32 i, xui8 was, xui8 v);
    // The time of the tables' last judgement as not whole, in the traffic
    // status's spare word (DhLocState.h); 0 without the segment.
    void mSetLocJudged(xui32 v);
    xui32 mLocJudged() const;
    // The rows under the kept row id that the last pass left, in the
    // reserved word of the own region's slot in the table's head (layout
    // unchanged; nothing else writes it): what an operator reads (vorm-dh).
    // 0 without the table.
    void mSetLocKept(bool wc, xui32 n);
    xui32 mLocKept(bool wc) const;
    // The rows under the set-aside row id (DhLocState.h): locations a doubt
    // holds out of service. In the reserved word of the own region's head
    // (layout unchanged; nothing else writes it, and a segment laid out
    // before holds 0 there), where the other process and an operator read it
    // (vorm-dh) without a statement. It follows every change this process
    // makes to those rows: a row set aside adds one, a row placed, kept,
    // given its entry or deleted takes one off, and a pass that read every
    // row sets it to what it found (DhLocRecon.h). 0 without the table.
    void mSetLocAside(bool wc, xui32 n);
    xui32 mLocAside(bool wc) const;
    void mLocAsideAdded(bool wc);
    // A row set aside gone; control: by table control's change of its key,
    // which the running pass takes off what it read (mLocAsideTaken).
    void mLocAsideGone(bool wc, bool control);
    // Rows set aside that table control took in this process so far.
    xui64 mLocAsideTaken(bool wc) const { return mAsideTaken[wc ? 1 : 0]; }

  private:
    // The entity's own members (see above).
    SldUidHash* const& mUidHash;
    SldUidWcHash* const& mUidWcHash;
    const xui8& mVcId;
    LdParams* const& mLdParams;
    SldTrafStatus* const& mTraf;
    SLD_SIPMSG_LDINFO_TBL& mUidTbl;
    SLD_UID_WCARD_TBL& mUidWcTbl;
    DhUidRows mUidRows{&mUidTbl}; // the readers of the rows, over the row buffers
    DhUidWcRows mWcRows{&mUidWcTbl};
    ChangeHook mHook = nullptr;
    void* mHookArg = nullptr;
    void (*mWriteFn)(void*) = nullptr;
    void* mWriteArg = nullptr;
    bool mDirectWrites = false;
    XdiRtn mWrote(XdiRtn r) const {
        if (r == xdiRtn_SUCCESS)
            mLocWrote();
        return r;
    }
    DhLocParked mParked;
    // The own region's slot in the head of table wc, or null.
    VClusterInfo* mOwnSlot(bool wc) const;
    // The own region's head of table wc, or null.
    GenShmHash2Head* mOwnRegion(bool wc) const;
    xui64 mAsideTaken[2] = {0, 0};
};

#endif
