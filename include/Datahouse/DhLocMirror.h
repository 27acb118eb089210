// The mirror of the location changes into the database: what each insert,
// replace or delete of table control (DhEntity::mInsertLoc, mDeleteLoc,
// DhLoc.cpp) sends or writes beside its change of the segment, and the
// record of the changes whose mirror is owed by key.
//
// One entry, mMirrorChange, takes a change as the request gives it and the
// segment's change to make, and makes it where the mirror's order puts it:
// - an insert or replace changes the table first (its writer calls the
//   change notice bound to it, and the notices are committed to ZOZU at
//   once); then, unless the segment's load state keeps the mirror off, the
//   row buffer (the entity's mUidTbl, mUidWcTbl) is filled with the entry's
//   row (dhLocSetRow, as the load's and the reconciliation's rows are) and
//   its shadow request goes to DBRM (T_SIPMSGLD.h, then XdiRowTable.h);
//   where it keeps the mirror off over rows of keys the tables lack still
//   to park, the key goes into the record of changes not mirrored instead,
//   written by key within a tick (DhLocUnmirrored.h); over a load's rows,
//   which may still carry an earlier segment's row ids, nothing is sent:
//   the pass after the load writes the row;
// - a delete goes as the load state's row of the table of states says
//   (DhLocState.cpp, dhLocFacts): refused while a load is undecided or
//   still reads or places rows (nothing changes); once the load has placed
//   every row it read, by the key's rows deleted on the database before
//   the segment changes (the record waits for the load, and a load resumed
//   after a kill would read the row back); while tables not whole keep
//   rows of keys they lack (keeping), in a doubt and until its markers are
//   gone, by key after the answer: the entry deleted, then the key given
//   to the record (DhLocUnmirrored.h), whose writer deletes its rows by
//   key within a tick as the segment's state of the key, in one order
//   with the key's other changes (a request of the key DBRM may still
//   hold, whose row a delete by key would miss, has the key written by key
//   again once it is seen applied); else by row id, its shadow request
//   sent after the entry is deleted.
// Each change done is told to the running reconciliation pass, if any
// (DhLocTablesRows::mLocChanged), which leaves the entry to this request.
// The caller answers the request from what it returns; the lines of the
// refusals and of a location set aside are said here, the others the
// caller's.
//
// A key's row parked past the entries (DhLocParked.h) is out of reach of
// every request by row id, and holds the key a shadow insert would write:
// a mirrored insert, replace or delete of a key that may have one, and a
// delete of a key the tables lack, leave the key to DhLocParkedMoves.h,
// which after the answer gives the row the entry or deletes it, by its key;
// no statement runs before the answer. A delete done while the tables are
// not whole is remembered for the pass that makes them whole again
// (DhLocRecon.h). A row set aside while a load is in doubt is a location
// out of service, not an absent key: its delete is answered as that of a
// location the tables hold, where the process knows the row is one
// (DhLocParked::mAsideHeld), the row deleted after the answer.
//
// While the record's writes by key are failing (no host took the last one,
// within a second of it or while its keys are still to write, and no
// connection came up since), deletes by key of keys the tables hold are
// refused; one answered before stays in the record until a host takes it.
// A delete before the answer (a load running) that no host takes is
// refused, and so are those of the second after. Each cause of a change
// kept off the mirror or refused is logged once, then counted at most once
// every 10 s (DhLocDb.h's gates; a refused delete's own failure line is at
// DEB2 then).
//
// The entity owns one, bound to the entity (its cluster, tables and
// segment), its two location tables against their rows, its parked moves,
// its database side and its row buffers, not to copies.
#ifndef VORM_DHLOCMIRROR_H
#define VORM_DHLOCMIRROR_H

#include "ComType.h"
#include "DhLocState.h"
#include "DhLocUnmirrored.h"
#include "DhType.h"
#include "T_SIPMSGLD.h"
#include "XdiType.h"
#include "ZurOra.h"

#include <deque>
#include <string>
#include <unordered_set>

class DhEntity;
class DhLocDb;
class DhLocParkedMoves;
class DhLocTablesRows;

