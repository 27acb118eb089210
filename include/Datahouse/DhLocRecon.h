// Reconciliation of the two location tables of the database with the
// segment. Mirror requests that die with a process (queued in it, or in its
// socket) or that DBRM never took leave rows missing, stale or left over;
// for the keys it holds the segment is the truth. A pass reads the rows of
// the own cluster through the main connection (a repair's through its own,
// below), compares each with the
// entry its row id names, then sends the shadow delete of every row that
// names no entry of its key, and the shadow insert or update of every entry
// whose row is missing or differs. Deletes go first, so no insert meets its
// key still stored under another row id.
//
// A row whose key the tables lack is deleted only over whole tables
// (DhLocState.h): tables that are not whole (a mate's, kept in step by a
// synchronisation that may lose changes) may lack keys nobody deleted, so
// their pass keeps such rows, parked under the kept row id (set by their
// key, on the main connection) so that no request by row id reaches them
// and no load makes them locations again, and counts them (kept). A pass
// that ran to its end over such tables, and started once the settle had
// passed since they were judged not whole (dhLocWholeFrom), makes them
// whole again (DhLocDb::mNotWholePassDone). A row parked at or past the capacity
// whose key the tables hold (a user inserted its key since, and the
// insert could not give the row its entry itself, DhLoc.cpp: no database
// host took that, or the change was kept off the mirror) is given its entry's row
// id and record the same way (moved), as is an entry's row that a previous
// pass's insert could not write (a row of its key parked with a text the
// pass cannot read): differences a shadow request cannot repair are not
// counted as repairs, so passes stop.
//
// The pass works in steps so that its owner can keep its event loop
// serving and the DBRM send queue below its marks: each step reads at most
// a number of rows or sends at most a number of bytes. It keeps one byte
// per entry and the keys of the rows it parks or moves (at most
// sListMax of them a pass: a pass that finds more parks those and ends
// early, cut short, for another to go on).
//
// Table control goes on while a pass runs, between its steps, and the pass
// never undoes what it changes: the data house tells the running pass each
// entry that a change touched (DhLocTablesRows::mLocChanged), and for such
// an entry the change's own mirror request, sent on the same DBRM link and
// so applied in order with the pass's, stays the truth. The pass sends no
// delete under its row id (a row read there before the change may be gone
// or rewritten since; one left there is counted, left, and the pass
// counts as a repair, so another follows and looks at it afresh); an
// insert or update the marks ask for is still sent, of the entry as it is
// when sent (so after any delete of its key's row elsewhere), but counted
// as changed, not as a repair. A row is parked under the kept row id only
// where its key is still absent right before the statement: a key
// inserted meanwhile has its row given its entry's row id and record
// instead. Moves write the entry as it is then. Every write of the pass is
// thus of the segment at that moment, never of what a row said before a
// change. A change the data house kept off the mirror while the pass ran
// sent nothing of its own: the pass writes its entry's row when it sends,
// by the key where the key has a row, inserted otherwise, and counts as a
// repair too (the next one looks again at entries changed after it sent
// them). Such a change sent nothing by row id: a row of a key the tables lack read
// under its entry is kept all the same (while tables not whole keep such
// rows, a delete goes to the database by its key, committed before it is
// answered, so no delete by row id is on its way for it).
//
// A pass counts the rows set aside as the segment keeps them
// (DhLocTablesRows::mSetLocAside): each row it sets aside at once, each it
// places, keeps or gives its entry at once, and at its end (having read
// every row of the main connection's host) the count is set to what it
// found: the rows its read met under the set-aside row id and those it set
// aside, less those it moved away and those table control took since each
// table's read began (a read shows the rows as they were when it began, so
// a row taken after that was read all the same). A row of a key inserted
// meanwhile is given its entry by its key only while it is still set aside
// (else as any row of its key), so that one taken by table control is not
// counted twice.
//
// A pass that reads every row tells what it finds parked (and parks) to
// the process's knowledge of the parked rows (DhLocParked.h), and notes
// the parked rows of keys this process deleted while the tables were not
// whole (their deletes may have missed the row: DBRM dropped them, or a
// host missed them, and a pass kept the row). Where the tables are whole
// at its end (it made them so, or they were), it deletes those rows by
// their key, in steps after its totals line, where the tables still lack
// the key. The other configured host, which the pass did not read, may
// hold rows of those keys too: a replica away when they were deleted, read
// by a pass before the replication brought it the deletes, keeps their
// rows past the entries, and the deletes replayed there later name the
// rows as they were and miss them. So every row of each such key goes
// there as well, by its key, through a connection of that host's own whose
// changes stay off the replication (the main connection where that host
// is the main connection's: a repair read the other), and only then are
// the keys forgotten; a host that does not take that keeps them in mind,
// tried again by a later pass over whole tables at most once a minute (a
// connection attempt). It then counts the rows left under the kept row id,
// each table in the segment (DhLocTablesRows::mSetLocKept), with a MAJ
// line when a count changes.
//
// A database host marked as having missed changes (DhLocState.h) is
// repaired by a pass over whole tables that reads that host through a
// connection of its own, whose changes stay off the replication (ALTER
// SESSION SET REPLICATION = FALSE), and writes its repairs there as
// statements instead of shadow requests: DBRM writes where the changes go
// now, which need not be that host. The repairs stay on that host: replayed
// on the host in use, one could undo a change DBRM made there since. The
// host takes its own mark first, so that it reads as marked alone should
// its replication never bring it the mark. Only the pass's own statements
// go to that connection, inside its steps; the main connection never moves,
// and the process's other writes go to its host. A statement the repaired
// host fails (a read, a write) leaves it unrepaired in this pass, which
// starts again on the main connection's host. The pass that reads every
// row of it and finds nothing to repair proves it holds what the segment
// holds: this host's stamp is written there (that host alone) and the marks
// the pass began with are deleted from every host (a later loss's stays).
// The line naming the host read is said once while it stays marked, and
// the cause of a repair left undone once while it repeats.
//
// A pass over tables that are not whole that is due to park, set aside or
// place the rows of keys they lack (DhLocFacts::mParkingDue: the keeping,
// doubt and restoring states) decides by what it reads which rows are
// locations. It reads only the host held current, as a load does: before
// its first row (and again before the first row of a start on the other
// host), never within its read, the main connection is moved there
// (DhLocDb::mPassReadHost). A host that missed changes would have its rows
// of keys deleted with success set aside, kept, or placed into the tables
// again, and the deletes replication brings it later, by row id, would
// miss them. Where the only host that answers missed changes, the pass
// fails ("waiting for a database host held current", its owner's line
// once per cause, tried again), up to DhLocDb::sStaleWaitMs from its first
// such try; then it reads that host, saying what that may cost. That wait
// goes on over the retries of passes that failed (the time a pass spent on
// the host held current not counted) and ends where a pass completes, the
// passes start anew, or they left off asking for a while (DhLocDb.h).
//
// A pass judges only what it can: a row it cannot hold (a text longer than
// its field) is read past and counted, and a row whose row id lies at or
// past the table's capacity whose key the tables lack names no entry and is
// counted, never deleted; the load's marker and the mirror stamp are no
// locations. A pass that read past rows parks them as the load does (their
// row ids set to the capacity by a length test) before it sends anything,
// so that no delete naming an entry's row id takes them along. A statement
// its database host fails (a read, a park, a move) makes the pass start
// again from its first row on the other host, once a pass. A failure is
// not logged here: the pass keeps its cause for its owner, which logs once
// per cause.
#ifndef VORM_DHLOCRECON_H
#define VORM_DHLOCRECON_H

