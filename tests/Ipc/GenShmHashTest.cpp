// The shared-memory hash family: layout and sizes of its two segment
// instances, the key-method rule, insertion, look-up, update, both deletes,
// clean, both walks, the printers, what it does with regions nobody
// formatted or whose values are out of their bounds, and the repair after a
// writer killed inside the lock.
#include "GenShmHash.h"
#include "IpcShm.h"
#include "TestDieInside.h"
#include "ULogCapture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// An 8-byte record. The helpers store a value and its complement, so the two halves can be told
// apart in a dump.
struct Rec {
    xui32 a;
    xui32 b;
};
// Also brings in RecHashEntry and RecHashEntryList, the entry and the taken/free item that the
// tests below reach into directly.
GEN_SHM_HASH_DECLARE(RecHash, Rec);

// An 8-byte aligned region of n bytes.
struct Region {
    // One spare word is added after rounding up, so the storage is always longer than size; code
    // under test has to go by the size it is given.
    explicit Region(size_t n) : words((n + 7) / 8 + 1, 0), size(n) {}
    template <class H> H* as() { return reinterpret_cast<H*>(words.data()); }
    std::vector<xui64> words;
    size_t size;
};

// A small table: 4-byte keys, 7 buckets, 2 per bucket: 14 entries.
class SmallHash : public ::testing::Test {
  protected:
    void SetUp() override {
        errorData.string[0] = 0;
        // The size is the sum of the parts: 216 for the head, 14 * 8 for the taken/free items, 14
        // * 8 for the key slots, 32 for seven 4-byte bucket heads rounded up to 8, and 14 * 40 for
        // the entries, 1032 in all.
        const xsize_t need = RecHash::mRequiredSize(4, 7, 2);
        ASSERT_GT(need, 0u);
        region.reset(new Region(need));
        h = region->as<RecHash>();
        xsize_t used = 0;
        ASSERT_TRUE(h->mInit(need, &used, 4, genKeyMethodChoiceLightKey, 7, 2));
        ASSERT_EQ(used, need);
    }
    // Returns the stored record, or null when the table refuses the key. The key is the four bytes
    // of k as they lie in memory.
    Rec* insert(xui32 k, xui32 a, xui32* idx = nullptr) {
        Rec r{a, ~a};
        return h->mInsert(&k, 4, &r, nullptr, idx);
    }
    bool find(xui32 k, xui32* a = nullptr) {
        Rec* r = nullptr;
        if (!h->mLookup(&k, 4, &r))
            return false;
        if (a != nullptr)
            *a = r->a;
        return true;
    }
    // Must agree with the method and bucket count given to mInit in SetUp; otherwise the tests
    // that choose colliding keys would choose the wrong ones.
    xui32 bucketOf(xui32 k) { return genKeyFnLight(&k, 4, 7); }
    // n keys that share one bucket.
    std::vector<xui32> sameBucket(size_t n) {
        // Key 1 sets the bucket and is always the first result; the others follow in rising order.
        std::vector<xui32> out;
        for (xui32 k = 1; out.size() < n; ++k)
            if (bucketOf(k) == bucketOf(1))
                out.push_back(k);
        return out;
    }
    std::unique_ptr<Region> region;
    // Points into region's storage and owns nothing.
    RecHash* h = nullptr;
};

