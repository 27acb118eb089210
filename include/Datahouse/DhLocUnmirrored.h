// The location changes whose mirror request did not reach DBRM, or reached
// it and may not have been applied, kept by key in this process's memory
// so that they are written to the database by key (DhLocMirror's replay)
// instead of waiting for a whole reconciliation pass: a segment lost
// before that pass ends would lose them otherwise.
//
// A change with the mirror on notes its key here when its shadow request
// fails (no link, a link not up, a send refused); one the tables' state
// keeps off the mirror while rows of keys they lack may still sit under
// entries' row ids (no request by row id may go then) is kept here too,
// as one a process that went may not have written (mKeep). A request that went out
// is remembered among the sent ones until DBRM is seen to have applied it:
// the mirror count (DhLocCount.h) follows the changes on the same link, so
// a host read to hold a count sent after a request holds that request too
// (a host that lags only keeps them longer). The last kSentFloor are kept
// whatever, which spares the read while few are held (one that waited
// long aside: DhLocMirror::mSentApplied). A socket's
// acknowledgement proves nothing here: a DBRM that dies loses what it read
// and had not applied. A link that ends drops what it still held, so at
// the next failure, at the timer's next look and at DBRM CONNECTED the sent
// ones join the record, oldest first. A link that stays up while DBRM
// applies nothing (it reads nothing, or holds what it read) may end only
// after long: sent requests not seen applied for a while, where no host
// that answers shows a later count applied, are taken for writes by key
// (mTakeStalled) without waiting for that end. Each key is held once, at the place
// of its latest change: what the database gets is the segment's state of
// the key when it is written (DhLocMirror::mReplayStep), whatever happened
// since.
//
// A key written or deleted by key on the database (a write of the record,
// a delete by key) while a request of it sent before may still be with
// DBRM would be undone when DBRM applies that request: it waits here until
// the count shows that request applied, then joins the record to be
// written by key once more, or joins it when the link ends. The count is
// read while any waits, however few requests are held; the keys that wait
// are some of the sent ones, and go with them. Keys taken for writes by
// key where DBRM stalls wait so too.
//
// The record is not dropped for its size while a database host takes its
// writes: at kMaxKeys keys (with those of the replay) table control waits
// until it is written below 3/4 of that (SldTblCtrl.h), so that it holds
// kMaxKeys and what table control had read by then, the sent requests a
// link's end brings in and the keys a lost worker may not have written.
// Where no host takes a write for SLD_DBRM_STALL_MS of such a wait, it is
// given up (mCap): until a host takes one again, past kMaxKeys the record
// is dropped without a line (the give-up said it) and nothing more is noted
// until it is next taken: the pass that follows every DBRM CONNECTED does
// the work then.
//
// Past kSentMax sent requests held, the oldest leave the sent ones and join
// the record, nothing given up (table control's wait at the record's bound
// holds for them as for any key): their keys are written by key as the
// record's are, and with the stalled ones where DBRM applies nothing (no
// request queued before can undo their write where their last change went
// to DBRM; a later request of the key still sent has the write wait behind
// it as above).
// The record lives as long as the process; a move of table control drops
// it too (the pass after a move reads every row).
#ifndef VORM_DHLOCUNMIRRORED_H
#define VORM_DHLOCUNMIRRORED_H

#include "ComType.h"

#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

class DhLocUnmirrored {
  public:
    // Keys of the record and the replay at which table control waits: the
    // setting SLD_UNMIRRORED_MAX_KEYS, 100,000 by default. 100,000 keys of
    // up to 127 bytes: some 45 MB for the record (a list node and a map
    // entry each, the key copied in both) and 20 MB more for a replay's
    // copy, the record and the replay together at the bound: some 45 MB,
    // and the remembered sent requests' keys besides. The record is written
    // as it fills, so it comes near the bound only where the database takes
    // the writes slower than requests change keys, or not at all.
    static xui32 kMaxKeys;
    static const xui32 kSentFloor = 256;
    // Sent requests remembered at most (a DBRM that reads and applies
    // nothing for this long, or a count that cannot be read): past it the
    // oldest join the record as above.
    static xui32 kSentMax;

    struct Key {
        bool mWc;
        std::string mKey;
    };

