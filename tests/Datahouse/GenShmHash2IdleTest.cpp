// The process-local index of idle entries of the two-level shared hash: an
// insert takes the entry that the circular scan of the used flags takes
// (the first idle one after the last one taken, that one itself last),
// whatever this process and another writer of the same region did before:
// random fills and frees around the circle, cleans, another writer's frees
// after the next mIdleIndexRenew or without it, and the repair after a
// writer that died inside the lock.
#include "GenShmHash2.h"
#include "TestDieInside.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const xui32 kVc = 4;
const xui32 kNone = 0xFFFFFFFFu;

std::string ip(xui32 i) {
    char b[32];
    snprintf(b, sizeof(b), "10.%u.%u.%u", i / 65536, (i / 256) % 256, i % 256);
    return b;
}

// The choice of the idle-entry search, read from the used flags.
xui32 scanChoice(SldWhiteHash_2_* v) {
    const xui32 E = v->mGeoE, last = v->mHead->mLastUsedKey;
    const xui32 start = last == kNone || last + 1 >= E ? 0 : last + 1;
    for (xui32 k = 0; k < E; ++k) {
        const xui32 i = (start + k) % E;
        if (v->mEnt(i)->mIsUsed == uFalse)
            return i;
    }
    return kNone;
}

// A white-list table of numBucket x perBucket entries in a private System V
// segment; `other` is a second table object over the same bytes, another
// writer with an index of its own.
class Region {
  public:
    Region(xui32 numBucket, xui32 perBucket) {
        mSize = SldWhiteHash::mGetRequiredSize(1, 46, numBucket, perBucket);
        mId = shmget(IPC_PRIVATE, mSize, IPC_CREAT | 0600);
        EXPECT_GE(mId, 0);
        mSeg = static_cast<xc8*>(shmat(mId, nullptr, 0));
        shmctl(mId, IPC_RMID, nullptr);
        mine.reset(new SldWhiteHash(mSeg, 0));
        xui32 vc = kVc;
        EXPECT_EQ(mine->mInit(mSize, 46, genKeyMethodChoiceUnDetermined, numBucket, perBucket,
                              nullptr, nullptr, nullptr, -1, 1, &vc, nullptr, uTrue),
                  uTrue)
            << errorData.string;
        other.reset(new SldWhiteHash(mSeg, 0));
        EXPECT_EQ(other->mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uTrue)
            << errorData.string;
        v = mine->mShmVC[0];
    }
    ~Region() {
        other.reset();
        mine.reset();
        shmdt(mSeg);
    }
    // Inserts through t; the index taken, or kNone when refused.
    xui32 insert(SldWhiteHash* t, const std::string& k) {
        xc8 one = 'y';
        xui32 idx = kNone;
        if (t->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &one, nullptr, &idx) == nullptr)
            return kNone;
        return idx;
    }
    GenShmPlace place(SldWhiteHash* t, xui32 idx, const std::string& k) {
        xc8 one = 'p';
        return t->mPlaceAt(kVc, idx, (void*)k.data(), (xui32)k.size(), &one, false, nullptr);
    }
    bool erase(SldWhiteHash* t, const std::string& k) {
        return t->mDelete(kVc, (void*)k.data(), (xui32)k.size(), nullptr) == uTrue;
    }
    // The key held by entry i.
    std::string keyAt(xui32 i) {
        auto* e = v->mEnt(i);
        return std::string(e->mGetKeyPtr(), e->mKeySize);
    }
    // An insert through t that must take the scan's entry.
    void insertAsScan(SldWhiteHash* t, const std::string& k) {
        const xui32 want = scanChoice(v);
        ASSERT_NE(want, kNone);
        EXPECT_EQ(insert(t, k), want) << k;
    }

    std::unique_ptr<SldWhiteHash> mine, other;
    SldWhiteHash_2_* v = nullptr;

  private:
    xsize_t mSize = 0;
    int mId = -1;
    xc8* mSeg = nullptr;
};

struct Geometry {
    xui32 numBucket, perBucket;
};

class GenShmHash2Idle : public ::testing::TestWithParam<Geometry> {};

} // namespace

