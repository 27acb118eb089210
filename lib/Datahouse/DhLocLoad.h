// One run of the location load, in steps: the database connection (one
// attempt a run), the mirror stamp and the load's marker row, the rows of
// both tables into the segment, the commit to ZOZU, then the row ids of the
// rows placed at another index than they name fixed, the rows a full table
// refused (unless a user has put their key in since) and the over-long rows
// moved past the entries. A step stops once the real clock passes the time
// it is given, so that a run while users are served never holds the event
// loop for long; the activation's run, before the user port opens, is
// given no end, and may pause before its row-id fixes (mStart), which then
// go on in steps with the port open.
//
// Each row goes to the entry its stored row id names where that entry is
// idle: the rows of a segment that wrote them keep their ids, gaps and all,
// and need no statement. A row that cannot go there (its id past the
// capacity, or its entry taken by another row of the same id) waits until
// every row is read, then takes an idle entry, and its row id is fixed: so
// it never takes the entry a later row names. Rows a pass kept (the kept
// row id) are no locations: the service has treated their keys as absent
// since. They stay for an operator, counted in the totals.
//
// A run skips the keys the tables hold already (and fixes their rows' ids:
// a resumed or retried load), so it may be run again after any failure.
// Writers of the tables other than the run (the hub's own table control,
// while a run waits for its next step) are noticed from the table's count
// between steps: the run then looks every key up before it places it.
#ifndef VORM_DHLOCLOAD_H
#define VORM_DHLOCLOAD_H

#include "ComType.h"
#include "DhLocRows.h"
#include "DhLocState.h"

#include <memory>

class DhEntity;
class DhLocTablesRows;

class DhLocLoad {
  public:
    enum Step { dhLoadMore, dhLoadDone, dhLoadFailed };

    struct Tally {
        xui32 mLoaded = 0;  // entries made
        xui32 mPresent = 0; // keys the table held already
        xui32 mRefused = 0; // rows the table did not take (full)
        xui32 mBad = 0;     // over-long rows read past
        xui32 mKept = 0;    // rows a pass kept, left as they are
        xui32 mMoved = 0;   // rows placed at another entry than their row id names
    };

    explicit DhLocLoad(DhEntity* dh);
    ~DhLocLoad();
    DhLocLoad(const DhLocLoad&) = delete;
    DhLocLoad& operator=(const DhLocLoad&) = delete;

    // A run from the start. stamp: the mirror stamp to write before the
    // load's first write (null: none); own: this segment's stamp, which
    // names its marker row. pauseBeforeFixes: a run with no end returns
    // dhLoadMore once every row is placed, when row ids are left to fix.
    // connectTried: the caller has just failed to open the connection; the
    // run makes no attempt of its own.
    void mStart(const DhLocStamp* stamp, const DhLocStamp& own, bool pauseBeforeFixes = false,
                bool connectTried = false);
    // Works until the run is over or the real clock (bkClockRealMs) reaches
    // untilMs (at least one row or statement). Failed: mKind and mText say
    // why; the run is over and starts again from mStart.
    Step mStep(xi64 untilMs);
    bool mRunning() const { return mPhase != phIdle; }
    // Every row read is in the tables (none waits to be placed, which a
    // delete by key would not reach): what is left fixes and parks rows by
    // their key.
    bool mAllPlaced() const { return mPhase >= phCommit && mPhase < phDone; }
    // The host answered the run: it has read, fixed or parked a row since
    // its start (a failure after that is not a host that does not answer).
    bool mAnswered() const { return mWork > 0; }
    void mAbort();
    // The run ends before it starts, failed for a cause of its caller's (no
    // host may be read now): mKind and mText say it, no host is left.
    void mRefuse(const xc8* kind, const xc8* text);