#include "BkCauseGate.h"
#include "ComType.h"
#include "DhLocRows.h"
#include "XdiType.h"

#include <string>
#include <vector>

class DhEntity;
class DhLocTablesRows;

// Rows read and requests sent by a pass, per table.
struct DhLocReconTotals {
    xui32 mRead; // rows compared with the segment
    xui32 mInserted;
    xui32 mUpdated;
    xui32 mDeleted;
    xui32 mSkipped; // rows read past: a text longer than its field
    xui32 mParked;  // rows whose row id is at or past the capacity: left alone
    xui32 mKept;    // rows of keys the tables lack, kept under the kept row id (tables not whole)
    xui32 mMoved;   // rows given their entry's row id by their key
    // Rows of keys the tables lack set aside while a load is in doubt, and
    // rows placed into the tables when it turned out cut short.
    xui32 mSetAside;
    xui32 mRestored;
    // Rows set aside the pass could not place: the entry the table gave the
    // key has its row id on a row read for another key, which the pass
    // deletes by that row id. The load cut short stays unfinished, and the
    // next pass places them.
    xui32 mWaiting;
    // Entries changed by table control while the pass ran whose insert or
    // update it sent all the same (no repair), and rows under such an
    // entry's row id it left for the next pass instead of deleting.
    xui32 mChanged;
    xui32 mLeft;
    // Rows under the kept row id when the pass ends: read there (their key
    // absent) or kept by it, less those deleted by their key below.
    xui32 mKeptNow;
    // Parked rows of keys this process deleted while the tables were not
    // whole, deleted by their key once the tables are whole; and the keys
    // whose rows went from the host the pass did not read.
    xui32 mPurged;
    xui32 mPurgedElsewhere;
    // Rows under the set-aside row id when the pass ends: read there or set
    // aside by it, less those it or table control moved or deleted since
    // (see the head comment).
    xui32 mAsideNow;
};