// Fill levels swept up and down, full regions, single idle entries and the
// circle's wrap, frees in random order and a clean now and then: every
// insert takes the scan's entry, and the index stays trusted throughout.
TEST_P(GenShmHash2Idle, RandomFillsAndFreesTakeTheScansEntry) {
    Region r(GetParam().numBucket, GetParam().perBucket);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Off);
    r.mine->mIdleIndexRenew();
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Stale);

    std::mt19937 rng(E);
    std::vector<std::string> held;
    xui32 next = 0;
    // Target fills in thousandths, each held for a stretch of operations.
    const xui32 targets[] = {500, 1000, 999, 900, 100, 1000, 990, 0, 750, 1000, 500};
    for (xui32 target : targets) {
        const xui32 want = (xui32)((xsize_t)E * target / 1000);
        for (xui32 step = 0; step < 3 * E; ++step) {
            const bool grow = held.size() < want || (held.size() == want && rng() % 2 == 0);
            if (grow && held.size() < E) {
                const std::string k = ip(next++);
                const xui32 expect = scanChoice(v);
                const xui32 got = r.insert(r.mine.get(), k);
                ASSERT_EQ(got, expect) << "fill " << held.size() << "/" << E;
                held.push_back(k);
            } else if (!held.empty()) {
                const size_t at = rng() % held.size();
                ASSERT_TRUE(r.erase(r.mine.get(), held[at])) << errorData.string;
                held[at] = held.back();
                held.pop_back();
            }
            if (rng() % (4 * E) == 0) {
                ASSERT_EQ(r.mine->mClean(kVc), uTrue);
                held.clear();
            }
        }
        // A full region refuses, and still gives its one freed entry back.
        if (held.size() == E) {
            EXPECT_EQ(r.insert(r.mine.get(), ip(next++)), kNone);
            EXPECT_STREQ(
                errorData.string,
                ("No emptry room (" + std::to_string(E) + ")/(" + std::to_string(E) + ")").c_str());
        }
    }
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    EXPECT_EQ(r.mine->mGetHoldEleNum(kVc), (xui32)held.size());
}

// Table control moves to the other writer and back: the other frees and
// takes entries, then this process renews its index and every insert takes
// the scan's entry, the other's frees included.
TEST_P(GenShmHash2Idle, OtherWritersFreesAreTakenAfterTheRenew) {
    Region r(GetParam().numBucket, GetParam().perBucket);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    r.mine->mIdleIndexRenew();
    xui32 next = 0;
    for (xui32 i = 0; i < E - E / 100 - 1; ++i)
        r.insertAsScan(r.mine.get(), ip(next++));
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);

    // The other writer: frees spread over the region, a few inserts.
    r.other->mIdleIndexRenew();
    std::mt19937 rng(7);
    for (xui32 n = 0; n < E / 8 + 1; ++n) {
        const xui32 at = rng() % E;
        if (r.v->mEnt(at)->mIsUsed == uTrue) {
            ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(at)));
        }
        if (n % 3 == 0)
            r.insertAsScan(r.other.get(), ip(next++));
    }
    if (r.mine->mGetHoldEleNum(kVc) == E) {
        ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(E / 2)));
    }

    r.mine->mIdleIndexRenew();
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Stale);
    while (r.mine->mGetHoldEleNum(kVc) < E)
        r.insertAsScan(r.mine.get(), ip(next++));
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
}