TEST(GenShmHashLayout, SegmentInstancesHaveTheirSizes) {
    {
        const xsize_t n = IpcLBlkInfoShmHash::mRequiredSize(2, 65, 4);
        // With 67 buckets of 4 there are 268 entries: 216 + 268 * 8 + 268 * 8 + 272 + 268 * 168 =
        // 49800, where 272 is the 268 bytes of bucket heads rounded up to 8.
        EXPECT_EQ(n, 49800u);
        Region r(n);
        IpcLBlkInfoShmHash* h = r.as<IpcLBlkInfoShmHash>();
        ASSERT_TRUE(h->mInit(n, nullptr, 2, genKeyMethodChoiceUnDetermined, 65, 4));
        // The requested 65 buckets become 67, the next prime, and the entry count follows the
        // raised number: 67 * 4 = 268.
        EXPECT_EQ(h->mNumBuckets, 67u);
        EXPECT_EQ(h->mMaxEleNum, 268u);
        // A 2-byte key still occupies an 8-byte slot.
        EXPECT_EQ(h->mKeyAllignLen, 8u);
        EXPECT_EQ(h->mUsedSize, 49800u);
        EXPECT_EQ(h->mMethodChoice, genKeyMethodChoiceLightKey);
        // These are offsets from the start of the head, each the previous one plus the size of the
        // part before it: 216 + 268 * 8 = 2360, and 2360 + 268 * 8 = 4504.
        EXPECT_EQ(h->mKeyList, 216);
        EXPECT_EQ(h->mKeyStr, 2360);
        EXPECT_EQ(h->mKeyBEntry, 4504);
        EXPECT_EQ(h->mKeyEntry, 4776);
        EXPECT_EQ(h->mFirst, h->mKeyBEntry);
        // -1 means that no entry has been taken yet, so the first search starts at entry 0.
        EXPECT_EQ(h->mLastUsedKey, -1);
        EXPECT_EQ(h->mIterEntry, -1);
        EXPECT_EQ(h->mMutex.mIsValid, uTrue);
        EXPECT_EQ(h->mSem.mIsValid, uFalse);
    }
    {
        const xsize_t n = IpcGBlkInfoShmHash::mRequiredSize(4, 16193, 4);
        // 16193 is prime and stays as it is: 216 + 64772 * 8 + 64772 * 8 + 64776 + 64772 * 104 =
        // 7837632.
        EXPECT_EQ(n, 7837632u);
        Region r(n);
        IpcGBlkInfoShmHash* h = r.as<IpcGBlkInfoShmHash>();
        ASSERT_TRUE(h->mInit(n, nullptr, 4, genKeyMethodChoiceUnDetermined, 16193, 4));
        EXPECT_EQ(h->mNumBuckets, 16193u);
        EXPECT_EQ(h->mMaxEleNum, 64772u);
        EXPECT_EQ(h->mMethodChoice, genKeyMethodChoiceDefBelow16Byte);
        EXPECT_EQ(h->mKeyStr, 518392);
        EXPECT_EQ(h->mKeyBEntry, 1036568);
        EXPECT_EQ(h->mKeyEntry, 1101344);
        // Every bucket empty, every entry free with its own index.
        const xi32* b = reinterpret_cast<const xi32*>(reinterpret_cast<xc8*>(h) + h->mFirst);
        for (xui32 i = 0; i < h->mNumBuckets; ++i)
            ASSERT_EQ(b[i], -1);
        IpcGBlkInfoShmHashEntry* e = nullptr;
        xui32 n2 = 0;
        // Starting from a null pointer, this form of mNext steps through the entry array in index
        // order, whether an entry is taken or not; the walk by key further down hands out taken
        // entries only.
        while (h->mNext(&e)) {
            ASSERT_EQ(e->mIdx, (xi32)n2);
            ASSERT_EQ(e->mCdr, -1);
            ++n2;
        }
        EXPECT_EQ(n2, 64772u);
    }
}

// The cases sit on both sides of the rule's edges: 15 and 16 bytes fall to different methods, and
// a 4-byte key gets the light method with 251 buckets but not with 16193.
TEST(GenShmHashLayout, MethodFollowsKeyLengthAndBuckets) {
    struct Case {
        xui32 keyLen, buckets;
        GenKeyMethodChoice want;
    } cases[] = {
        {2, 67, genKeyMethodChoiceLightKey},       {4, 16193, genKeyMethodChoiceDefBelow16Byte},
        {4, 251, genKeyMethodChoiceLightKey},      {8, 5, genKeyMethodChoiceDefBelow16Byte},
        {15, 5, genKeyMethodChoiceDefBelow16Byte}, {16, 5, genKeyMethodChoiceDefOver16Byte},
        {40, 5, genKeyMethodChoiceDefOver16Byte}};
    for (const Case& c : cases) {
        const xsize_t n = RecHash::mRequiredSize(c.keyLen, c.buckets, 1);
        Region r(n);
        RecHash* h = r.as<RecHash>();
        ASSERT_TRUE(
            h->mInitBase(n, nullptr, c.keyLen, genKeyMethodChoiceUnDetermined, c.buckets, 1));
        EXPECT_EQ(h->mMethodChoice, c.want) << c.keyLen << "/" << c.buckets;
        // Formatted without a lock: writers refuse rather than guess one.
        const std::string k(c.keyLen, 'k');
        Rec rec{1, 2};
        EXPECT_EQ(h->mInsert(k.data(), c.keyLen, &rec), nullptr);
        EXPECT_NE(strstr(errorData.string, "mSem.mLock("), nullptr) << errorData.string;
    }
}