class DhLocRecon {
  public:
    enum Step { dhReconMore, dhReconDone, dhReconFailed };

    explicit DhLocRecon(DhEntity* dh);
    ~DhLocRecon();
    DhLocRecon(const DhLocRecon&) = delete;
    DhLocRecon& operator=(const DhLocRecon&) = delete;

    // Starts a pass afresh; what an earlier pass found is forgotten (but for
    // the inserts it sent). quiet: a periodic look, whose start and totals
    // lines are INFO unless it finds something to repair. A pass over tables
    // that are not whole that runs to its end makes them whole again where
    // it started at or after dhLocWholeFrom: the settle after they were
    // judged not whole, whoever started it and whatever restarted it.
    void mStart(Boolean quiet = uFalse);
    // Drops a pass unfinished.
    void mAbort();
    // The entity attached its segment anew: a running pass is dropped, and
    // what the passes before learnt of the old segment's entries (the
    // inserts they sent) is forgotten.
    void mSegmentReplaced();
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
    // rows" (the UPDATE that parks them failed), "moving rows by their key",
    // "deleting parked rows by their key", "sending to DBRM" (a shadow
    // request was refused), "writing rows on a host that missed changes"
    // (a repair's statement failed there), "waiting for a database host
    // held current" (a pass that parks, sets aside or places rows found
    // only a host that missed changes answering) and "no location
    // tables"; "" when none failed.
    const xc8* mFailKind() const { return mKind; }
    // uTrue when the last pass ran to its end and sent any insert, update or
    // delete: the rows had differed from the segment; also when it left a
    // row to a change made meanwhile, or a change went without its mirror
    // request meanwhile: the next pass looks again.
    Boolean mRepaired() const;
    // uTrue when the last pass ended early with rows left to park (sListMax):
    // another pass should follow at once.
    Boolean mCutShort() const { return mCut ? uTrue : uFalse; }
    // uTrue when the last pass ran over whole tables (it deletes rows).
    Boolean mWhole() const { return mWholeRun ? uTrue : uFalse; }
    // The last pass ran to its end over tables that are not whole but
    // started before the settle had passed: the world-clock time from which
    // the pass that makes them whole may start; 0 otherwise.
    xi64 mWholeFrom() const { return mWholeDueMs; }
    Boolean mRunning() const { return mPhase != phIdle && mPhase != phDone ? uTrue : uFalse; }
    Boolean mReading() const { return mPhase == phReadUid || mPhase == phReadWc ? uTrue : uFalse; }

    // Totals of the pass so far: identity table [0], wildcard table [1].
    DhLocReconTotals mTotals[2];
    // A progress line (every counter of both tables) at most every this many
    // rows read or requests sent; 0: none.
    xui32 mProgressEvery;
    // Bytes of IPC message one request takes, as the send queue counts it.
    static xui32 sRequestBytes(xui32 rowSize);
    // Rows a pass parks or moves by their key at most.
    static xui32 sListMax;

  private:
    enum Phase {
        phIdle,
        phOtherHost, // the pass starts again on the other host
        phReadUid,
        phFixUid,
        phReadWc,
        phFixWc,
        phDelUid,
        phDelWc,
        phPutUid,
        phPutWc,
        phPurgeUid, // the tables whole at the end: rows of keys deleted here
        phPurgeWc,
        phElsewhereUid, // and their rows on the host the pass did not read
        phElsewhereWc,
        phDone
    };
    // What the rows say of an entry index.
    enum Mark : xui8 { rowNone = 0, rowSame = 1, rowDiffers = 2, rowForeign = 3 };