// Without the renew: the other writer's changes show in the region head, or
// in an offered entry found used; the inserts then scan until the index is
// rebuilt, and every one takes the scan's entry.
TEST_P(GenShmHash2Idle, UnannouncedWriterIsNoticedAndScannedAround) {
    Region r(GetParam().numBucket, GetParam().perBucket);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    if (E < 4)
        GTEST_SKIP() << "the cases need four entries";
    r.mine->mIdleIndexRenew();
    xui32 next = 0;
    for (xui32 i = 0; i < E; ++i)
        r.insertAsScan(r.mine.get(), ip(next++));

    // Head differs: the other frees two entries. The index has served more
    // than E / 16 inserts since it was built: rebuilt at once.
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(E / 3)));
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(E / 2)));
    r.insertAsScan(r.mine.get(), ip(next++));
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    r.insertAsScan(r.mine.get(), ip(next++));
    ASSERT_EQ(r.mine->mGetHoldEleNum(kVc), E);

    // Head as this process left it, and the index wrong both ways: this
    // process frees entry y; the other frees the last entry taken L, takes
    // y and then L again (the only idle ones, in circle order), and frees z.
    // Hold count and last entry taken are as before, y is used and z idle.
    const xui32 L = v->mHead->mLastUsedKey, y = (L + E / 2) % E, z = (L + E / 4 + 1) % E;
    ASSERT_TRUE(y != z && y != L && z != L);
    ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(y)));
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(L)));
    ASSERT_EQ(r.insert(r.other.get(), ip(next++)), y);
    ASSERT_EQ(r.insert(r.other.get(), ip(next++)), L);
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(z)));
    ASSERT_EQ(v->mHead->mLastUsedKey, L);
    r.insertAsScan(r.mine.get(), ip(next++));
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Foreign);

    // The other keeps writing now and then; this process's inserts take the
    // scan's entry throughout and rebuild once E / 16 of them have passed.
    std::mt19937 rng(E);
    bool rebuilt = false;
    for (xui32 n = 0; n < 4 * E; ++n) {
        if (r.mine->mGetHoldEleNum(kVc) + 8 >= E || rng() % 4 == 0) {
            const xui32 at = rng() % E;
            if (v->mEnt(at)->mIsUsed == uTrue) {
                ASSERT_TRUE(r.erase(rng() % 2 ? r.other.get() : r.mine.get(), r.keyAt(at)));
            }
            continue;
        }
        if (n > E / 2 && n % 16 == 0)
            r.insertAsScan(r.other.get(), ip(next++));
        r.insertAsScan(r.mine.get(), ip(next++));
        rebuilt = rebuilt || v->mIdleIndexState() == genShmIdle_Ready;
    }
    EXPECT_TRUE(rebuilt);

    // A clean by the other: everything is idle, whatever this index holds.
    ASSERT_EQ(r.other->mClean(kVc), uTrue);
    for (xui32 i = 0; i < E / 2; ++i)
        r.insertAsScan(r.mine.get(), ip(next++));
    // A clean by this process makes the index exact at once.
    ASSERT_EQ(r.mine->mClean(kVc), uTrue);
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    r.insertAsScan(r.mine.get(), ip(next++));
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
}

// Placements at entries of the caller's choice among inserts and frees, with
// the index and without: every insert takes the scan's entry, never a placed
// one, and the index stays trusted throughout, placements included.
TEST_P(GenShmHash2Idle, InsertsAfterPlacementsTakeTheScansEntry) {
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with the index" : "without the index");
        Region r(GetParam().numBucket, GetParam().perBucket);
        SldWhiteHash_2_* v = r.v;
        const xui32 E = v->mGeoE;
        if (indexed)
            r.mine->mIdleIndexRenew();
        const GenShmIdleState trusted = indexed ? genShmIdle_Ready : genShmIdle_Off;
        std::mt19937 rng(E + (indexed ? 1 : 0));
        std::map<xui32, std::string> placed; // entry -> key
        xui32 next = 0;
        // Placements first, before the index was ever built.
        for (xui32 n = 0; n < E / 4; ++n) {
            const xui32 at = rng() % E;
            const std::string k = ip(next++);
            const GenShmPlace out = r.place(r.mine.get(), at, k);
            ASSERT_EQ(out, placed.count(at) ? genShmPlace_Taken : genShmPlace_Done) << at;
            if (out == genShmPlace_Done)
                placed[at] = k;
        }
        for (xui32 step = 0; step < 6 * E; ++step) {
            const xui32 hold = r.mine->mGetHoldEleNum(kVc);
            const xui32 what = rng() % 8;
            if (hold == E || (what == 0 && hold > 0)) {
                xui32 at = rng() % E;
                while (v->mEnt(at)->mIsUsed != uTrue)
                    at = (at + 1) % E;
                ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(at)));
                placed.erase(at);
            } else if (what <= 3) {
                // At the entry the next insert would take, or anywhere idle.
                xui32 at = what == 1 ? scanChoice(v) : rng() % E;
                while (v->mEnt(at)->mIsUsed == uTrue)
                    at = (at + 1) % E;
                const std::string k = ip(next++);
                ASSERT_EQ(r.place(r.mine.get(), at, k), genShmPlace_Done) << errorData.string;
                placed[at] = k;
                ASSERT_EQ(v->mHead->mLastUsedKey, at);
            } else {
                const std::string k = ip(next++);
                const xui32 want = scanChoice(v);
                const xui32 got = r.insert(r.mine.get(), k);
                ASSERT_EQ(got, want) << "fill " << hold << "/" << E;
                ASSERT_EQ(placed.count(got), 0u);
                ASSERT_EQ(v->mIdleIndexState(), trusted);
            }
        }
        EXPECT_EQ(v->mIdleIndexState(), trusted);
        for (const auto& p : placed) {
            xui32 idx = kNone;
            ASSERT_EQ(r.mine->mLookup(kVc, (void*)p.second.data(), (xui32)p.second.size(), nullptr,
                                      nullptr, &idx, uFalse),
                      uTrue);
            EXPECT_EQ(idx, p.first);
        }
    }
}

