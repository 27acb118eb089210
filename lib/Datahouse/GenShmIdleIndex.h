// A process's index of the idle entries of one shared hash region, so that
// an insert finds the first idle entry at or after a position in a few word
// reads whatever the fill, where the region itself offers only a pass over
// the entries' used flags.
//
// One bit per entry, set while the entry is idle, and summary levels above
// it: bit w of level k + 1 is set while word w of level k is not zero. The
// top level is one word, so a search climbs at most six levels and comes
// down as many.
//
// The index knows only what its process tells it. The region's view keeps it
// in step with the changes it makes itself under the region's lock and
// stops trusting it whenever another process may have changed the region;
// it lives in the process and costs the region's layout nothing.
//
// The build from the used flags reads every entry of the region (tens of
// milliseconds for a million entries), so it is done in slices (mBuildBegin,
// mBuildSome), the index holding the entries below mBuilt() only, every
// later one as used until its slice has read it; mRebuild is that build run
// to its end at once.
#ifndef VORM_GENSHMIDLEINDEX_H
#define VORM_GENSHMIDLEINDEX_H

#include "GenType.h"

#include <algorithm>
#include <cstring>
#include <new>

class GenShmIdleIndex {
  public:
    static const xui32 kNone = 0xFFFFFFFFu;

    // What the index is worth for the next insert.
    enum Trust : xui32 {
        kStale,    // rebuild from the region's used flags before use
        kReady,    // equals the region's used flags
        kForeign,  // another writer was seen: the inserts scan until a rebuild
        kBuilding, // built in slices: exact below mBuilt(), the rest unread
    };

    // An index of n entries, all used, stale; null when memory is short.
    static GenShmIdleIndex* sMake(xui32 n) {
        GenShmIdleIndex* x = new (std::nothrow) GenShmIdleIndex();
        if (x == nullptr)
            return nullptr;
        xsize_t words = 0;
        xsize_t w = n == 0 ? 1 : ((xsize_t)n + 63) / 64;
        for (;;) {
            x->mLevelAt[x->mLevels] = words;
            x->mLevelWords[x->mLevels] = w;
            ++x->mLevels;
            words += w;
            if (w == 1)
                break;
            w = (w + 63) / 64;
        }
        x->mWords = new (std::nothrow) xui64[words]();
        if (x->mWords == nullptr) {
            delete x;
            return nullptr;
        }
        x->mN = n;
        return x;
    }
    ~GenShmIdleIndex() { delete[] mWords; }
    GenShmIdleIndex(const GenShmIdleIndex&) = delete;
    GenShmIdleIndex& operator=(const GenShmIdleIndex&) = delete;

    xui32 mSize() const { return mN; }

    // The first idle entry at or after i, or kNone.
    xui32 mFirstFrom(xui32 i) const {
        if (i >= mN)
            return kNone;
        xui32 lvl = 0;
        xsize_t pos = i;
        for (;;) {
            const xsize_t w = pos >> 6;
            if (w >= mLevelWords[lvl])
                return kNone;
            const xui64 m = mLevel(lvl)[w] & (~(xui64)0 << (pos & 63));
            if (m != 0) {
                pos = (w << 6) | (xsize_t)__builtin_ctzll(m);
                break;
            }
            if (lvl + 1 == mLevels)
                return kNone;
            pos = w + 1;
            ++lvl;
        }
        while (lvl > 0) {
            --lvl;
            pos = (pos << 6) | (xsize_t)__builtin_ctzll(mLevel(lvl)[pos]);
        }
        return (xui32)pos;
    }

    void mSetIdle(xui32 i) {
        xsize_t pos = i;
        for (xui32 lvl = 0; lvl < mLevels; ++lvl, pos >>= 6) {
            xui64& w = mLevel(lvl)[pos >> 6];
            const bool wasEmpty = w == 0;
            w |= (xui64)1 << (pos & 63);
            if (!wasEmpty)
                return;
        }
    }