TEST(GenShmHashLayout, RegionTooSmallIsRefused) {
    const xsize_t n = RecHash::mRequiredSize(4, 7, 2);
    Region r(n);
    // One word short is enough to be refused.
    EXPECT_FALSE(r.as<RecHash>()->mInit(n - 8, nullptr, 4, genKeyMethodChoiceLightKey, 7, 2));
    EXPECT_NE(strstr(errorData.string, "<GenShmHash::mInit> initSize("), nullptr);
    // A region too small for the head itself: nothing is written past it.
    std::vector<xui64> tiny(64, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_FALSE(reinterpret_cast<RecHash*>(tiny.data())
                     ->mInit(96, nullptr, 4, genKeyMethodChoiceLightKey, 7, 2));
    EXPECT_NE(strstr(errorData.string, "<GenShmHash::mInit> initSize(96) < mUsedSize("), nullptr)
        << errorData.string;
    // Word 12 is the first one beyond the 96 bytes.
    for (size_t i = 96 / 8; i < tiny.size(); ++i)
        ASSERT_EQ(tiny[i], 0x5A5A5A5A5A5A5A5Aull) << "word " << i;
    // Zero is the failure result, so a caller has to test for it before using the size; a key
    // length of 0 is one such case.
    EXPECT_EQ(RecHash::mRequiredSize(0, 7, 2), 0u);
    EXPECT_EQ(RecHash::mRequiredSize(4, 0x7FFFFFF0, 4), 0u); // entries beyond 32-bit indices
}

TEST_F(SmallHash, EntriesAreTakenRoundRobinAndWrap) {
    // Holds the index that insert reports and later serves as the key variable for the deletes.
    xui32 idx = 99;
    for (xui32 k = 0; k < 14; ++k) {
        ASSERT_NE(insert(100 + k, k, &idx), nullptr) << errorData.string;
        // A search starts behind the entry taken last, so on a fresh table key 100 + k lands in
        // entry k.
        EXPECT_EQ(idx, k);
    }
    EXPECT_EQ(h->mHoldNum, 14u);
    EXPECT_EQ(insert(999, 0), nullptr);
    EXPECT_STREQ(errorData.string, "No emptry room (14)/(14)");
    // The assignment yields idx itself, so its address can be passed as the key. Keys 105 and 102
    // sit in entries 5 and 2.
    ASSERT_TRUE(h->mDelete(&(idx = 105), 4));
    ASSERT_TRUE(h->mDelete(&(idx = 102), 4));
    // After the last entry the search wraps to the start.
    ASSERT_NE(insert(200, 1, &idx), nullptr);
    // Entry 5 was freed first, yet 2 is taken first: the search goes by index from the start, not
    // by the order of freeing.
    EXPECT_EQ(idx, 2u);
    ASSERT_NE(insert(201, 1, &idx), nullptr);
    EXPECT_EQ(idx, 5u);
    for (xui32 k = 0; k < 14; ++k) {
        if (k != 2 && k != 5) {
            EXPECT_TRUE(find(100 + k));
        }
    }
}

TEST_F(SmallHash, DuplicateKeyLeavesTheTableAsItWas) {
    ASSERT_NE(insert(42, 1), nullptr);
    // Insert never replaces a record; changing the value of a key that exists is the job of
    // mUpdate.
    EXPECT_EQ(insert(42, 2), nullptr);
    EXPECT_NE(strstr(errorData.string, "Already data exist key len(4)("), nullptr)
        << errorData.string;
    EXPECT_EQ(h->mHoldNum, 1u);
    xui32 a = 0;
    EXPECT_TRUE(find(42, &a));
    EXPECT_EQ(a, 1u);
}

TEST_F(SmallHash, ChainsKeepEntriesAcrossDeletes) {
    // The three keys are put into one bucket on purpose, so that the deletes have a chain to
    // repair.
    const std::vector<xui32> k = sameBucket(3);
    xui32 idx[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(insert(k[i], 10 + i, &idx[i]), nullptr);
    // New entries go to the front of the chain.
    const xi32* heads = reinterpret_cast<const xi32*>(reinterpret_cast<xc8*>(h) + h->mFirst);
    EXPECT_EQ(heads[bucketOf(k[0])], (xi32)idx[2]);

    // The middle one goes; the other two stay reachable. mDelete keeps the
    // removed entry's link, mDelete_new ends it.
    RecHashEntry* e = nullptr;
    // Yields the start of the entry array, so e can be indexed with the numbers that insert
    // reported.
    h->mGetEntryPtr(&e);
    // The chain runs entry 2, 1, 0. Removing 1 has to join 2 to 0; a mistake there would lose
    // k[0].
    ASSERT_TRUE(h->mDelete(&k[1], 4));
    EXPECT_EQ(e[idx[1]].mCdr, (xi32)idx[0]);
    EXPECT_FALSE(find(k[1]));
    EXPECT_TRUE(find(k[0]));
    EXPECT_TRUE(find(k[2]));
    // This removes the front of the chain, so the bucket head itself has to move on to entry 0.
    ASSERT_TRUE(h->mDelete_new(&k[2], 4));
    EXPECT_EQ(e[idx[2]].mCdr, -1);
    EXPECT_TRUE(find(k[0]));
    EXPECT_FALSE(h->mDelete(&k[2], 4)); // not there any more
    // Deleting the last taken entry resets the round robin.
    ASSERT_TRUE(h->mDelete(&k[0], 4));
    EXPECT_EQ(h->mLastUsedKey, -1);
    xui32 i = 99;
    // Without the reset the round robin would go on behind the last taken entry, at 3.
    ASSERT_NE(insert(7, 1, &i), nullptr);
    EXPECT_EQ(i, 0u);
}

TEST_F(SmallHash, UpdateAndIndexAccess) {
    xui32 idx = 0;
    ASSERT_NE(insert(5, 1, &idx), nullptr);
    Rec nr{77, 88};
    xui32 k = 5, ridx = 99;
    // The record is replaced in its entry: the index reported is the one the insert gave, and the
    // key and chain stay in place.
    ASSERT_TRUE(h->mUpdate(&k, 4, &nr, nullptr, &ridx));
    EXPECT_EQ(ridx, idx);
    xui32 a = 0;
    EXPECT_TRUE(find(5, &a));
    EXPECT_EQ(a, 77u);
    k = 6;
    EXPECT_FALSE(h->mUpdate(&k, 4, &nr));
    // The key is shown as its bytes in memory order, so 6 reads 06000000 on a little-endian
    // machine.
    EXPECT_STREQ(errorData.string, "No Data for key(06000000)");

    EXPECT_EQ(h->mGetGenBasePtrByIdx(idx)->a, 77u);
    // Access by index checks both that the entry is taken and that the index is in range: idx + 1
    // is free, and 14 is one past the last entry.
    EXPECT_EQ(h->mGetGenBasePtrByIdx(idx + 1), nullptr);
    EXPECT_EQ(h->mGetGenBasePtrByIdx(14), nullptr);
    void* key = nullptr;
    xui32 ks = 0;
    ASSERT_TRUE(h->mGetKeyByIdx(idx, &key, &ks));
    EXPECT_EQ(ks, 4u);
    EXPECT_EQ(*static_cast<xui32*>(key), 5u);
    EXPECT_FALSE(h->mGetKeyByIdx(14, &key, &ks));
}

TEST_F(SmallHash, LookupTextOnlyWhenAsked) {
    xui32 k = 9;
    Rec* r = nullptr;
    // A marker text: if it survives the failed look-up, the miss did not touch errorData. This
    // matters to callers that expect misses and want to keep an earlier error.
    strcpy(errorData.string, "before");
    EXPECT_FALSE(h->mLookup(&k, 4, &r, nullptr, nullptr, uFalse));
    EXPECT_STREQ(errorData.string, "before");
    EXPECT_FALSE(h->mLookup(&k, 4, &r, nullptr, nullptr, uTrue));
    EXPECT_STREQ(errorData.string, "No Data for key(09000000)");
}

TEST_F(SmallHash, CleanEmptiesEverything) {
    for (xui32 k = 0; k < 5; ++k)
        ASSERT_NE(insert(k + 1, k), nullptr);
    // Resets the round robin together with the chains, which is why the next insert gets entry 0
    // again instead of 5.
    h->mClean();
    EXPECT_EQ(h->mHoldNum, 0u);
    for (xui32 k = 0; k < 5; ++k)
        EXPECT_FALSE(find(k + 1));
    xui32 idx = 99;
    // Key 3 was in the table before the clean, so this also shows that no trace of it is left to
    // count as a duplicate.
    ASSERT_NE(insert(3, 3, &idx), nullptr);
    EXPECT_EQ(idx, 0u);
    EXPECT_TRUE(find(3));
}

TEST_F(SmallHash, WalkHandsOutEachEntryOnceBucketByBucketNewestFirst) {
    // A null key means a walk over the whole table. On an empty one the first mNext already fails.
    h->mRewind(nullptr, 0);
    Rec* r = nullptr;
    void* key = nullptr;
    xui32 ks = 0;
    EXPECT_FALSE(h->mNext(&key, &ks, &r));

    const std::vector<xui32> chain = sameBucket(3);
    for (xui32 k : chain)
        ASSERT_NE(insert(k, k), nullptr);
    std::set<xui32> others;
    // The insert is part of the condition and runs only for keys outside the chain's bucket, so
    // the table ends up with exactly 3 + 4 = 7 entries.
    for (xui32 k = 1000; others.size() < 4; ++k)
        if (bucketOf(k) != bucketOf(chain[0]) && insert(k, k) != nullptr)
            others.insert(k);

    h->mRewind(nullptr, 0);
    std::vector<xui32> seen, buckets;
    while (h->mNext(&key, &ks, &r)) {
        ASSERT_EQ(ks, 4u);
        const xui32 k = *static_cast<xui32*>(key);
        EXPECT_EQ(r->a, k);
        seen.push_back(k);
        buckets.push_back(bucketOf(k));
        // Stops the test if the walk hands out more than was inserted, so a walk that never ends
        // cannot hang it.
        ASSERT_LE(seen.size(), 7u);
    }
    EXPECT_EQ(seen.size(), 7u);
    // Bucket numbers that never fall show that a bucket is finished before the next one starts.
    EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));
    // Within the shared bucket: newest first.
    std::vector<xui32> inChain;
    for (xui32 k : seen)
        if (bucketOf(k) == bucketOf(chain[0]))
            inChain.push_back(k);
    // An insert links at the front of the chain, so the walk meets the keys in reverse order of
    // insertion.
    EXPECT_EQ(inChain, (std::vector<xui32>{chain[2], chain[1], chain[0]}));

    // On a key: that key's bucket only, whatever the keys in it.
    h->mRewind(&chain[0], 4);
    std::vector<xui32> onKey;
    while (h->mNext(&key, &ks, &r))
        onKey.push_back(*static_cast<xui32*>(key));
    // The four keys in other buckets do not show up, so the walk ends with the bucket instead of
    // moving on.
    EXPECT_EQ(onKey, inChain);
}