// A placement after another writer's change distrusts the index, as every
// writer does; the inserts then take the scan's entry around the other's
// frees and placements.
TEST_P(GenShmHash2Idle, PlacementAfterAnotherWriterDistrustsTheIndex) {
    Region r(GetParam().numBucket, GetParam().perBucket);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    if (E < 4)
        GTEST_SKIP() << "the cases need four entries";
    r.mine->mIdleIndexRenew();
    xui32 next = 0;
    for (xui32 i = 0; i < E; ++i)
        r.insertAsScan(r.mine.get(), ip(next++));
    ASSERT_EQ(v->mIdleIndexState(), genShmIdle_Ready);

    // The other frees entries 0 and E / 2; this process places at E / 2.
    // Its index still holds entry 0 used.
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(0)));
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(E / 2)));
    ASSERT_EQ(r.place(r.mine.get(), E / 2, ip(next++)), genShmPlace_Done);
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Foreign);
    r.insertAsScan(r.mine.get(), ip(next++));
    ASSERT_EQ(v->mEnt(0)->mIsUsed, uTrue);

    // The other places at the entry this process's index would offer next.
    ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(E / 4)));
    ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(E / 4 + 1)));
    r.mine->mIdleIndexRenew();
    r.insertAsScan(r.mine.get(), ip(next++));
    ASSERT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    const xui32 offered = scanChoice(v);
    ASSERT_EQ(r.place(r.other.get(), offered, ip(next++)), genShmPlace_Done);
    ASSERT_EQ(r.mine->mGetHoldEleNum(kVc), E);
    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(E - 1)));
    r.insertAsScan(r.mine.get(), ip(next++));
    EXPECT_EQ(r.mine->mGetHoldEleNum(kVc), E);
}

// An empty region's index is trusted at once (a load's placements keep it),
// and a used entry that the region's count left out is still never taken
// by an insert: the index offers it, the insert reads its flag, and the
// inserts take the scan's entry from then on.
TEST_P(GenShmHash2Idle, AnEmptyRegionsIndexIsReadyAndAnEntryItsCountMissedIsKept) {
    Region r(GetParam().numBucket, GetParam().perBucket);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    if (E < 4)
        GTEST_SKIP() << "the cases need four entries";
    r.mine->mIdleIndexRenew();
    ASSERT_EQ(v->mIdleIndexState(), genShmIdle_Stale);
    ASSERT_EQ(r.place(r.mine.get(), E / 2, "placed"), genShmPlace_Done);
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    r.insertAsScan(r.mine.get(), "inserted");
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);

    // Entries 0 and E / 2 used, the count saying the region is empty (a
    // writer that died between the flag and the count, before any repair).
    ASSERT_EQ(r.mine->mClean(kVc), uTrue);
    ASSERT_EQ(r.place(r.mine.get(), 0, "first"), genShmPlace_Done);
    ASSERT_EQ(r.place(r.mine.get(), E / 2, "middle"), genShmPlace_Done);
    v->mHead->mHoldNum = 0;
    v->mHead->mLastUsedKey = kNone;
    r.mine->mIdleIndexRenew();
    std::vector<xui32> got;
    for (int i = 0; i < 3; ++i) {
        const xui32 want = scanChoice(v);
        got.push_back(r.insert(r.mine.get(), ip((xui32)i)));
        EXPECT_EQ(got.back(), want);
        // The index offered entry 0 first, and the insert that read its
        // flag stopped trusting it.
        if (i == 0) {
            EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Foreign);
        }
    }
    for (xui32 idx : got)
        EXPECT_TRUE(idx != 0 && idx != E / 2) << idx;
    EXPECT_EQ(r.keyAt(0), "first");
    EXPECT_EQ(r.keyAt(E / 2), "middle");
}