// One location change of table control, as its mirror needs it.
struct DhLocChange {
    // The request: its key field, and its wildcard flag as its lines give it
    // (non-zero: the wildcard table).
    SldTblKeyInfo* mReq = nullptr;
    bool mDelete = false;        // a delete; else an insert or (mOverWrite) a replace
    Boolean mOverWrite = uFalse; // the shadow request of an insert is then an update
    xui32 mKeyLen = 0;           // the key's length in its field
    const xc8* mKeyText = "";    // the key as a row's text
    const xc8* mVdnText = "";    // the VDN's text, for the lines
    // An insert's record: an identity's location, a wildcard's data.
    const SldPrcAddr* mLoc = nullptr;
    const SldWcData* mWcData = nullptr;
    // The segment's change, made where the mirror's order puts it: uTrue and
    // *idx its entry, else uFalse (an insert's entry not put, a delete's key
    // not in the table). An insert's change commits its notices.
    Boolean (*mMake)(void* arg, xui32* idx) = nullptr;
    void* mMakeArg = nullptr;
};

// What the caller answers.
enum class DhLocAnswer {
    done,    // made, and mirrored as the state says
    aside,   // a delete of a location set aside: answered deleted, the segment unchanged (said)
    refused, // nothing changed: the state refuses it, or no host took it by key (said)
    notMade, // the segment's change failed, or the tables lack the key: the caller says it
};

class DhLocMirror {
  public:
    DhLocMirror(DhEntity& dh, DhLocTablesRows& rows, DhLocParkedMoves& moves, DhLocDb& db,
                SLD_SIPMSG_LDINFO_TBL& uidTbl, SLD_UID_WCARD_TBL& uidWcTbl);
    DhLocMirror(const DhLocMirror&) = delete;
    DhLocMirror& operator=(const DhLocMirror&) = delete;

    // The change made (c.mMake) and mirrored as the segment's load state
    // says (above).
    DhLocAnswer mMirrorChange(const DhLocChange& c);

    // The location changes whose mirror request DBRM's link did not take,
    // or took without being seen to apply, and those the tables' state kept
    // off the mirror while rows of keys they lack wait to be parked
    // (DhLocUnmirrored.h), and their replay: each key's state in the
    // segment written to the database by its key, on the main connection,
    // committed, in slices between requests (mWriteByKey says how over
    // tables not whole). mStartReplay takes the record at DBRM's return, after the
    // keys a running replay has yet to write, and its end says in a line
    // how many keys the outage wrote by key (false: none to write, or the
    // record was given up: the rest of a running replay with it, said in a
    // line); mWriteRecord takes it the same way between DBRM's returns,
    // without that line (the sent requests with it only while DBRM's link
    // is away). A key written by key while a request of it sent before may
    // still be with DBRM is written again once that request is seen applied
    // (DhLocUnmirrored.h). mReplayStep writes keys for about sliceMs of the real
    // clock: 1 more to write, 0 done, -1 no host took a statement (the key
    // and the rest stay for the next step, said once until a write is
    // taken again). mDropReplay: the replay and the record given up (why:
    // for the line).
    DhLocUnmirrored& mGetUnmirrored() { return mUnmirrored; }
    const DhLocUnmirrored& mGetUnmirrored() const { return mUnmirrored; }
    bool mStartReplay();
    bool mWriteRecord();
    int mReplayStep(long sliceMs);
    bool mReplaying() const { return !mReplay.empty(); }
    // Keys in the record or the replay: what only the segment may hold.
    bool mRecordHeld() const { return !mReplay.empty() || mUnmirrored.mSize() > 0; }
    // key's state in the segment written by key like a change DBRM's link
    // did not take: one another process changed and may not have written
    // (with database use on only). deleted: that change was a delete; a
    // key the tables lack then has its rows deleted by key as a delete
    // answered here, even over tables not whole (whose passes keep the
    // rows of keys they lack).
    void mKeepByKey(bool wc, const xc8* key, bool deleted = false);
    // A delete of key answered here whose rows the record's writer has not
    // deleted yet: a pass reading its row meanwhile treats it as deleted,
    // whatever the bound of the keys deleted kept in mind for the passes.
    bool mDeleteOwed(bool wc, const xc8* key) const {
        return !mDeletesOwed.empty() &&
               mDeletesOwed.count((wc ? "1" : "0") + std::string(key)) != 0;
    }
    size_t mReplayLeft() const { return mReplay.size(); }
    // Keys the record and the replay hold: table control waits at the bound
    // (DhLocUnmirrored::kMaxKeys) while a host takes their writes.
    size_t mRecordKeys() const { return mReplay.size() + mUnmirrored.mSize(); }
    // World ms a database host last took a write by key (0: none yet).
    xi64 mWriteTakenMs() const { return mWriteTakenAt; }
    void mDropReplay(const xc8* why);
    // Keys were given to the pass with DBRM's link up: one is owed (true
    // once, then false until the next).
    bool mTakePassOwed() {
        const bool owed = mPassOwed;
        mPassOwed = false;
        return owed;
    }
    // No host took a write for the bound's wait: the replay and the record
    // given up as by mDropReplay (why: for the lines), and dropped at the
    // bound from then on without a line until a host takes a write.
    void mGiveUpRecord(const xc8* why);
    // Sent requests DBRM is seen to have applied let go, and the keys
    // written by key behind them given to the record: the mirror count the
    // main connection's host holds, read at most every kCountReadMs of the
    // world's clock, with no connection attempt, and only while the record
    // wants it or a request is not seen applied kStallMs after it went. A
    // request that old, where no host that answers shows DBRM applied
    // anything since the read before (the other host read too: the main
    // connection's may be a replica that lags), has its key written by key
    // (DBRM stalls with its link up), unless the host the main connection
    // reaches is held to have missed changes.
    void mSentApplied();
    static const xi64 kCountReadMs = 500;
    static const xi64 kStallMs = 500;
    // Called after each change noted in the record, and at a request sent
    // after all were seen applied (one at a time; null clears it): its
    // writer looks soon.
    void mSetNotedHook(void (*fn)(void*), void* arg) {
        mNotedFn = fn;
        mNotedArg = arg;
    }

