// The location changes whose mirror request did not reach DBRM because its
// link was away, kept by key in this process's memory so that DBRM's return
// writes them at once instead of waiting for a whole reconciliation pass (a
// segment lost before that pass ends would lose them otherwise).
//
// A change with the mirror on notes its key here when its shadow request
// fails (no link, a link not up, a send refused). A request that went out
// is remembered among the sent ones until DBRM's socket has acknowledged its
// bytes (the last kSentFloor are kept whatever: a peer that dies may not
// have read what its socket took); a link that ends drops what it still
// held, so at the next failure and at DBRM CONNECTED the sent ones join the
// record, oldest first. Each key is held once, at the place of its latest
// change: what the database gets is the segment's state of the key when it
// is written (DhEntity::mReplayUnmirrored), whatever happened since.
//
// Past kMaxKeys the record is dropped, with one line, and nothing more is
// noted until DBRM is back: the pass that follows every DBRM CONNECTED does
// the work then. The record lives as long as the process; a move of table
// control drops it too (the pass after a move reads every row).
#ifndef VORM_DHLOCUNMIRRORED_H
#define VORM_DHLOCUNMIRRORED_H

#include "ComType.h"

#include <deque>
#include <list>
#include <string>
#include <unordered_map>

class DhLocUnmirrored {
  public:
    // 100,000 keys of up to 127 bytes: some 45 MB for the record (a list
    // node and a map entry each, the key copied in both) and 20 MB more for
    // a replay's copy, beside which the record may fill again (DBRM back
    // once more during a replay): some 65 MB at most, and the remembered
    // sent requests' keys besides. The writes of a replay (a statement
    // each, in slices of the timer's ticks) end within seconds on a local
    // host; an outage that changes more keys than that is the pass's.
    static xui32 kMaxKeys;
    static const xui32 kSentFloor = 256;
    // Sent requests remembered at most (what the send queue and the socket
    // can hold, with room): past it the record is given up as above.
    static const xui32 kSentMax = 65536;

    struct Key {
        bool mWc;
        std::string mKey;
    };

    // A change of key whose shadow request failed.
    void mNote(bool wc, const xc8* key);
    // A change of key whose shadow request went out (bytes: its size);
    // queued: the bytes DBRM's link has not had acknowledged, or -1 when
    // not measured (no trimming then).
    void mSent(bool wc, const xc8* key, xui32 bytes, xi64 queued);
    // Whether sends should measure the queue for the next mSent.
    bool mWantsMeasure() const { return mSentList.size() > kSentFloor && (mSentCount & 63) == 0; }
    // The link ended: the sent requests it may have held join the record.
    void mLinkLost();
    // The record taken out, oldest first, for a replay; false where it was
    // given up (past the bound), which clears that state.
    bool mTake(std::deque<Key>* out);
    // Given up with a line naming why (a move of table control, a mirror
    // turned off): the pass does the work.
    void mDrop(const xc8* why);

    size_t mSize() const { return mOrder.size(); }
    size_t mSentHeld() const { return mSentList.size(); }
    bool mOverflowed() const { return mOver; }

  private:
    void mAdd(bool wc, const std::string& key);
    void mOverflow(xui32 bound, const xc8* what);

    std::list<Key> mOrder;
    std::unordered_map<std::string, std::list<Key>::iterator> mAt; // "0key" / "1key"
    struct Sent {
        bool mWc;
        std::string mKey;
        xui32 mBytes;
    };
    std::deque<Sent> mSentList;
    xui64 mSentCount = 0;
    bool mOver = false;   // given up: nothing noted until the next take
    bool mLogged = false; // the line that recording started is out
};

#endif