    Tally mTally[2];       // identities [0], wildcards [1]
    const xc8* mKind = ""; // the kind of failure, without numbers (a fixed text)
    xc8 mText[256] = {};   // the failure with its numbers
    // A row-id fix that failed too after a failed read (the run's cause is
    // the read's): its text.
    bool mFixFailed = false;
    xc8 mFixText[256] = {};
    // The run failed on a host that lost the link under it or took no
    // write: the next attempt goes to the other host.
    bool mHostToLeave = false;
    // Rows that could not go to their row id's entry wait, by their key, for
    // the other rows at most this many a table; past it they take an idle
    // entry at once (their row ids are fixed all the same).
    static size_t sDeferMax;

  private:
    enum Phase {
        phIdle,
        phConnect,
        phStamp,
        phMarker,
        phReadUid,
        phReadWc,
        phPlaceUid,
        phPlaceWc,
        phCommit,
        phFixUid,
        phFixWc,
        phSkipUid,
        phSkipWc,
        phParkUid,
        phParkWc,
        phDone
    };
    struct Moved; // rows held at another index than their stored row id

    Step mFail(const xc8* kind, const xc8* fmt, ...) __attribute__((format(printf, 3, 4)));
    Step mReadStep(bool wc, xi64 untilMs);
    // A row read placed at the entry its row id names, or remembered for
    // later (taken, refused).
    void mPlaceRead(bool wc, const DhLocRowHeld& row, xui32 cap, Moved* moved);
    // Every row read ahead placed, in the order read.
    void mPlaceAhead(bool wc, xui32 cap, Moved* moved);
    Step mPlaceStep(bool wc, xi64 untilMs);
    bool mFixesLeft() const;
    Step mFixStep(bool wc, xi64 untilMs);
    Step mSkipStep(bool wc, xi64 untilMs);
    // The phases of mStep that take no slice of their own.
    Step mConnectStep();
    Step mStampStep();
    Step mMarkerStep();
    // uTrue: the step ends here, before the row-id fixes.
    bool mCommitStep();
    Step mParkOverLongStep(bool wc);
    Step mDoneStep();
    // A step failed: the run ends with its cause (the read's, where it failed).
    Step mStepFailed();

    DhEntity* mDh; // its cluster and its commit to ZOZU
    // The entity's tables against their rows: every row the run reads,
    // places and fixes.
    DhLocTablesRows* mTblRows;
    Phase mPhase = phIdle;
    bool mReadFailed = false;
    const xc8* mReadKind = "";
    xc8 mReadText[256] = {};
    bool mHaveStamp = false;
    DhLocStamp mStamp = {0, 0};
    DhLocStamp mOwn = {0, 0};
    bool mPauseBeforeFixes = false;
    bool mDbTried = false;
    xui64 mWork = 0; // rows read, fixed or parked by this run
    bool mCursorOpen = false;
    bool mAbsent = false;  // the table held none of the rows' keys: no look-up first
    xui32 mExpectHold = 0; // the table's count after the run's last insert
    // Per table: its read ended with mAbsent in this step, and nobody else
    // has written it since: the rows left for last are linked without the
    // search for their keys.
    bool mDeferAbsent[2] = {false, false};
    size_t mPos = 0; // where a fix or skip phase is in its list
    std::unique_ptr<Moved> mMoved[2];
    DhRowList mDeferred[2]; // rows that could not go to their row id's entry, placed last
    DhRowList mSkipped[2];  // rows refused by a full table, their row id in range (parked)
    // Rows read ahead of their placement inside one read step, in the order
    // read, oldest at mAheadAt. Each kBatch rows read have their entries and
    // buckets fetched into the cache together, one after the other, and are
    // placed when the next kBatch have been read: rows whose ids lie
    // anywhere in the table then wait for memory (and for the mapping of
    // its pages) together, not one by one between the reads of the rows.
    // Past the first kBatch, the oldest kBatch are the fetched ones. The
    // step places them all before it returns.
    static constexpr xui32 kBatch = 8;
    static constexpr xui32 kAhead = 2 * kBatch;
    DhLocRowHeld mAhead[kAhead];
    xui32 mAheadAt = 0;
    xui32 mAheadCnt = 0;
};

#endif
