// The keys whose rows parked past the entries (DhLocParked.h) a location
// change leaves to be reached by their key, after its answer: an insert or
// replace of a key that may have one (its shadow request goes as any key's,
// and does not land while the parked row holds the key), and a delete of a
// key that may have one. Each is worked here later, in slices of the
// timer's ticks (SldLocRecon.h), as the segment holds the key then: a key
// the tables hold has its parked row given its entry's row id and record, a
// key they lack has its parked rows deleted. Keys are first asked for with
// a read, which takes no lock, up to sBatchKeys of one table in one
// statement, and written only where one has a parked row (then each is read
// and written by itself): keys without one (nearly every key) never wait
// for the database's write lock, which DBRM takes too, and cost a fraction
// of a statement each. A key the process has learnt meanwhile to have none
// (a pass read the rows) costs no statement. A key's own read tells a row
// set aside (DhLocState.h) from another: such a row is moved or deleted
// from there alone, so that the count of rows set aside in the segment
// (DhLocTablesRows::mLocAsideGone, as table control's) and what the process
// knows of them (DhLocParked::mAsideGone) follow it exactly, whatever a
// pass reading the rows meanwhile met.
//
// The statements go to a connection of their own to the main connection's
// host, opened only while the main connection is open: a statement that
// fails there leaves the main connection, a pass's cursor on it, and the
// host the process reads as they are. It keeps its key and the keys after
// it, which are tried again after a delay that doubles from sRetryMinMs up
// to sRetryMaxMs while they fail; the cause is said once, then counted at
// most every 10 s.
//
// The key's shadow request, on DBRM's link, and the move here may land in
// either order: the insert by row id meets the parked row's key and is
// dropped, or it comes after the move and meets the moved row's key, and is
// dropped too. Either way the key has one row, at its entry's row id, with
// the record the segment held when it moved, which a later change (its
// request sent after the move) updates; a key deleted before its turn here
// has its parked rows deleted, and its delete by row id takes a row its
// insert may have left.
//
// In the process's memory only, at most sMaxKeys keys (past that, one line:
// the keys beyond are left to the passes, which give the parked row of a key
// the tables hold its entry). A kill, or a move of table control away from
// this process (mDrop), loses the keys not yet worked: such a key's row
// stays parked with its old record until the next pass of whichever
// process executes table control gives it its entry, and the parked row of
// a key deleted meanwhile stays parked (a load may take a row parked at the
// capacity in again). The window is the time from the answer to the next
// slice: some milliseconds while a database host answers.
#ifndef VORM_DHLOCPARKEDMOVES_H
#define VORM_DHLOCPARKEDMOVES_H

#include "BkLogGate.h"
#include "ComType.h"
#include "XdiType.h"

#include <deque>
#include <string>
#include <unordered_set>

class BkWorld;
class DhLocTablesRows;

class DhLocParkedMoves {
  public:
    DhLocParkedMoves(DhLocTablesRows& rows, const xui8& vcId);
    ~DhLocParkedMoves();
    DhLocParkedMoves(const DhLocParkedMoves&) = delete;
    DhLocParkedMoves& operator=(const DhLocParkedMoves&) = delete;

    // key (a row's text) of table wc changed: worked later, once.
    void mAdd(bool wc, const xc8* key);
    // Works keys for about sliceMs of the real clock: 1 keys are left (to
    // work now, or after a failure's delay), 0 none.
    int mStep(long sliceMs);
    // Every key given up, with a line naming why, and the connection closed.
    void mDrop(const xc8* why);
    bool mWaiting() const { return !mKeys.empty(); }
    // The connection opened now where the main connection is open (a
    // worker's start, before the hub hands it any request), so that the
    // first key does not wait for the connection in a request's slice; a
    // failure is left to the first key's try.
    void mOpenAhead() { mOpen(); }
    size_t mSize() const { return mKeys.size(); }
    // fn(arg) when a key comes to a record that had none: its owner's timer
    // then ticks soon.
    void mSetHook(void (*fn)(void*), void* arg) {
        mHookFn = fn;
        mHookArg = arg;
    }
    void mSetWorld(BkWorld* world) { mGate.mSetWorld(world); }
    // Parked rows given their entry, and deleted, since the record was made.
    xui64 mMoved() const { return mMovedCount; }
    xui64 mDeleted() const { return mDeletedCount; }

    static xui32 sMaxKeys;
    // Keys asked for in one read.
    static size_t sBatchKeys;
    static xui32 sRetryMinMs;
    static xui32 sRetryMaxMs;
    // The connection's name.
    static const xc8* const sConnName;

  private:
    struct Key {
        bool mWc;
        std::string mKey;
    };
    // The key's parked rows: 1 one changed or none to change, -1 the
    // statement failed (*cause says how).
    int mWork(const Key& k, const xc8** cause);
    // Whether the first n keys (of one table) have no parked row, in one
    // read: n they have none, 0 some may (each is then worked by itself),
    // -1 the statement failed (*cause says how).
    int mNoneOf(size_t n, const xc8** cause);
    // The first key done.
    void mPopFront();
    // A statement answered: a failure's delay is over.
    void mReached();
    bool mOpen();
    void mClose();
    void mFailed(const xc8* cause);
    static void sCount(void* arg, const BkLogGateCount& c);

    DhLocTablesRows& mRows;
    const xui8& mVcId;
    std::deque<Key> mKeys;
    std::unordered_set<std::string> mHeld; // "0key", "1key"
    bool mOver = false;                    // past sMaxKeys since the record was last empty
    int mHost = -1;                        // the host the connection is open to; -1 none
    xi64 mRetryAtMs = 0;                   // world ms; 0: at once
    xui32 mDelayMs = 0;                    // the last failure's delay; 0 none since a success
    size_t mSingles = 0;                   // keys ahead to work by themselves
    const xc8* mCause = nullptr;           // the last failure's line
    xui64 mMovedCount = 0;
    xui64 mDeletedCount = 0;
    void (*mHookFn)(void*) = nullptr;
    void* mHookArg = nullptr;
    BkLogGate mGate{sCount, this, nullptr, 10000};
};

#endif