// The index built in slices while this process writes: its own frees and
// takes land below, inside and beyond the part built so far, and every
// insert takes the scan's entry meanwhile. Once built the index is exact:
// a fill to the full region then visits every idle entry in circle order
// and never distrusts it. Another writer's change between two slices cuts
// the build short, the inserts scanning meanwhile: found by an own change,
// the next slice begins the build again; found by a slice, that slice says
// the build is over and the one after begins it again, so that a writer
// that goes on writing costs a slice every other call.
struct SliceCase {
    const char* name;
    xui32 fill;    // thousandths used when the build begins
    xui32 slice;   // entries a slice reads at least
    xui32 between; // own operations after each slice
    xui32 other;   // slices after each of which another writer frees two entries
};

TEST_P(GenShmHash2Idle, AnIndexBuiltInSlicesIsExactAndInsertsMeanwhileTakeTheScansEntry) {
    const SliceCase cases[] = {
        {"own frees and takes between word slices", 700, 64, 6, 0},
        {"a region nearly full, slices of one word", 990, 1, 3, 0},
        {"the whole region in one slice", 500, 0xFFFFFFFFu, 4, 0},
        {"an empty region", 0, 64, 4, 0},
        {"another writer between slices, found by an own change", 700, 128, 4, 1},
        {"another writer between slices, found by the next slice", 700, 128, 0, 1},
        {"another writer after each of several slices", 700, 128, 0, 5},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Region r(GetParam().numBucket, GetParam().perBucket);
        SldWhiteHash_2_* v = r.v;
        const xui32 E = v->mGeoE;
        if (c.other > 0 && E < 4 * c.slice)
            continue; // built in one slice: nothing comes between

        std::mt19937 rng(E + c.fill + c.other);
        xui32 next = 0;
        // Filled in order, then thinned at random to the fill wanted.
        for (xui32 i = 0; i < E; ++i)
            ASSERT_NE(r.insert(r.mine.get(), ip(next++)), kNone);
        while (r.mine->mGetHoldEleNum(kVc) > (xui32)((xsize_t)E * c.fill / 1000)) {
            const xui32 at = rng() % E;
            if (v->mEnt(at)->mIsUsed == uTrue) {
                ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(at)));
            }
        }
        r.mine->mIdleIndexRenew();
        ASSERT_EQ(v->mIdleIndexState(), genShmIdle_Stale);
        auto ownOp = [&] {
            const xui32 hold = r.mine->mGetHoldEleNum(kVc);
            if (hold < E && (hold == 0 || rng() % 2 == 0)) {
                ASSERT_NO_FATAL_FAILURE(r.insertAsScan(r.mine.get(), ip(next++)));
            } else {
                xui32 at = rng() % E;
                while (v->mEnt(at)->mIsUsed != uTrue)
                    at = (at + 1) % E;
                ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(at)));
            }
        };
        xui32 otherTurns = 0;
        bool unfound = false; // the other's change, still to be found
        for (xui32 n = 0; n <= 2 * E + 2 * c.other; ++n) {
            const Boolean more = r.mine->mIdleIndexBuild(c.slice);
            const GenShmIdleState st = v->mIdleIndexState();
            if (c.fill == 0) {
                EXPECT_EQ(st, genShmIdle_Ready) << "an empty region needs no flag read";
            }
            if (unfound) {
                // Found by this slice: the build is over for now, the
                // inserts scan, and the next slice begins it again.
                ASSERT_EQ(more, uFalse);
                ASSERT_EQ(st, genShmIdle_Foreign);
                unfound = false;
                continue;
            }
            if (more != uTrue)
                break;
            ASSERT_EQ(st, genShmIdle_Building);
            if (otherTurns < c.other) {
                // Below and beyond what the slices read.
                for (const xui32 from : {0u, E - 1}) {
                    xui32 at = from;
                    while (v->mEnt(at)->mIsUsed != uTrue)
                        at = from == 0 ? at + 1 : at - 1;
                    ASSERT_TRUE(r.erase(r.other.get(), r.keyAt(at)));
                }
                ++otherTurns;
                unfound = true;
            }
            for (xui32 k = 0; k < c.between; ++k) {
                ASSERT_NO_FATAL_FAILURE(ownOp());
                const GenShmIdleState now = v->mIdleIndexState();
                if (unfound) {
                    ASSERT_EQ(now, genShmIdle_Foreign);
                } else {
                    ASSERT_TRUE(now == genShmIdle_Building || now == genShmIdle_Ready) << now;
                }
            }
            // Found by the own change: the next slice begins the build again.
            if (c.between > 0)
                unfound = false;
        }
        EXPECT_EQ(otherTurns, c.other);
        ASSERT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
        while (r.mine->mGetHoldEleNum(kVc) < E) {
            ASSERT_NO_FATAL_FAILURE(r.insertAsScan(r.mine.get(), ip(next++)));
            ASSERT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, GenShmHash2Idle,
                         ::testing::Values(Geometry{0, 1}, Geometry{0, 40}, Geometry{26, 4},
                                           Geometry{1000, 2}, Geometry{3000, 4}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                             return "Buckets" + std::to_string(i.param.numBucket) + "x" +
                                    std::to_string(i.param.perBucket);
                         });