    // A change of key whose shadow request failed; linkGone: DBRM's link
    // is not up, and what it took went with it (a send refused on a link
    // that stays up, its queue full, leaves what went before to DBRM).
    void mNote(bool wc, const xc8* key, bool linkGone = true);
    // A key whose state in the segment may have no other copy, changed by
    // a process that went before it wrote it (no line: nothing failed here).
    void mKeep(bool wc, const xc8* key) { mAdd(wc, key); }
    // A change of key whose shadow request went out; true where every
    // request sent before it was seen applied (a look at it is due).
    bool mSent(bool wc, const xc8* key);
    // The mirror count `count` went out on DBRM's link behind every request
    // sent so far.
    void mCountSent(xui64 count);
    // key was written or deleted by key on the database: where a request
    // of it sent before is not seen applied, it is written by key again
    // once it is (above).
    void mWrittenByKey(bool wc, const std::string& key);
    // Whether a read of the count a host holds could let sent requests go,
    // or keys written by key join the record.
    bool mWantsCount() const {
        return (mSentList.size() > kSentFloor || !mAfter.empty()) && !mCounts.empty();
    }
    // A host was read to hold `count`: the requests sent before it are
    // applied, and go (the floor aside); the keys written by key behind
    // them join the record (*due: some did). Whether that showed requests
    // applied that no earlier read had.
    bool mCountApplied(xui64 count, bool* due = nullptr);
    // Whether a request sent at or before world ms `beforeMs` is not seen
    // applied yet; whether any sent is not.
    bool mUnappliedSince(xi64 beforeMs) const;
    bool mUnapplied() const { return !mSentList.empty() && mSentList.back().mSeq > mAppliedSeq; }
    // The keys of the requests sent at or before `beforeMs` not seen
    // applied, appended to out once each, oldest first, and those that left
    // the sent ones past kSentMax: DBRM stalls, and the segment's state of
    // each goes by key (mWrittenByKey then has it written again behind the
    // request DBRM holds). Keys the record holds otherwise are left to it
    // (they wait for what is queued before them); a request taken so is
    // not taken again, but stays among the sent ones until seen applied
    // (the link's end writes it once more). How many taken.
    size_t mTakeStalled(xi64 beforeMs, std::deque<Key>* out);
    // The link ended: the sent requests it may have held join the record,
    // and the keys written by key behind them.
    void mLinkLost();
    // The record taken out, oldest first, for a replay; false where it was
    // given up (past the bound), which clears that state. linkGone: DBRM's
    // link ended meanwhile, so the sent requests join it first; while the
    // link is up they stay, to be seen applied.
    bool mTake(std::deque<Key>* out, bool linkGone = true);
    // DBRM is back: whether anything was recorded since the last return
    // (the replay's line is due then).
    bool mEndOutage();
    // Given up with a line naming why (a move of table control, a mirror
    // turned off): the pass does the work.
    void mDrop(const xc8* why);

    // No database host took a write of the record for the bound's wait:
    // given up at kMaxKeys from now on, without a line, until mUncap (a
    // host took a write).
    void mCap() { mAtBoundDrop = true; }
    void mUncap() { mAtBoundDrop = false; }
    bool mCapped() const { return mAtBoundDrop; }

    size_t mSize() const { return mOrder.size(); }
    size_t mSentHeld() const { return mSentList.size(); }
    size_t mAfterHeld() const { return mAfter.size(); }
    bool mOverflowed() const { return mOver; }

  private:
    void mAdd(bool wc, const std::string& key);
    void mOverflow(xui32 bound, const xc8* what);
    void mPopSent();
    void mClearSent();
    // The oldest sent request leaves the sent ones past kSentMax.
    void mSpill();

    std::list<Key> mOrder;
    std::unordered_map<std::string, std::list<Key>::iterator> mAt; // "0key" / "1key"
    struct Sent {
        bool mWc;
        std::string mKey;
        xui64 mSeq; // its place among the requests sent
        xi64 mAtMs; // world ms it went
    };
    std::deque<Sent> mSentList;
    xui64 mSentSeq = 0;
    // Each key of the sent list at its latest request's place (by id).
    std::unordered_map<std::string, xui64> mSentLast;
    // Keys written by key behind a request of theirs not seen applied, each
    // with that request's place (by id): at most the sent list's keys.
    std::unordered_map<std::string, Sent> mAfter;
    xui64 mAppliedSeq = 0; // the last request a count showed applied
    // Counts sent on the link, oldest first, each with the last request
    // sent before it.
    std::deque<std::pair<xui64, xui64>> mCounts;
    // Keys of the record that came from sent requests past kSentMax, whose
    // last change went to DBRM ("0key" / "1key"): no request queued before
    // can undo their write, so a stall takes them as it takes sent ones.
    std::unordered_set<std::string> mSpilled;
    xui64 mStalledSeq = 0;     // the last request taken by mTakeStalled
    bool mOver = false;        // given up: nothing noted until the next take
    bool mLogged = false;      // the line that recording started is out
    bool mAtBoundDrop = false; // dropped at kMaxKeys: no host takes its writes
};

#endif