TEST_F(SmallHash, IdleEntriesAndFreeing) {
    RecHashEntry* e = nullptr;
    // The call takes the entry, not just looks for it: the second call gets index 1. The entry is
    // on no chain until someone links it.
    ASSERT_TRUE(h->mGetIdleEntry(&e));
    EXPECT_EQ(e->mIdx, 0);
    RecHashEntry* e2 = nullptr;
    ASSERT_TRUE(h->mGetIdleEntry(&e2));
    EXPECT_EQ(e2->mIdx, 1);
    // A planted link, so that the -1 below can only come from mFreeEntry_new.
    e2->mCdr = 5;
    EXPECT_TRUE(h->mFreeEntry_new(e2));
    EXPECT_EQ(e2->mCdr, -1);
    EXPECT_TRUE(h->mFreeEntry(e));
    EXPECT_EQ(h->mGetGenBasePtrByIdx(0), nullptr);
}

TEST_F(SmallHash, KeyLongerThanTheSlotIsRefused) {
    // sizeof counts the terminator, so the key is 12 bytes long against a slot configured for 4.
    const xc8 longKey[12] = "abcdefghijk";
    Rec r{1, 1};
    // The key is refused rather than cut: cut to four bytes, it would be taken for the key
    // \"abcd\".
    EXPECT_EQ(h->mInsert(longKey, sizeof(longKey), &r), nullptr);
    EXPECT_NE(strstr(errorData.string, "key len(12) > mKeyLen(4)"), nullptr) << errorData.string;
    EXPECT_EQ(h->mHoldNum, 0u);
    Rec* out = nullptr;
    EXPECT_FALSE(h->mLookup(longKey, sizeof(longKey), &out));
    EXPECT_FALSE(h->mDelete(longKey, sizeof(longKey)));
    EXPECT_FALSE(h->mUpdate(longKey, sizeof(longKey), &r));
    // A shorter key is a key of its own.
    ASSERT_NE(h->mInsert(longKey, 2, &r), nullptr);
    EXPECT_TRUE(h->mLookup(longKey, 2, &out));
    EXPECT_FALSE(h->mLookup(longKey, 4, &out));
}