    Step mReadStep(bool wc, xui32 maxRows);
    void mTakeUidRow();
    void mTakeWcRow();
    // A row under rowId < capacity that names no entry of its key.
    void mTakeStray(bool wc, xui32 rowId, const xc8* key, const xc8* vdn, xui32 vcid, xui32 inst);
    // A row parked at or past the capacity, under rowId.
    void mTakeParked(bool wc, xui32 rowId, const xc8* key, const xc8* vdn, xui32 vcid, xui32 inst);
    // Where a row of a key the tables lack goes: the kept row id, the
    // set-aside one while a load is in doubt, or into the tables while the
    // load cut short is finished (kRestoreItem).
    xui32 mAsideId() const;
    // key deleted by this process while the tables were not whole: kept in
    // mind for the passes, or its delete answered and its rows still to go.
    bool mDeletedHere(bool wc, const xc8* key) const;
    // The rows of the keys deleted here on the configured host the pass
    // did not read: begun (false: nothing to do there, or that host cannot
    // be reached now; mDeletedLeft says which), a step, and the end (done:
    // every key's statement taken; else why not), its connection closed.
    bool mElsewhereBegin();
    Step mElsewhereStep(bool wc);
    void mElsewhereOver(bool done, const xc8* why = nullptr);
    // A row set aside (or parked) placed into the tables with its record and
    // given its entry's row id, in one step: 1 placed, 0 not (the key is
    // there now, the table is full, the row went, or it waits: mWaiting),
    // -1 failed.
    int mRestore(bool wc, const DhRowList::Item& it);
    // The parked rows of keys deleted here, by their key; the pass's end
    // (the kept rows counted, the deleted keys forgotten where done).
    Step mPurgeStep(bool wc);
    // A row the pass read set aside (it.mFrom) moved away by it: counted.
    void mAsideMovedAway(int t, const DhRowList::Item& it);
    // The rows set aside as the pass found them, into the segment.
    void mCountAside();
    // A row of a key the tables hold given its entry idx by its key: only
    // where it is still set aside first, where it was read so.
    XdiRtn mMoveToEntry(bool wc, xui32 idx, const DhRowList::Item& it);
    void mPassOver();
    Step mFixStep(bool wc, xui32 maxRows);
    Step mDelStep(bool wc, xui32 maxBytes);
    Step mPutStep(bool wc, xui32 maxBytes);
    // The entry's row written by its key when a row of its key is there
    // already: 1 moved, 0 no row of the key, -1 failed (mFail called).
    int mMoveByKey(bool wc, xui32 idx);
    Step mFail(const xc8* kind, const xc8* fmt, ...) __attribute__((format(printf, 3, 4)));
    // mStep's phases beside the reading and writing ones: the pass started
    // again on the other host, a step that failed (on to the other host, or
    // the pass ends), and the pass done (its lines, the whole mark, the
    // purge or the end).
    Step mOtherHostStep();
    Step mStepFailed();
    Step mDoneStep();
    // The pass's end: the tries of a pass that sent no insert forgotten;
    // the totals' lines; the lines of the entries changed while it ran and
    // of the inserts sent again.
    void mDropUnsentTries();
    void mSayTotals();
    void mSayMet();
    // A statement failed on a host: the pass goes on on the other one once.
    bool mToOtherHost();
    // A host marked as having missed changes read and repaired by this pass
    // (whole tables only) through the repair's own connection, and the
    // repair's end (done: the pass read all), which closes it. false: the
    // main connection's host did not answer the marks' read.
    bool mPickRepair();
    void mRepairOver(bool done);
    void mBegin();
    void mMarkRow(bool wc, xui32 rowId, bool sameKey, bool sameData);
    void mCounters(xc8* out, xui32 size) const;
    void mProgress();
    void mFreeMarks();
    // The pass over, done or not: marks and lists freed, the data house's
    // changes no longer told.
    void mEnd(Phase to);
    bool mListFull() const;
    // mChanged's bits: a change with its mirror request, one without.
    static const xui8 kChangeMirrored = 1;
    static const xui8 kChangeUnmirrored = 2;
    bool mChangedAt(int t, xui32 idx) const {
        return idx < mChanged[t].size() && mChanged[t][idx] != 0;
    }
    bool mMirroredChangeAt(int t, xui32 idx) const {
        return idx < mChanged[t].size() && (mChanged[t][idx] & kChangeMirrored) != 0;
    }
    bool mUnmirroredChangeAt(int t, xui32 idx) const {
        return idx < mChanged[t].size() && (mChanged[t][idx] & kChangeUnmirrored) != 0;
    }
    static void sLocChanged(void* arg, bool wc, xui32 idx, bool mirrored);

