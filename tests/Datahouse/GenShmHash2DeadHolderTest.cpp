// The two-level shared hash after a writer killed inside a region's lock, in
// the middle of an insert, a delete or a placement at a chosen entry (among
// entries placed before), under either kind of lock: the next writer repairs
// the region, its counts agree with what the chains reach, placed entries
// included, one CRIT line names the table and the segment, and no change
// notice goes out for the repair.
#include "GenShmHash2.h"
#include "TestDieInside.h"
#include "ULogCapture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Each value fixes the store at which the writer dies, and so what it leaves behind: Insert and
// Place leave a filled entry on no chain, Delete an entry already unlinked but still marked used.
enum class DeadOp { Insert, Delete, Place };
enum class DeadLock { Mutex, Sem };

// The log checks at the end spell these values out as text: this key as 0x006b0001, kVc as
// cluster(3) and kTblId, 0x21, as table(33). Change them together.
const key_t kShmKey = 0x6B0001;
const key_t kSemKey = 0x6B0002;
const xui32 kVc = 3;
const xi32 kTblId = 0x21;
const int kFill = 60;
// Entries placed before a placement dies, far from the inserted ones.
const xui32 kPlacedAt[] = {1500, 700, 1999, 300, 1200};
// Must not exceed the number of indexes in kPlacedAt, which the loops read up to this bound.
const int kPlaced = 5;

// Filled by keepNotice and cleared before each step whose notices are checked.
std::vector<GenShmChgInfo> g_notices;
Boolean keepNotice(void*, void* info) {
    g_notices.push_back(*static_cast<GenShmChgInfo*>(info));
    return uTrue;
}

std::string ip(int i) {
    char b[32];
    snprintf(b, sizeof(b), "10.%d.%d.%d", i / 65536, (i / 256) % 256, i % 256);
    return b;
}

// Every case gets a new table in a System V segment, filled with kFill entries. The tests act
// through t and read the raw region through v.
class GenShmHash2DeadHolder : public ::testing::TestWithParam<std::tuple<DeadOp, DeadLock>> {
  protected:
    void SetUp() override {
        const bool sem = std::get<1>(GetParam()) == DeadLock::Sem;
        if (sem) {
            // IPC_EXCL makes a set left under this key fail the setup instead of being reused with
            // old values.
            mSetId = semget(kSemKey, 3, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_GE(mSetId, 0);
            unsigned short init[3] = {1, 10, 0};
            ASSERT_EQ(semctl(mSetId, 0, SETALL, init), 0);
        }
        // The geometry given here (46, 1000, 2) must match the one passed to mInit, or the segment
        // would be sized for another table.
        const xsize_t size = SldWhiteHash::mGetRequiredSize(1, 46, 1000, 2);
        mShmId = uShmOpen(kShmKey, size, &mSeg);
        ASSERT_GE(mShmId, 0);
        // The key chooses the lock: a semaphore key for the Sem cases, 0 for the Mutex ones.
        t.reset(new SldWhiteHash(static_cast<xc8*>(mSeg), sem ? kSemKey : 0));
        xui32 vc = kVc;
        ASSERT_EQ(t->mInit(size, 46, genKeyMethodChoiceUnDetermined, 1000, 2, nullptr, nullptr,
                           keepNotice, kTblId, 1, &vc, nullptr, uTrue),
                  uTrue)
            << errorData.string;
        v = t->mShmVC[0];
        for (int i = 1; i <= kFill; ++i)
            ASSERT_TRUE(insert(ip(i))) << errorData.string;
        // The fill sent notices of its own; without this the later checks would count them.
        g_notices.clear();
    }
    // The table goes first, as it works on the bytes that uShmClose detaches.
    void TearDown() override {
        t.reset();
        // Still -1 in the Mutex cases or when semget failed; gtest runs TearDown even after a
        // fatal failure in SetUp.
        if (mSetId >= 0)
            semctl(mSetId, 0, IPC_RMID);
        uShmClose(mSeg);
        uShmDelete(mShmId);
    }
    bool insert(const std::string& k) {
        xc8 one = 'y';
        return t->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &one, nullptr, nullptr) != nullptr;
    }
    GenShmPlace place(xui32 idx, const std::string& k) {
        xc8 one = 'p';
        return t->mPlaceAt(kVc, idx, (void*)k.data(), (xui32)k.size(), &one, false, nullptr);
    }
    bool erase(const std::string& k) {
        return t->mDelete(kVc, (void*)k.data(), (xui32)k.size(), nullptr) == uTrue;
    }
    bool find(const std::string& k) {
        return t->mLookup(kVc, (void*)k.data(), (xui32)k.size(), nullptr, nullptr, nullptr,
                          uFalse) == uTrue;
    }
    GenShmHashBucket* bucketOf(const std::string& k) {
        return &v->mGeoBuckets[v->mBucketOf(k.data(), (xui32)k.size())];
    }
    // Entries the chains reach; each must be used, and every used one
    // reached.
    xui32 reachable() {
        // An index of mGeoE or more ends a chain. So does an entry seen before, which keeps the
        // walk finite even if a broken chain loops.
        std::set<xui32> seen;
        for (xui32 b = 0; b < v->mGeoP; ++b)
            for (xui32 i = v->mGeoBuckets[b].mNextID; i < v->mGeoE && seen.insert(i).second;
                 i = (xui32)v->mEnt(i)->mNextID)
                EXPECT_EQ(v->mEnt(i)->mIsUsed, uTrue) << "idle entry " << i << " on a chain";
        // The opposite direction: the walk above finds idle entries on chains, this finds used
        // entries that no chain leads to.
        for (xui32 i = 0; i < v->mGeoE; ++i)
            EXPECT_TRUE(v->mEnt(i)->mIsUsed != uTrue || seen.count(i))
                << "used entry " << i << " on no chain";
        return (xui32)seen.size();
    }