TEST(GenShmHashUnformatted, EveryOperationFailsCleanly) {
    const xsize_t n = IpcLBlkInfoShmHash::mRequiredSize(2, 65, 4);
    Region r(n);
    IpcLBlkInfoShmHash* h = r.as<IpcLBlkInfoShmHash>(); // all zero
    // The operations get valid arguments, so a failure can only come from the zeroed head.
    IpcLBlkInfoKey k{1, 2};
    IpcLBlkInfo* rec = nullptr;
    errorData.string[0] = 0;
    EXPECT_FALSE(h->mLookup(&k, 2, &rec));
    EXPECT_NE(strstr(errorData.string, "not formatted"), nullptr) << errorData.string;
    IpcLBlkInfo in;
    memset(static_cast<void*>(&in), 0, sizeof(in));
    EXPECT_EQ(h->mInsert(&k, 2, &in), nullptr);
    EXPECT_FALSE(h->mUpdate(&k, 2, &in));
    EXPECT_FALSE(h->mDelete(&k, 2));
    // mClean and mRewind report nothing here; the scan of the words at the end shows that they
    // left the region alone.
    h->mClean();
    h->mRewind(nullptr, 0);
    void* key = nullptr;
    xui32 ks = 0;
    EXPECT_FALSE(h->mNext(&key, &ks, &rec));
    IpcLBlkInfoShmHashEntry* e = nullptr;
    EXPECT_FALSE(h->mNext(&e));
    EXPECT_EQ(h->mGetGenBasePtrByIdx(0), nullptr);
    IpcLBlkInfoShmHashEntry* idle = nullptr;
    EXPECT_FALSE(h->mGetIdleEntry(&idle));
    for (size_t i = 0; i < r.words.size(); ++i)
        ASSERT_EQ(r.words[i], 0u) << "an operation wrote into the unformatted region";
}

TEST_F(SmallHash, OutOfBoundValuesInTheRegionAreNotFollowed) {
    const std::vector<xui32> k = sameBucket(2);
    // The insertion order gives the chain i1, then i0, which the changes below rely on.
    xui32 i0 = 0, i1 = 0;
    ASSERT_NE(insert(k[0], 1, &i0), nullptr);
    ASSERT_NE(insert(k[1], 2, &i1), nullptr);
    RecHashEntry* e = nullptr;
    h->mGetEntryPtr(&e);
    xi32* heads = reinterpret_cast<xi32*>(reinterpret_cast<xc8*>(h) + h->mFirst);

    // A chain that loops: look-ups of a missing key still end.
    e[i0].mCdr = (xi32)i1;
    xui32 missing = 0;
    // A third key of the same bucket that was never inserted; only a miss forces the look-up
    // through the whole chain.
    for (xui32 c = 5000;; ++c)
        if (bucketOf(c) == bucketOf(k[0])) {
            missing = c;
            break;
        }
    EXPECT_FALSE(find(missing));
    // A link or a bucket head beyond the entries ends the chain.
    e[i1].mCdr = 1000000;
    EXPECT_FALSE(find(k[0]));
    EXPECT_TRUE(find(k[1]));
    heads[bucketOf(k[0])] = -7;
    EXPECT_FALSE(find(k[1]));
    // A head whose figures do not describe its region is refused.
    h->mHoldNum = 15;
    EXPECT_FALSE(find(k[1]));
    EXPECT_NE(strstr(errorData.string, "inconsistent head"), nullptr);
    // Each figure is put back before the next is damaged, so that one fault at a time is tested.
    h->mHoldNum = 2;
    // Followed blindly, this count could send a key to a bucket far beyond the seven that exist.
    h->mNumBuckets = 1000;
    EXPECT_EQ(insert(9, 9), nullptr);
    h->mNumBuckets = 7;
    // Shifts the start of the entries by one word, which no longer fits the sizes of the parts
    // before it.
    h->mKeyEntry += 8;
    h->mRewind(nullptr, 0);
    Rec* r = nullptr;
    void* key = nullptr;
    xui32 ks = 0;
    EXPECT_FALSE(h->mNext(&key, &ks, &r));
}