// A writer killed inside the lock after unlinking an entry and before
// clearing it: the repair makes the entry idle, and the index, rebuilt,
// offers it in its turn.
TEST(GenShmHash2IdleRepair, RepairedEntryIsOfferedInItsTurn) {
    Region r(1000, 2);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    xui32 next = 0;
    for (xui32 i = 0; i + 1 < E; ++i)
        r.insertAsScan(r.mine.get(), ip(next++));
    // Built just before: the head's news alone would make the inserts scan
    // for E / 16 of them; the repair makes it rebuild at once.
    r.mine->mIdleIndexRenew();
    r.insertAsScan(r.mine.get(), ip(next++));
    // A later entry freed as usual; an earlier one, heading its chain on
    // another page than its bucket, freed by a writer that dies inside.
    ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(E - 10)));
    xui32 victim = kNone;
    for (xui32 i = 10; i < E - 10 && victim == kNone; ++i) {
        const std::string k = r.keyAt(i);
        GenShmHashBucket* b = &v->mGeoBuckets[v->mBucketOf(k.data(), (xui32)k.size())];
        if (b->mNextID == i && !testdie::sharesPage(b, sizeof(*b), v->mEnt(i)) &&
            !testdie::sharesPage(v->mHead, sizeof(GenShmHash2Head), v->mEnt(i)))
            victim = i;
    }
    ASSERT_NE(victim, kNone);
    const std::string gone = r.keyAt(victim);
    ASSERT_EQ(testdie::dieWritingTo(v->mEnt(victim), [&] { r.erase(r.mine.get(), gone); }), "");
    ASSERT_EQ(v->mEnt(victim)->mIsUsed, uTrue);

    // The next insert repairs, and takes the repaired entry: the scan from
    // the entry after the last one taken (entry 0) meets it first.
    EXPECT_EQ(r.insert(r.mine.get(), ip(next++)), victim);
    EXPECT_EQ(v->mIdleIndexState(), genShmIdle_Ready);
    EXPECT_EQ(r.insert(r.mine.get(), ip(next++)), E - 10);
}

// An insert while the index is built in slices reads a few thousand flags
// from the entry after the last one taken: an idle entry among them is
// taken and the build goes on in slices; none among them, and the insert
// builds the rest at once and takes the index's answer, the scan's entry.
TEST(GenShmHash2IdleBuild, AnInsertPastTheShortScanBuildsTheRestAtOnce) {
    Region r(3000, 4);
    SldWhiteHash_2_* v = r.v;
    const xui32 E = v->mGeoE;
    ASSERT_GT(E, 9000u) << "the cases need idle entries past a scan of 4096";
    xui32 next = 0;
    for (xui32 i = 0; i < E; ++i)
        ASSERT_EQ(r.insert(r.mine.get(), ip(next++)), i);
    // The circle starts at entry 0 (the last one taken is the region's
    // last): the one idle entry is near it, or far.
    struct Row {
        xui32 freed;
        GenShmIdleState after;
    };
    const Row rows[] = {{100, genShmIdle_Building}, {5000, genShmIdle_Ready}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.freed);
        ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(row.freed)));
        ASSERT_TRUE(r.erase(r.mine.get(), r.keyAt(E - 1)));
        ASSERT_EQ(r.place(r.mine.get(), E - 1, ip(next++)), genShmPlace_Done);
        ASSERT_EQ(v->mHead->mLastUsedKey, E - 1);
        r.mine->mIdleIndexRenew();
        ASSERT_EQ(r.mine->mIdleIndexBuild(64), uTrue);
        EXPECT_EQ(r.insert(r.mine.get(), ip(next++)), row.freed);
        EXPECT_EQ(v->mIdleIndexState(), row.after);
        ASSERT_EQ(r.mine->mGetHoldEleNum(kVc), E);
    }
}
