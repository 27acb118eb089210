// A bounded table of accepted connections that have not spoken their first
// word yet (a handshake, a registration). A listener that takes every
// connect would let silent peers hold every descriptor it can watch: at
// most N wait at once, and one more takes the place of the one that has
// waited longest, which its owner closes first.
//
// The entries are the owner's records; Entry has at least
//     Conn* mConn;  // nullptr: a free entry
//     xui32 mSeq;   // arrival order, never 0 while taken
// and any fields of the owner's own (a key, an age), which the table never
// reads. The table is plain data: zeroed, it is empty.
#ifndef VORM_GENPENDINGTABLE_H
#define VORM_GENPENDINGTABLE_H

#include "ComType.h"

template <class Entry, xui32 N> struct GenPendingTable {
    Entry mEntry[N];
    xui32 mSeq; // order of the last arrival

    // Takes conn in: nullptr when it waits already (counted once);
    // otherwise its entry with conn and a new arrival order, in a free
    // place or, all taken, in the place of the one that has waited longest,
    // which evict(Entry*) closes first. The owner fills its own fields.
    template <class Conn, class Evict> Entry* mTakeIn(Conn* conn, Evict&& evict) {
        Entry* slot = nullptr;
        Entry* oldest = nullptr;
        for (Entry& p : mEntry) {
            if (p.mConn == conn)
                return nullptr;
            if (p.mConn == nullptr) {
                if (slot == nullptr)
                    slot = &p;
            } else if (oldest == nullptr || (xi32)(p.mSeq - oldest->mSeq) < 0) {
                oldest = &p;
            }
        }
        if (slot == nullptr) {
            evict(oldest);
            slot = oldest;
        }
        if (++mSeq == 0)
            mSeq = 1;
        slot->mConn = conn;
        slot->mSeq = mSeq;
        return slot;
    }

    // Frees every entry of conn.
    template <class Conn> void mForget(const Conn* conn) {
        for (Entry& p : mEntry)
            if (p.mConn == conn)
                p.mConn = nullptr;
    }

    // Entries taken.
    xui32 mNum() const {
        xui32 n = 0;
        for (const Entry& p : mEntry)
            n += p.mConn != nullptr;
        return n;
    }

    Entry& operator[](xui32 i) { return mEntry[i]; }
    Entry* begin() { return mEntry; }
    Entry* end() { return mEntry + N; }
    const Entry* begin() const { return mEntry; }
    const Entry* end() const { return mEntry + N; }
};

#endif