    void mSetUsed(xui32 i) {
        xsize_t pos = i;
        for (xui32 lvl = 0; lvl < mLevels; ++lvl, pos >>= 6) {
            xui64& w = mLevel(lvl)[pos >> 6];
            w &= ~((xui64)1 << (pos & 63));
            if (w != 0)
                return;
        }
    }

    // Every entry idle.
    void mAllIdle() {
        xui64* w0 = mLevel(0);
        const xsize_t full = mN / 64;
        memset(w0, 0xFF, full * sizeof(xui64));
        if (mN % 64 != 0)
            w0[full] = ((xui64)1 << (mN % 64)) - 1;
        mSummarise();
        mBuiltTo = mN;
    }

    // The rebuild from a region's used flags, idle(i) for every entry: the
    // build begun and run to its end in one slice.
    template <class IsIdle> void mRebuild(IsIdle idle) {
        mBuildBegin();
        mBuildSome(mN, idle);
    }

    // A build begins: every entry counts as used, none read.
    void mBuildBegin() {
        memset(mWords, 0, (mLevelAt[mLevels - 1] + mLevelWords[mLevels - 1]) * sizeof(xui64));
        mBuiltTo = 0;
    }
    // The next n entries at least (whole words of 64) read with idle(i),
    // each word's summaries following it; true once every entry has been
    // read.
    template <class IsIdle> bool mBuildSome(xui32 n, IsIdle idle) {
        xsize_t w = mBuiltTo / 64;
        const xsize_t end = std::min<xsize_t>(mLevelWords[0], w + ((xsize_t)n + 63) / 64);
        for (; w < end; ++w) {
            xui64 bits = 0;
            const xui32 from = (xui32)(w * 64);
            const xui32 to = mN - from < 64 ? mN - from : 64;
            for (xui32 b = 0; b < to; ++b)
                if (idle(from + b))
                    bits |= (xui64)1 << b;
            // Changes of this process to the word's entries were not noted
            // while it was unread: the flags just read hold them.
            mLevel(0)[w] = bits;
            mPropagate(w, bits != 0);
        }
        mBuiltTo = end * 64 >= mN ? mN : (xui32)(end * 64);
        return mBuiltTo >= mN;
    }
    // Entries below this are in the index; the rest count as used.
    xui32 mBuilt() const { return mBuiltTo; }

    // Kept by the region's view: the trust, the hold count and the last
    // entry taken that this process left in the region head when it last
    // changed the region, and the inserts since the last rebuild.
    Trust mTrust = kStale;
    xui32 mHold = 0;
    xui32 mLast = kNone;
    xui32 mSinceBuild = 0;

  private:
    GenShmIdleIndex() = default;
    // Word w of level 0 became (non-)empty: the summaries above follow.
    void mPropagate(xsize_t w, bool nonEmpty) {
        xsize_t pos = w;
        for (xui32 lvl = 1; lvl < mLevels; ++lvl, pos >>= 6) {
            xui64& up = mLevel(lvl)[pos >> 6];
            const xui64 bit = (xui64)1 << (pos & 63);
            const bool was = up != 0;
            if (nonEmpty)
                up |= bit;
            else
                up &= ~bit;
            if ((up != 0) == was)
                return;
        }
    }
    xui64* mLevel(xui32 lvl) { return mWords + mLevelAt[lvl]; }
    const xui64* mLevel(xui32 lvl) const { return mWords + mLevelAt[lvl]; }
    void mSummarise() {
        for (xui32 lvl = 1; lvl < mLevels; ++lvl) {
            const xui64* below = mLevel(lvl - 1);
            xui64* here = mLevel(lvl);
            memset(here, 0, mLevelWords[lvl] * sizeof(xui64));
            for (xsize_t w = 0; w < mLevelWords[lvl - 1]; ++w)
                if (below[w] != 0)
                    here[w >> 6] |= (xui64)1 << (w & 63);
        }
    }

    xui64* mWords = nullptr;
    xui32 mN = 0;
    xui32 mBuiltTo = 0;
    xui32 mLevels = 0;
    xsize_t mLevelAt[8] = {};
    xsize_t mLevelWords[8] = {};
};

#endif