TEST(GenShmHashBound, HeadClaimingMoreThanItsRegionIsRefused) {
    const xsize_t n = RecHash::mRequiredSize(4, 7, 2);
    Region r(n);
    RecHash* h = r.as<RecHash>();
    ASSERT_TRUE(h->mInit(n, nullptr, 4, genKeyMethodChoiceLightKey, 7, 2));
    // The limit belongs to the class, not to this table. Eight bytes below the real size, it makes
    // a sound head claim more than its region.
    RecHash::mSetRegionLimit(n - 8);
    xui32 k = 1;
    Rec* out = nullptr;
    EXPECT_FALSE(h->mLookup(&k, 4, &out));
    RecHash::mSetRegionLimit(n);
    errorData.string[0] = 0;
    EXPECT_FALSE(h->mLookup(&k, 4, &out)); // a plain miss
    EXPECT_EQ(strstr(errorData.string, "inconsistent"), nullptr);
    // Takes the limit away again; left in place, it would also apply to the larger RecHash tables
    // of the tests that follow.
    RecHash::mSetRegionLimit(0);
}

TEST_F(SmallHash, PrintersWriteBoundedLines) {
    char buf[4096];
    // Level 1 indents the title by five spaces and the members by ten.
    const xui32 n = h->mPrint(buf, sizeof(buf), 1);
    ASSERT_GT(n, 0u);
    // The result counts the characters without the terminator.
    EXPECT_EQ(strlen(buf), n);
    const std::string s = buf;
    EXPECT_EQ(s.rfind("     <RecHash> Size[216]\n          mMaxEleNum = 0xE(14)\n", 0), 0u) << s;
    EXPECT_NE(s.find("          mLastUsedKey = 0xFFFFFFFF(-1)\n"), std::string::npos);
    EXPECT_NE(s.find("          mUsedSize = 0x"), std::string::npos);
    EXPECT_NE(s.find("          mIsOnKey = uFalse\n          mPosOfBucket"), std::string::npos);
    EXPECT_EQ(s.find("mKeyAllignLen"), std::string::npos);
    EXPECT_NE(s.find("mPosOfEntry = 0x0(0)\n"), std::string::npos);

    errorData.string[0] = 0;
    memset(buf, 'Z', sizeof(buf));
    // The title takes 20 characters and mMaxEleNum 26, 46 so far; the 23 of the mHoldNum line
    // would make 69, so the print stops there and returns 0.
    EXPECT_EQ(h->mPrint(buf, 60, 0), 0u);
    EXPECT_STREQ(errorData.string, "<mPrint> Exceed buffLen(60) at mHoldNum");
    for (size_t i = 60; i < sizeof(buf); ++i)
        ASSERT_EQ(buf[i], 'Z');
    EXPECT_EQ(h->mPrint(nullptr, 10, 0), 0u);
    EXPECT_STREQ(errorData.string, "<RecHash::mPrint> buff is NULL");

    ASSERT_NE(insert(3, 0x11223344), nullptr);
    RecHashEntry* e = nullptr;
    h->mGetEntryPtr(&e);
    const xui32 m = e->mPrint(buf, sizeof(buf), 0);
    ASSERT_GT(m, 0u);
    const std::string es = buf;
    EXPECT_EQ(es.rfind("<RecHashEntry> Size[40]\n     mIsUsed = uTrue\n     mKey = ", 0), 0u) << es;
    // The dump follows memory order: 0x11223344 is stored as 44 33 22 11, and its complement
    // 0xEEDDCCBB as bb cc dd ee.
    EXPECT_NE(es.find("     (Rec)mObj Hex Dump Size =    8\n44332211 bbccddee\n"),
              std::string::npos)
        << es;
    EXPECT_NE(es.find("     mCdr = 0xFFFFFFFF(-1)\n"), std::string::npos);
    RecHashEntryList* item =
        reinterpret_cast<RecHashEntryList*>(reinterpret_cast<xc8*>(h) + h->mKeyList);
    // The insert above took entry 0 of an empty table, so item 0 must read as taken.
    ASSERT_GT(item->mPrint(buf, sizeof(buf), 0), 0u);
    EXPECT_STREQ(buf, "<RecHashEntryList> Size[8]\n     mIdx = 0x0(0)\n     mIsUsed = uTrue\n");
}

} // namespace

// ---- a writer killed inside the lock ----