    void* mSeg = nullptr;
    xi32 mShmId = -1;
    int mSetId = -1;
    std::unique_ptr<SldWhiteHash> t;
    SldWhiteHash_2_* v = nullptr;
};

} // namespace

TEST_P(GenShmHash2DeadHolder, NextWriterRepairsTheRegion) {
    const DeadOp op = std::get<0>(GetParam());
    std::string victim;
    xui32 idx = 0;
    const void* head = v->mHead;
    // The count the region should show at the death; placements raise it from 60 to 65.
    int held = kFill;
    if (op == DeadOp::Place) {
        for (int i = 0; i < kPlaced; ++i)
            ASSERT_EQ(place(kPlacedAt[i], ip(2000 + i)), genShmPlace_Done) << errorData.string;
        held += kPlaced;
        g_notices.clear();
        // Dies at the release store that would publish the filled entry.
        idx = 1000;
        // Looks for a key whose bucket shares no page with the head or the entry. Otherwise an
        // earlier store to one of those could stop the writer before the entry is filled.
        for (int i = 1000;; ++i) {
            victim = ip(i);
            const void* b = bucketOf(victim);
            if (!testdie::sharesPage(head, sizeof(GenShmHash2Head), b) &&
                !testdie::sharesPage(v->mEnt(idx), v->mGeoEntrySize, b))
                break;
        }
        ASSERT_EQ(testdie::dieWritingTo(bucketOf(victim), [&] { place(idx, victim); }), "");
        EXPECT_EQ(v->mEnt(idx)->mIsUsed, uTrue) << "the entry was filled";
        EXPECT_FALSE(find(victim)) << "and never published";
    } else if (op == DeadOp::Insert) {
        // Dies at the release store that would publish the filled entry.
        idx = v->mHead->mLastUsedKey + 1;
        // idx foretells the entry the insert will fill: the setup took entries in order and is far
        // from the region's end, so the one after the last taken is idle.
        for (int i = 1000;; ++i) {
            victim = ip(i);
            const void* b = bucketOf(victim);
            if (!testdie::sharesPage(head, sizeof(GenShmHash2Head), b) &&
                !testdie::sharesPage(v->mEnt(idx), v->mGeoEntrySize, b))
                break;
        }
        ASSERT_EQ(testdie::dieWritingTo(bucketOf(victim), [&] { insert(victim); }), "");
        EXPECT_EQ(v->mEnt(idx)->mIsUsed, uTrue) << "the entry was filled";
        EXPECT_FALSE(find(victim)) << "and never published";
    } else {
        // Dies at the first store into the entry, after the unlink.
        for (int i = kFill; i > 0; --i) {
            victim = ip(i);
            // Only an entry that heads its chain will do: its unlink writes the bucket, not
            // another entry. The bucket must lie on another page, or the writer could die before
            // unlinking.
            const xui32 at = bucketOf(victim)->mNextID;
            if (at < v->mGeoE && v->mEnt(at)->mKeySize == victim.size() &&
                memcmp(v->mEnt(at)->mGetKeyPtr(), victim.data(), victim.size()) == 0 &&
                !testdie::sharesPage(head, sizeof(GenShmHash2Head), v->mEnt(at)) &&
                !testdie::sharesPage(bucketOf(victim), 8, v->mEnt(at))) {
                idx = at;
                break;
            }
            // Leaves victim empty when no key fits, which the assertion after the loop catches.
            victim.clear();
        }
        ASSERT_FALSE(victim.empty());
        ASSERT_EQ(testdie::dieWritingTo(v->mEnt(idx), [&] { erase(victim); }), "");
        EXPECT_FALSE(find(victim)) << "the entry was unlinked";
        EXPECT_EQ(v->mEnt(idx)->mIsUsed, uTrue) << "and never cleared";
    }
    // The dead writer never reached the count. After Delete it is thus one too high: 60, with 59
    // entries on chains.
    EXPECT_EQ(t->mGetHoldEleNum(kVc), (xui32)held);
    EXPECT_TRUE(g_notices.empty());

    ULogCapture cap;
    const std::string fresh = ip(5000);
    // This one call both repairs the region and inserts, so the log and the notices hold the
    // traces of both.
    ASSERT_TRUE(insert(fresh)) << errorData.string;
    const std::string log = cap.take();

    // After the repair and the fresh insert: 60 + 1 = 61 for Insert, 65 + 1 = 66 for Place, 60 - 1
    // + 1 = 60 for Delete.
    const xui32 expect = op == DeadOp::Delete ? held : held + 1;
    EXPECT_EQ(reachable(), expect);
    EXPECT_EQ(t->mGetHoldEleNum(kVc), expect);
    EXPECT_FALSE(find(victim));
    EXPECT_TRUE(find(fresh));
    for (int i = 1; i <= kFill; ++i)
        EXPECT_EQ(find(ip(i)), !(op == DeadOp::Delete && ip(i) == victim)) << ip(i);
    if (op == DeadOp::Place) {
        // Checked for Place alone, because after a dead Insert the fresh key may itself have taken
        // idx.
        EXPECT_EQ(v->mEnt(idx)->mIsUsed, uFalse) << "the unpublished entry is idle again";
        for (int i = 0; i < kPlaced; ++i) {
            xui32 at = 0;
            EXPECT_EQ(t->mLookup(kVc, (void*)ip(2000 + i).data(), (xui32)ip(2000 + i).size(),
                                 nullptr, nullptr, &at, uFalse),
                      uTrue);
            // The repair must keep placed entries at their chosen indexes, not merely keep them
            // findable.
            EXPECT_EQ(at, kPlacedAt[i]);
        }
    }

    // The insert's own notice only.
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].mOp, genShmOp_Set);
    EXPECT_EQ(g_notices[0].mTblId, (xui32)kTblId);
    xui32 freshIdx = 0;
    ASSERT_EQ(t->mLookup(kVc, (void*)fresh.data(), (xui32)fresh.size(), nullptr, nullptr, &freshIdx,
                         uFalse),
              uTrue);
    EXPECT_EQ(g_notices[0].mIndex, freshIdx);

    size_t lines = 0;
    for (size_t at = 0;
         (at = log.find("lock recovered from a holder that died inside", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_LOG_HAS(log, "CRI");
    EXPECT_LOG_HAS(log, "<SldWhiteHash> lock recovered from a holder that died inside: table(33) "
                        "cluster(3)");
    // The count after the repair but before the fresh insert, hence expect - 1: "60->60" for
    // Insert, "60->59" for Delete, "65->65" for Place.
    EXPECT_LOG_HAS(log, "1 used entries no chain reached made idle, mHoldNum " +
                            std::to_string(held) + "->" + std::to_string(expect - 1));
    EXPECT_LOG_HAS(log, "segment(key 0x006b0001");

    // Repaired once: the next writers lock as usual.
    ULogCapture again;
    ASSERT_TRUE(insert(ip(5001)));
    // The victim is gone, so this delete takes the lock but removes nothing; the count below grows
    // by the one insert only.
    EXPECT_FALSE(erase(victim));
    EXPECT_EQ(again.take(), "");
    EXPECT_EQ(t->mGetHoldEleNum(kVc), expect + 1);
}

// Three operations under two locks give six cases, named like "DeleteUnderSemaphore"; gtest needs
// these names unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, GenShmHash2DeadHolder,
                         ::testing::Combine(::testing::Values(DeadOp::Insert, DeadOp::Delete,
                                                              DeadOp::Place),
                                            ::testing::Values(DeadLock::Mutex, DeadLock::Sem)),
                         [](const ::testing::TestParamInfo<std::tuple<DeadOp, DeadLock>>& i) {
                             const DeadOp op = std::get<0>(i.param);
                             return std::string(op == DeadOp::Insert   ? "Insert"
                                                : op == DeadOp::Delete ? "Delete"
                                                                       : "Place") +
                                    (std::get<1>(i.param) == DeadLock::Mutex ? "UnderMutex"
                                                                             : "UnderSemaphore");
                         });