  private:
    DhLocAnswer mInsert(const DhLocChange& c);
    DhLocAnswer mDelete(const DhLocChange& c);
    // Database use is on in the segment's head.
    bool mUseDb() const;
    int mDeleteLocRows(bool wc, xc8* key, xui32 keyLen, const xc8* keyText, const DhLocFacts& st);
    bool mByKeyRefused(bool wc, xc8* key, xui32 keyLen, const DhLocFacts& st);
    // The tables hold key (its request's field).
    bool mHolds(bool wc, xc8* key, xui32 keyLen) const;
    static const xi64 kByKeyRetryMs = 1000;
    // World ms no host last took a delete or write by key (0: one took the
    // last), and whether a statement ran then (the database failed it).
    xi64 mByKeyRefusedMs = 0;
    bool mByKeyRan = false;
    // Keys answered deleted by key whose rows are still to go ("0key" /
    // "1key"): the record holds each; written whether the passes would keep
    // a key the tables lack.
    std::unordered_set<std::string> mDeletesOwed;
    // A key whose parked rows a change leaves to the record, where it may
    // have one.
    void mParkedLater(bool wc, const xc8* keyText);
    // A change's shadow request done: sent (remembered) or failed (noted).
    void mMirrorDone(bool wc, const xc8* keyText, XdiRtn r);
    int mWriteByKey(bool wc, const std::string& key);
    bool mTakeRecord(bool linkGone);
    void mStalledLook(xi64 now);
    void mJoinReplay(std::deque<DhLocUnmirrored::Key>* keys);
    void mReplayLine();

    DhEntity& mDh; // its cluster, tables and segment
    DhLocTablesRows& mRows;
    DhLocParkedMoves& mMoves;
    DhLocDb& mDb;
    SLD_SIPMSG_LDINFO_TBL& mUidTbl; // the entity's row buffers
    SLD_UID_WCARD_TBL& mUidWcTbl;

    DhLocUnmirrored mUnmirrored;
    std::deque<DhLocUnmirrored::Key> mReplay; // keys still to write
    xui32 mReplayDone = 0;                    // keys written by key since DBRM's last return
    xui32 mReplayConflicts = 0;               // keys left to the pass: their rows conflict
    bool mReplayLineDue = false;              // DBRM is back: the replay's end says its totals
    bool mReplayFailing = false;              // the last write no host took (said once)
    xi64 mCountReadAt = 0;                    // world ms of the last read of the count
    xi64 mWriteTakenAt = 0;                   // world ms a host last took a write by key
    bool mStalled = false;                    // DBRM seen to apply nothing (said once)
    bool mStalledBehind = false;              // and the main connection's host behind (said once)
    int mStallOn = -1;          // the only host the stall's writes go on (the other missed changes)
    bool mPassOwed = false;     // keys given to the pass with DBRM's link up
    xi64 mOtherFailedAt = 0;    // world ms the other host last did not answer
    DhLocHostSays mLastSaid[2]; // each host's last answer to a stall's look (its count)
    static const xi64 kOtherRetryMs = 60000;
    void (*mNotedFn)(void*) = nullptr;
    void* mNotedArg = nullptr;
};

#endif
