// What this process knows of the location rows parked past the entries: a
// row id at or past its table's capacity and below the state rows (kept by
// a pass over tables not whole, refused by a full table or too long for
// its field, set aside), which no request by row id reaches. Table control
// reaches them by their key instead (DhLoc.cpp): an insert gives a key's
// parked row its entry, a delete of a key the tables lack removes its
// parked rows. Two things are kept, per table, in the process's memory only:
//
// - The keys that have a parked row, as 64-bit hashes, so that a key with
//   none costs no statement: rebuilt by each pass as it reads the rows
//   (DhLocRecon.h), added to by every park of this process (a pass's, a
//   load's) meanwhile. A hash shared by two keys only costs a statement
//   that finds nothing. Not known (every such key asks the database) until
//   a pass of this process has read the table since it took table control
//   (another process may have parked rows meanwhile), after a read that
//   met a wildcard row it could not read (its key is unknown), and while
//   more than sKeysMax keys of the table have one (said in a line). Each
//   says too whether the row was set aside (DhLocState.h), so that a change
//   of a key the tables lack asks for that row where it is one (the count
//   of rows set aside follows it: DhLocTablesRows.h), and so that a delete
//   of such a key the tables lack is answered as that of a location without
//   a statement (DhLoc.cpp). A row set aside that this process's changes
//   took since (given its entry, deleted, or its delete answered and left
//   to be done by key) is no longer said to be set aside, until a read that
//   began after it was gone, or a pass sets it aside again. While a read
//   runs in a process that does not know its parked rows yet, the rows it
//   has met set aside are known already.
// - The keys this process changed by key while the table was not known
//   (a parked row given its entry, or deleted) without knowing whether
//   that row was set aside: the next read that ends tells how many of them
//   it met set aside, which its pass takes off its count (its read shows
//   such a row as it was when the read began). At most sUnsureMax keys a
//   table; past it the count may stay high until a later pass.
// - The keys this process deleted with success while the tables were not
//   whole: a delete DBRM then dropped, or a host that missed it, leaves a
//   row the passes over such tables keep as a key they may have lost. Once
//   a pass has made the tables whole, it deletes the parked rows of these
//   keys that the tables still lack on the host it read, and every row of
//   them on the other host (DhLocRecon.h), then forgets them; where the
//   other host did not take that, they stay for the next pass over whole
//   tables. A key inserted again is forgotten; so is every key when table
//   control moves here (another process may have inserted it since). At
//   most sDeletedMax keys: past it, said in one line, the rows of keys
//   deleted beyond it stay kept and are counted with the others.
#ifndef VORM_DHLOCPARKED_H
#define VORM_DHLOCPARKED_H

#include "ComType.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class DhLocParked {
  public:
    // wc: the wildcard table; else the identity table. key: a row's text.
    // Whether key may have a parked row (true where it is not known).
    bool mMayHave(bool wc, const xc8* key) const;
    // Whether key's parked row, if any, may be one set aside.
    enum class Aside { no, maybe, unknown };
    Aside mAside(bool wc, const xc8* key) const;
    // Whether key, which the tables lack, has a row set aside that no change
    // of this process has taken or been answered for: a location a doubt
    // holds out of service. False where that is not known.
    bool mAsideHeld(bool wc, const xc8* key) const;
    // key's row set aside taken by this process: gone (moved or deleted),
    // or only answered deleted, its delete by key still to come (left false;
    // then called again once it is gone).
    void mAsideGone(bool wc, const xc8* key, bool left);
    // Whether key's row set aside was answered deleted and is still to go.
    bool mAsidePending(bool wc, const xc8* key) const;
    // A pass's read of a table: from its first row (begin), every parked row
    // read (aside: under the set-aside row id), and its end; complete: every
    // row's key was read.
    void mReadBegin(bool wc);
    void mReadRow(bool wc, const xc8* key, bool aside = false);
    void mReadEnd(bool wc, bool complete);
    // A read that will not end (the pass dropped or failed): what it
    // gathered is let go.
    void mReadDrop();
    // A row of key parked by a statement of this process (aside: set aside).
    void mParked(bool wc, const xc8* key, bool aside = false);
    // key's parked row given its entry or deleted while the table was not
    // known, whether it was set aside not known.
    void mUnsure(bool wc, const xc8* key);
    // Of those keys, the ones the last complete read met set aside (0 where
    // it could not tell: past a bound).
    size_t mUnsureAsideRead(bool wc) const { return mTbl[wc ? 1 : 0].mUnsureRead; }
    // Another process may have parked rows since the last read: not known.
    void mForget();
    bool mKnown(bool wc) const { return mTbl[wc ? 1 : 0].mKnown; }

    // key deleted with success while the tables were not whole.
    void mDeleted(bool wc, const xc8* key);
    bool mWasDeleted(bool wc, const xc8* key) const;
    // key inserted again: its next row is the user's.
    void mInserted(bool wc, const xc8* key);
    // The recorded keys of a table, for statements by key on a host no
    // pass read.
    std::vector<std::string> mDeletedKeys(bool wc) const;
    // Every recorded key dealt with (a pass over tables whole at its end).
    void mDeletedDone();
    size_t mDeletedCount() const { return mDel[0].size() + mDel[1].size(); }

    // Bounds: parked keys a table (8 bytes each, twice while a pass reads),
    // and deleted keys of both tables (each its text and a set's node).
    static size_t sKeysMax;
    static size_t sDeletedMax;
    // Keys changed while not known (mUnsure), a table.
    static size_t sUnsureMax;

  private:
    // A key's hash, its low bit telling a row set aside from another.
    static xui64 sHash(const xc8* key, bool aside);
    struct Tbl {
        bool mKnown = false;
        bool mOver = false;              // the last read passed sKeysMax (said once)
        std::vector<xui64> mBase;        // sorted: the last read's keys
        std::unordered_set<xui64> mMore; // parked since
        bool mReading = false;
        bool mReadOver = false;
        std::vector<xui64> mNext;          // the read under way
        std::unordered_set<xui64> mUnsure; // mUnsure's keys (aside bit set)
        bool mUnsureOver = false;
        size_t mUnsureRead = 0;
        // The rows set aside the read under way met, where not known.
        std::unordered_set<xui64> mReadAside;
        // Rows set aside taken (aside bit set): the mark at which they were
        // gone, 0 while their delete is still to come.
        std::unordered_map<xui64, xui64> mGone;
        xui64 mMark = 0;        // counts reads begun and rows gone
        xui64 mReadMark = 0;    // the read under way began at
        bool mGoneOver = false; // mGone past its bound since the last read began
    };
    Tbl mTbl[2];
    std::unordered_set<std::string> mDel[2];
    bool mDelOver = false; // the bound passed since the last mDeletedDone (said once)
};

#endif
