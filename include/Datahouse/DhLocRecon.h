// Reconciliation of the two location tables of the database with the
// segment. Mirror requests that die with a process (queued in it, or in its
// socket) or that DBRM never took leave rows missing, stale or left over;
// the segment is the truth. A pass reads the rows of the own cluster
// through the main connection, compares each with the entry its row id
// names, then sends the shadow delete of every row that names no entry of
// its key, and the shadow insert or update of every entry whose row is
// missing or differs. Deletes go first, so no insert meets its key still
// stored under another row id.
//
// The pass works in steps so that its owner can keep its event loop
// serving and the DBRM send queue below its marks: each step reads at most
// a number of rows or sends at most a number of bytes. It keeps one byte
// per entry; nothing else grows with the rows. The segment must not change
// during a pass (the owner holds table-control requests meanwhile); the
// rows may.
//
// A pass judges only what it can: a row it cannot hold (a text longer than
// its field) is read past and counted, and a row whose row id lies at or
// past the table's capacity (parked there by a load: over-long, or refused
// by a full table; a load's marker row) names no entry and is counted,
// never deleted. A pass that read past rows parks them as the load does
// (their row ids set to the capacity by a length test) before it sends
// anything, so that no delete naming an entry's row id takes them along. A
// failure is not logged here: the pass keeps its cause for its owner, which
// logs once per cause.
#ifndef VORM_DHLOCRECON_H
#define VORM_DHLOCRECON_H

#include "ComType.h"
#include "DhLocRows.h"
#include "XdiType.h"

#include <vector>

class DhEntity;

// Rows read and requests sent by a pass, per table.
struct DhLocReconTotals {
    xui32 mRead; // rows compared with the segment
    xui32 mInserted;
    xui32 mUpdated;
    xui32 mDeleted;
    xui32 mSkipped; // rows read past: a text longer than its field
    xui32 mParked;  // rows whose row id is at or past the capacity: left alone
};

class DhLocRecon {
  public:
    enum Step { dhReconMore, dhReconDone, dhReconFailed };

    explicit DhLocRecon(DhEntity* dh);
    DhLocRecon(const DhLocRecon&) = delete;
    DhLocRecon& operator=(const DhLocRecon&) = delete;

    // Starts a pass afresh; what an earlier pass found is forgotten.
    void mStart();
    // Drops a pass unfinished.
    void mAbort();
    // One step: reads up to maxRows rows, or sends requests of up to
    // maxBytes bytes (at least one). dhReconFailed: a selection or a
    // request failed (mFailCause says how; not logged here); the pass is
    // over and must start again.
    Step mStep(xui32 maxRows, xui32 maxBytes);
    // What failed the last pass, for the owner's line, with its counts and
    // codes; "" when none did.
    const xc8* mFailCause() const { return mCause; }
    // The same cause without numbers, for an owner that logs once per cause
    // by comparing it: one of the fixed texts "reading
    // SLD_SIPMSG_LDINFO_TBL", "reading SLD_UID_WCARD_TBL", "parking over-long
    // rows" (the UPDATE that parks them failed), "sending to DBRM" (a
    // shadow request was refused) and "no location tables"; "" when none
    // failed.
    const xc8* mFailKind() const { return mKind; }
    // uTrue when the last pass ran to its end and sent any insert, update or
    // delete: the rows had differed from the segment.
    Boolean mRepaired() const;
    Boolean mRunning() const { return mPhase != phIdle && mPhase != phDone ? uTrue : uFalse; }
    Boolean mReading() const { return mPhase == phReadUid || mPhase == phReadWc ? uTrue : uFalse; }

    // Totals of the pass so far: identity table [0], wildcard table [1].
    DhLocReconTotals mTotals[2];
    // A progress line (every counter of both tables) at most every this many
    // rows read or requests sent; 0: none.
    xui32 mProgressEvery;
    // Bytes of IPC message one request takes, as the send queue counts it.
    static xui32 sRequestBytes(xui32 rowSize);

  private:
    enum Phase { phIdle, phReadUid, phReadWc, phDelUid, phDelWc, phPutUid, phPutWc, phDone };
    // What the rows say of an entry index.
    enum Mark : xui8 { rowNone = 0, rowSame = 1, rowDiffers = 2, rowForeign = 3 };

    Step mReadStep(bool wc, xui32 maxRows);
    void mTakeUidRow();
    void mTakeWcRow();
    Step mDelStep(bool wc, xui32 maxBytes);
    Step mPutStep(bool wc, xui32 maxBytes);
    Step mFail(const xc8* kind, const xc8* fmt, ...) __attribute__((format(printf, 3, 4)));
    void mMarkRow(bool wc, xui32 rowId, bool sameKey, bool sameData);
    void mCounters(xc8* out, xui32 size) const;
    void mProgress();
    void mFreeMarks();

    DhEntity* mDh;
    Phase mPhase;
    bool mCursorOpen;
    xui32 mPos;                  // next entry index of a delete or put phase
    xui32 mCap[2];               // entries of each table's region
    std::vector<xui8> mMarks[2]; // a Mark per entry index
    DhUidRows mUidRows;          // the readers of the two tables' rows
    DhUidWcRows mWcRows;
    xui64 mWork;         // rows read and requests sent by the pass
    xui64 mNextProgress; // mWork at which the next progress line is due
    xi64 mStartMs;
    xc8 mCause[224];
    const xc8* mKind; // a fixed text, never a copy
};

// The mark, kept in the segment, that the hub's location tables are
// complete: set by an active hub once its activation load has completed (or
// found the tables filled), cleared when the hub starts or goes standby. No
// pass may run without it: a segment not loaded yet would have every row
// deleted. It lives in the first reserved byte of LdParams (layout
// unchanged; nothing else writes that byte).
void dhSetLocComplete(DhEntity* dh, Boolean complete);
Boolean dhLocComplete(const DhEntity* dh);

// The mark, kept in the segment, that the hub's activation load is in
// progress: set before its first insert, cleared only when it has read every
// row and fixed their row ids. Until then rows not loaded yet carry the row
// ids of an earlier segment, so a hub restarted during the load resumes it
// (whatever the tables hold), and both instances keep changes from the
// mirror and refuse deletes. It lives in the second reserved byte of
// LdParams; a segment made before the mark existed holds 0 there, which
// means what it always meant. Starts and standbys leave it alone.
void dhSetLocLoading(DhEntity* dh, Boolean loading);
Boolean dhLocLoading(const DhEntity* dh);

// uTrue while the main database connection is open.
Boolean dhMainDbUp();

// uTrue while the link to DBRM is up; queued: the bytes its send queue
// holds (0 when it is down).
Boolean dhMirrorUp(xui32* queued);

#endif