    DhEntity* mDh; // its cluster and the tables' state
    // The entity's tables against their rows: every row the pass reads,
    // compares, moves, parks and sends.
    DhLocTablesRows* mTblRows;
    Phase mPhase;
    bool mCursorOpen;
    bool mWholeRun; // the tables were whole when the pass began
    // The tables' load state when the pass began: what it does with rows of
    // keys they lack, and the state its end may move on from.
    xui8 mRunState = 0;
    bool mCut;                 // the pass ended early (sListMax)
    bool mQuiet = false;       // a periodic look
    bool mMayMakeWhole = true; // see mStart
    xi64 mWholeAtMs = 0;       // dhLocWholeFrom when the pass started
    xi64 mWholeDueMs = 0;      // see mWholeFrom
    // The pass left a host that failed it and goes on on the other from the
    // start (once a pass); mConnAtStep: the connection was open when the
    // step began, so a failure came from a host.
    bool mHostLeft = false;
    const xc8* mLeftKind = ""; // the kind that made the last pass leave its host
    bool mConnAtStep = false;
    // The marked host this pass repairs (-1 none), the serial of its mark
    // when the pass began, and when the other host's marks were last read
    // (world ms; 0 never).
    bool mRepairAsked = true; // the marks were read at this pass's start
    int mRepairHost = -1;
    xui32 mRepairSerial = 0;
    xi64 mOtherMarksAtMs = 0;
    xui32 mPos;                  // next entry index of a delete or put phase
    size_t mListPos;             // next item of a fix phase
    xui32 mCap[2];               // entries of each table's region
    std::vector<xui8> mMarks[2]; // a Mark per entry index
    // Entries table control changed since the pass started (kept over a
    // start again on the other host: what DBRM applies late is the same).
    std::vector<xui8> mChanged[2];
    bool mUnmirrored = false; // a change went without its mirror request
    // Entries whose insert a pass sent: bit 1 this pass, bit 0 the one
    // before (empty while no pass sent any).
    std::vector<xui8> mTried[2];
    xui32 mResent[2] = {0, 0}; // inserts of mInserted the pass before sent too, still missing
    DhRowList mPark[2];        // rows to park (kept) and to move, by key
    DhRowList mPurge[2];       // parked rows of keys deleted here (see the head comment)
    // The host the keys deleted here go from besides (-1 none), through a
    // connection of its own or the main one; the keys, taken when its
    // phase began; a host that did not take them (they stay in mind), the
    // last that failed, when (world ms) and the cause said.
    int mElsewhere = -1;
    bool mElsewhereOwn = false;
    std::vector<std::string> mElsewhereKeys[2];
    bool mDeletedLeft = false;
    int mElsewhereFailedHost = -1;
    xi64 mElsewhereFailedMs = 0;
    BkCauseGate mElsewhereGate;
    // A pass that parks, sets aside or places rows of keys the tables lack
    // has had its host chosen (DhLocDb::mPassReadHost) before its read.
    bool mReadHostAsked = true;
    // Rows the read met set aside and rows the pass moved away from there,
    // a table; table control's takings when each table's read began.
    xui32 mAsideRead[2] = {0, 0};
    xui32 mAsideMoved[2] = {0, 0};
    xui64 mTakenAtRead[2] = {0, 0};
    xui64 mWork;         // rows read and requests sent by the pass
    xui64 mNextProgress; // mWork at which the next progress line is due
    xi64 mStartMs;
    xc8 mCause[224];
    const xc8* mKind; // a fixed text, never a copy
};

// uTrue while the main database connection is open.
Boolean dhMainDbUp();

// uTrue while the link to DBRM is up; queued: the bytes its send queue
// holds (0 when it is down).
Boolean dhMirrorUp(xui32* queued);

#endif