namespace {

// The operation the child is killed in: an insert dies with an entry taken but not linked, a
// delete with one unlinked but not freed.
enum class DeadOp { Insert, Delete };
// The lock the child dies holding: the mutex inside the table's head, or a System V semaphore set
// outside the segment.
enum class DeadLock { Mutex, Sem };

// A table in a System V segment, filled with keys 1 to kFill; a child dies
// inside one insert or delete at a chosen store, then this process writes.
class GenShmHashDeadHolder : public ::testing::TestWithParam<std::tuple<DeadOp, DeadLock>> {
  protected:
    static constexpr key_t kShmKey = 0x6A0001;
    static constexpr key_t kSemKey = 0x6A0002;
    static constexpr xui32 kFill = 40;
    // Large enough to spread the table over many pages: the bucket heads take 4124 bytes and the
    // 2062 entries 82480. The test needs this to find a store whose page nothing else touches
    // earlier.
    static constexpr xui32 kBuckets = 1031;

    void SetUp() override {
        const xsize_t need = RecHash::mRequiredSize(4, kBuckets, 2);
        mShmId = uShmOpen(kShmKey, need, &mSeg);
        ASSERT_GE(mShmId, 0);
        h = static_cast<RecHash*>(mSeg);
        if (std::get<1>(GetParam()) == DeadLock::Sem) {
            // IPC_EXCL makes a set left over from another run fail the test instead of being
            // reused with unknown values.
            mSetId = semget(kSemKey, 3, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_GE(mSetId, 0);
            unsigned short init[3] = {1, 10, 0};
            // The values are set before mInit sees the key, since a new set's values are not
            // portably defined until then.
            ASSERT_EQ(semctl(mSetId, 0, SETALL, init), 0);
            key_t k = kSemKey;
            // Passing a semaphore key chooses the semaphore as the table's lock; the overload
            // without it, used below, chooses the mutex.
            ASSERT_TRUE(h->mInit(&k, need, nullptr, 4, genKeyMethodChoiceLightKey, kBuckets, 2))
                << errorData.string;
        } else {
            ASSERT_TRUE(h->mInit(need, nullptr, 4, genKeyMethodChoiceLightKey, kBuckets, 2));
        }
        // On a fresh table key k lands in entry k - 1, which the delete case relies on to find its
        // victim's entry.
        for (xui32 k = 1; k <= kFill; ++k)
            ASSERT_NE(insert(k), nullptr) << errorData.string;
    }
    // System V objects outlive the process, so they have to be removed here; a semaphore set left
    // behind would make the next semget fail. The set exists only in the semaphore cases.
    void TearDown() override {
        if (mSetId >= 0)
            semctl(mSetId, 0, IPC_RMID);
        uShmClose(mSeg);
        uShmDelete(mShmId);
    }
    Rec* insert(xui32 k) {
        Rec r{k, ~k};
        return h->mInsert(&k, 4, &r);
    }
    bool find(xui32 k) {
        Rec* r = nullptr;
        return h->mLookup(&k, 4, &r) == uTrue;
    }
    xc8* base() { return reinterpret_cast<xc8*>(h); }
    // The address of the bucket head itself, computed the way the table does it, so that a test
    // can make the child die on writing to it.
    xi32* bucket(xui32 k) {
        return reinterpret_cast<xi32*>(base() + h->mFirst) + genKeyFnLight(&k, 4, h->mNumBuckets);
    }
    RecHashEntry* entry(xui32 i) {
        return reinterpret_cast<RecHashEntry*>(base() + h->mKeyEntry) + i;
    }
    RecHashEntryList* item(xui32 i) {
        return reinterpret_cast<RecHashEntryList*>(base() + h->mKeyList) + i;
    }
    xc8* slot(xui32 i) { return base() + h->mKeyStr + (xsize_t)i * h->mKeyAllignLen; }
    // Entries the chains reach; each must be taken, and every taken one
    // reached.
    xui32 reachable() {
        // Remembering the visited entries also ends the walk on a chain that loops, and counts an
        // entry found on two chains once.
        std::set<xui32> seen;
        for (xui32 b = 0; b < h->mNumBuckets; ++b)
            for (xi32 i = reinterpret_cast<xi32*>(base() + h->mFirst)[b];
                 i >= 0 && seen.insert((xui32)i).second; i = entry((xui32)i)->mCdr)
                EXPECT_TRUE(item((xui32)i)->mIsUsed) << "free entry " << i << " on a chain";
        // The other direction: an entry marked taken that no chain reaches would be lost for good.
        for (xui32 i = 0; i < h->mMaxEleNum; ++i)
            EXPECT_TRUE(!item(i)->mIsUsed || seen.count(i))
                << "taken entry " << i << " on no chain";
        return (xui32)seen.size();
    }

    void* mSeg = nullptr;
    xi32 mShmId = -1;
    int mSetId = -1;
    RecHash* h = nullptr;
};

} // namespace

// The next writer finds the holder dead, makes the lock usable, frees the
// entry the dead writer took or unlinked, counts what the chains reach and
// says so in one CRIT line naming the table and the segment.
TEST_P(GenShmHashDeadHolder, NextWriterRepairsTheTable) {
    const DeadOp op = std::get<0>(GetParam());
    xui32 victim = 0; // the key of the half-done change
    xui32 idx = 0;    // its entry
    if (op == DeadOp::Insert) {
        // Dies at the store that links the filled entry into its bucket.
        idx = (xui32)h->mLastUsedKey + 1;
        // An insert writes to the head, the entry, its item and its key slot before the link. If
        // the bucket shared a page with one of these, the child would die too early, so keys are
        // tried until one has a bucket apart.
        for (victim = 1000;; ++victim) {
            const void* b = bucket(victim);
            if (!testdie::sharesPage(base(), RecHash::kHeadSize, b) &&
                !testdie::sharesPage(entry(idx), sizeof(RecHashEntry), b) &&
                !testdie::sharesPage(item(idx), sizeof(RecHashEntryList), b) &&
                !testdie::sharesPage(slot(idx), h->mKeyAllignLen, b))
                break;
        }
        // An empty text means that the child died at the intended store.
        ASSERT_EQ(testdie::dieWritingTo(bucket(victim), [&] { insert(victim); }), "");
        EXPECT_TRUE(item(idx)->mIsUsed) << "the entry was taken";
        EXPECT_FALSE(find(victim)) << "and never linked";
        // The count had not been raised yet, so it does not include the half-inserted entry.
        EXPECT_EQ(h->mHoldNum, kFill);
    } else {
        // Dies at the first store into the entry, after the unlink.
        for (victim = kFill; victim > 0; --victim) {
            idx = victim - 1;
            // The victim must be first in its chain, so that the unlink writes to the bucket head
            // and not to another entry, which could share the victim's page.
            if (*bucket(victim) == (xi32)idx &&
                !testdie::sharesPage(base(), RecHash::kHeadSize, entry(idx)) &&
                !testdie::sharesPage(bucket(victim), 4, entry(idx)))
                break;
        }
        // Zero means that the search found no suitable key.
        ASSERT_GT(victim, 0u);
        ASSERT_EQ(testdie::dieWritingTo(entry(idx), [&] { h->mDelete(&victim, 4); }), "");
        EXPECT_FALSE(find(victim)) << "the entry was unlinked";
        EXPECT_TRUE(item(idx)->mIsUsed) << "and never freed";
        // The count still includes the unlinked entry, so here it is one too high until the
        // repair.
        EXPECT_EQ(h->mHoldNum, kFill);
    }

    ULogCapture cap;
    // This insert is the next writer: it meets the dead holder's lock, repairs the table and then
    // adds its own key.
    ASSERT_NE(insert(5000), nullptr) << errorData.string;
    const std::string log = cap.take();
    // After a dead insert, 40 keys remain and 5000 makes 41; after a dead delete, 39 remain and
    // 5000 makes 40.
    const xui32 expect = op == DeadOp::Insert ? kFill + 1 : kFill;
    EXPECT_EQ(reachable(), expect);
    EXPECT_EQ(h->mHoldNum, expect);
    EXPECT_FALSE(find(victim));
    EXPECT_TRUE(find(5000));
    for (xui32 k = 1; k <= kFill; ++k)
        EXPECT_EQ(find(k), !(op == DeadOp::Delete && k == victim)) << k;

    size_t lines = 0;
    for (size_t at = 0;
         (at = log.find("lock recovered from a holder that died inside", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_LOG_HAS(log, "CRI");
    EXPECT_LOG_HAS(log, "<RecHash> lock recovered from a holder that died inside");
    // The repair logs its count before the new key is added, hence expect - 1: the text reads
    // 40->40 after a dead insert and 40->39 after a dead delete.
    EXPECT_LOG_HAS(log, "1 taken entries no chain reached made free, 0 free entries unlinked, "
                        "mHoldNum " +
                            std::to_string(kFill) + "->" + std::to_string(expect - 1));
    EXPECT_LOG_HAS(log, "segment(key 0x006a0001");

    // Repaired once: the next writers lock as usual.
    ULogCapture again;
    ASSERT_NE(insert(5001), nullptr);
    // The victim is in the table in neither case, so the delete fails, but as a writer it still
    // goes through the lock.
    ASSERT_TRUE(h->mDelete(&victim, 4) == uFalse);
    EXPECT_EQ(again.take(), "");
    EXPECT_EQ(h->mHoldNum, expect + 1);
}

// Runs the test four times, each operation under each lock, with names such as InsertUnderMutex.
INSTANTIATE_TEST_SUITE_P(Cases, GenShmHashDeadHolder,
                         ::testing::Combine(::testing::Values(DeadOp::Insert, DeadOp::Delete),
                                            ::testing::Values(DeadLock::Mutex, DeadLock::Sem)),
                         [](const ::testing::TestParamInfo<std::tuple<DeadOp, DeadLock>>& i) {
                             return std::string(std::get<0>(i.param) == DeadOp::Insert ? "Insert"
                                                                                       : "Delete") +
                                    (std::get<1>(i.param) == DeadLock::Mutex ? "UnderMutex"
                                                                             : "UnderSemaphore");
                         });
