// Layout, sizing, creation and attachment of the two-level shared hash:
// the byte positions other processes rely on.
#include "GenShmHash2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A failure's text stays in errorData until something replaces it, so a test that compares it
// calls errClear() first; otherwise the text could be left over from an earlier call.
std::string err() {
    return errorData.string;
}
void errClear() {
    errorData.string[0] = 0;
}

// 8-aligned zeroed memory standing in for a segment.
struct Seg {
    // Rounds the byte count up to whole words and adds one spare: 100 bytes give 107 / 8 + 1 = 14
    // words. The zeros matter as much as the alignment, because a table nobody has initialised
    // must read as not complete, and ids that mInitBase does not set are expected to stay 0.
    explicit Seg(size_t n) : words((n + 7) / 8 + 1, 0) {}
    xc8* p() { return reinterpret_cast<xc8*>(words.data()); }
    // Owns the bytes, so tables and views built on p() may be used only while the Seg lives.
    std::vector<xui64> words;
};

// Reads item k of an offset array that lies arrayOff bytes into the region. The items are
// distances from mShmStart, not pointers, so they hold at whatever address a process has the
// region. The bucket array and the entry array both have this form.
template <class V> xptrdiff_t arrayElem(V* v, xptrdiff_t arrayOff, xui32 k) {
    return reinterpret_cast<xptrdiff_t*>(v->mShmStart + arrayOff)[k];
}

} // namespace

// Goes through a region asked for with 26 buckets of 4 entries. 26 becomes the prime 29, which
// gives 29 * 4 = 116 entries. The head takes 184 bytes, the bucket offsets end at 416, the 8-byte
// buckets at 648, the entry offsets at 1576, and the entries at 21064. If any of these numbers
// moves, a process built with the old ones reads the wrong bytes.
TEST(GenShmHash2Layout, TransportRegionIsByteExact) {
    const xsize_t regSize = SldTrspHash_2_::mGetRequiredSize(52, 26, 4);
    const xsize_t tblSize = SldTrspHash::mGetRequiredSize(1, 52, 26, 4);
    EXPECT_EQ(regSize, 21064u);
    EXPECT_EQ(tblSize, 21328u);
    // Each bucket costs 16 bytes, 8 for its offset and 8 for itself. Each entry costs an 8-byte
    // offset plus 168 bytes: 112 up to the key and 52 key bytes rounded up to 56. The table adds
    // its own 264-byte head, and 264 + 21064 = 21328.
    EXPECT_EQ(regSize, 184u + 16 * 29 + 8 * 116 + 116 * 168);

    Seg seg(tblSize);
    SldTrspHash tbl(seg.p(), 0);
    xui32 vc = 7;
    xsize_t used = 0;
    ASSERT_EQ(tbl.mInit(tblSize, 52, genKeyMethodChoiceUnDetermined, 26, 4, nullptr, &used, nullptr,
                        -1, 1, &vc, nullptr, uTrue),
              uTrue)
        << err();
    EXPECT_EQ(used, tblSize);

    GenTableInfo* th = tbl.mHead;
    // Table id -1 was passed in; it is stored unsigned, as all ones.
    EXPECT_EQ(th->mTblId, 0xFFFFFFFFu);
    EXPECT_EQ(th->mVClusterCnt, 1u);
    EXPECT_EQ(th->mVClusterInfo[0].mVClusterId, 7u);
    EXPECT_EQ(th->mVClusterInfo[0].mSize, 21064u);
    EXPECT_EQ(th->mVClusterInfo[0].mOffset, 264);
    EXPECT_EQ(th->mVClusterInfo[1].mVClusterId, 0u);
    EXPECT_EQ(th->mIsComplete, uTrue);
    EXPECT_EQ(th->mShmType, genShmType_Hash);

    SldTrspHash_2_* v = tbl.mShmVC[0];
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->mShmStart, seg.p() + 264);
    GenShmHash2Head* h = v->mHead;
    EXPECT_EQ(h->mMaxBucketNum, 29u);
    EXPECT_EQ(h->mMaxEleNum, 116u);
    EXPECT_EQ(h->mMaxEntPerBucket, 4u);
    EXPECT_EQ(h->mKeyLen, 52u);
    // The caller left the key function open. The head records the one that was settled on for
    // 52-byte keys, not the open choice.
    EXPECT_EQ(h->mMethodChoice, genKeyMethodChoiceDefOver16Byte);
    EXPECT_EQ(h->mBucketOffset, 184);
    EXPECT_EQ(h->mEntryOffset, 648);
    EXPECT_EQ(h->mEntrySize, 168u);
    EXPECT_EQ(h->mObjSize, 80u);
    EXPECT_EQ(h->mHoldNum, 0u);
    EXPECT_EQ(h->mLastUsedKey, 0xFFFFFFFFu);
    EXPECT_EQ(h->mNeedRebuild, uFalse);
    EXPECT_EQ(h->mTblId, 0xFFFFFFFFu);
    EXPECT_EQ(h->mClustId, 7u);
    EXPECT_EQ(h->mMutex.mIsValid, uTrue);
    EXPECT_EQ(h->mSem.mIsValid, uFalse);

    // The bookkeeping of the area starts at byte 56 of the region. Its current offset has reached
    // 21064, the region's end, so the free size is 0; space left unused behind the last entry
    // would show here.
    EXPECT_EQ(h->mShmMat.mBuffAddr, (xui64)(uintptr_t)(seg.p() + 264));
    EXPECT_EQ(h->mShmMat.mBuffSize, 21064u);
    EXPECT_EQ(h->mShmMat.mOffset, 56);
    EXPECT_EQ(h->mShmMat.mTotSize, 21064u - 56);
    EXPECT_EQ(h->mShmMat.mFreeSize, 0u);
    EXPECT_EQ(h->mShmMat.mCurOffset, 21064);
    EXPECT_EQ(h->mShmMat.mIsFirstNextPtr, uFalse);

    // Neighbouring items differ by the size of one item: buckets by 8, entries by 1744 - 1576 =
    // 168.
    EXPECT_EQ(arrayElem(v, 184, 0), 416);
    EXPECT_EQ(arrayElem(v, 184, 28), 416 + 8 * 28);
    // All ones in a bucket means an empty chain. The links between entries are signed, and the
    // same end mark reads as -1 there.
    for (xui32 b = 0; b < 29; ++b)
        EXPECT_EQ(reinterpret_cast<GenShmHashBucket*>(v->mShmStart + 416)[b].mNextID, 0xFFFFFFFFu);
    EXPECT_EQ(arrayElem(v, 648, 0), 1576);
    EXPECT_EQ(arrayElem(v, 648, 1), 1744);
    auto* e0 = reinterpret_cast<SldTrspHash_2_Entry*>(v->mShmStart + 1576);
    EXPECT_EQ(e0->mKeyOffset, 112);
    EXPECT_EQ(e0->mGetKeyPtr(), v->mShmStart + 1688);
    EXPECT_EQ(v->mGetEntry(0), e0);
    // The last entry starts at 1576 + 115 * 168 = 20896 and ends at 21064, exactly the size of the
    // region.
    EXPECT_EQ(v->mGetEntry(115),
              reinterpret_cast<SldTrspHash_2_Entry*>(v->mShmStart + 1576 + 115 * 168));
    // Initialisation gives each entry its index once and leaves it idle and unlinked, with no key
    // length.
    for (xui32 i = 0; i < 116; ++i) {
        auto* e = v->mGetEntry(i);
        EXPECT_EQ(e->mID, (xi32)i);
        EXPECT_EQ(e->mIsUsed, uFalse);
        EXPECT_EQ(e->mNextID, -1);
        EXPECT_EQ(e->mKeySize, 0u);
        EXPECT_EQ(e->mUserIdx, 0u);
    }
    EXPECT_EQ(tbl.mGetMaxEleNum(), 116u);
}

// Table sizes of the data-house segment with the default capacities.
TEST(GenShmHash2Layout, SixTableSizes) {
    struct Case {
        const char* name;
        xsize_t got;
        xsize_t want;
    } cases[] = {
        {"SldTrspHash", SldTrspHash::mGetRequiredSize(1, 52, 26, 4), 21328},
        {"SldTcmHash", SldTcmHash::mGetRequiredSize(1, 52, 257, 4), 243056},
        {"SldUidHash", SldUidHash::mGetRequiredSize(1, 128, 1250000 / 4 + 1, 4), 215006640},
        {"SldUidWcHash", SldUidWcHash::mGetRequiredSize(1, 128, 125000 / 4 + 1, 4), 37504048},
        {"SldWhiteHash", SldWhiteHash::mGetRequiredSize(1, 46, 257, 4), 95024},
        {"SldBcmCallHash", SldBcmCallHash::mGetRequiredSize(1, 194, 720, 4), 1291600},
    };
    // The sum starts at 672 and the six tables add 254161696, so a change in the size of one table
    // also moves the total checked below.
    xsize_t data = 672;
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
        data += c.got;
    }
    EXPECT_EQ(data, 254162368u);
    // The white list: P 257, E 1028, key area 48, entry 32.
    EXPECT_EQ(SldWhiteHash_2_::mGetRequiredSize(46, 257, 4),
              184u + 16 * 257 + 8 * 1028 + 1028 * 80);
    // The 264-byte table head is paid once, whatever the number of clusters, and each cluster adds
    // a whole region: three come to 264 + 63192 = 63456.
    EXPECT_EQ(SldTrspHash::mGetRequiredSize(0, 52, 26, 4), 264u);
    EXPECT_EQ(SldTrspHash::mGetRequiredSize(3, 52, 26, 4), 264u + 3 * 21064);
}

// Bucket count and key function as the region records them.
TEST(GenShmHash2Layout, BucketCountAndKeyFunction) {
    // The rows cover two rules. The bucket count is the smallest prime not below the number asked
    // for, and at least 2: 200 gives 211 and 256 gives 257. An open key function is settled by key
    // length, with 16 bytes on the long side, and 4-byte keys take the light function at 251
    // buckets but not at 257. A function the caller names is kept whatever the key length.
    struct Case {
        xui32 keyLen, numBucket;
        GenKeyMethodChoice asked;
        xui32 wantP;
        GenKeyMethodChoice want;
    } cases[] = {
        {46, 257, genKeyMethodChoiceUnDetermined, 257, genKeyMethodChoiceDefOver16Byte},
        {46, 258, genKeyMethodChoiceUnDetermined, 263, genKeyMethodChoiceDefOver16Byte},
        {46, 0, genKeyMethodChoiceUnDetermined, 2, genKeyMethodChoiceDefOver16Byte},
        {46, 1, genKeyMethodChoiceUnDetermined, 2, genKeyMethodChoiceDefOver16Byte},
        {46, 256, genKeyMethodChoiceUnDetermined, 257, genKeyMethodChoiceDefOver16Byte},
        {46, 200, genKeyMethodChoiceUnDetermined, 211, genKeyMethodChoiceDefOver16Byte},
        {46, 300, genKeyMethodChoiceUnDetermined, 307, genKeyMethodChoiceDefOver16Byte},
        {16, 26, genKeyMethodChoiceUnDetermined, 29, genKeyMethodChoiceDefOver16Byte},
        {15, 26, genKeyMethodChoiceUnDetermined, 29, genKeyMethodChoiceDefBelow16Byte},
        {5, 26, genKeyMethodChoiceUnDetermined, 29, genKeyMethodChoiceDefBelow16Byte},
        {4, 251, genKeyMethodChoiceUnDetermined, 251, genKeyMethodChoiceLightKey},
        {4, 200, genKeyMethodChoiceUnDetermined, 211, genKeyMethodChoiceLightKey},
        {4, 257, genKeyMethodChoiceUnDetermined, 257, genKeyMethodChoiceDefBelow16Byte},
        {4, 256, genKeyMethodChoiceUnDetermined, 257, genKeyMethodChoiceDefBelow16Byte},
        {128, 26, genKeyMethodChoiceLightKey, 29, genKeyMethodChoiceLightKey},
        {2, 26, genKeyMethodChoiceDefOver16Byte, 29, genKeyMethodChoiceDefOver16Byte},
        {128, 26, genKeyMethodChoiceDefBelow16Byte, 29, genKeyMethodChoiceDefBelow16Byte},
    };
    for (const Case& c : cases) {
        // With one entry per bucket the entry count equals the bucket count, so both must show the
        // same prime.
        const xsize_t size = SldWhiteHash_2_::mGetRequiredSize(c.keyLen, c.numBucket, 1);
        Seg seg(size);
        SldWhiteHash_2_ v(seg.p(), 0);
        xsize_t used = 0;
        ASSERT_EQ(v.mInitBase(size, &used, c.keyLen, c.asked, c.numBucket, 1), uTrue) << err();
        EXPECT_EQ(used, size);
        EXPECT_EQ(v.mHead->mMaxBucketNum, c.wantP) << c.keyLen << "/" << c.numBucket;
        EXPECT_EQ(v.mHead->mMaxEleNum, c.wantP);
        EXPECT_EQ(v.mHead->mMethodChoice, c.want) << c.keyLen << "/" << c.numBucket;
        // mInitBase leaves ids and the view's binding alone.
        EXPECT_EQ(v.mHead->mTblId, 0u);
        EXPECT_EQ(v.mHead->mClustId, 0u);
        EXPECT_EQ(v.mIsValid, uTrue);
    }
}

// A view accepts only the exact size its numbers call for, so even 8 spare bytes are refused. The
// refused view stays not valid but can be initialised again. Success writes both ids twice: into
// the region's head and into the record the view sends with its notices.
TEST(GenShmHash2Layout, ViewInitBindsAndChecksSize) {
    const xsize_t size = SldUidHash_2_::mGetRequiredSize(128, 10, 4);
    Seg seg(size);
    SldUidHash_2_ v(seg.p(), 0);
    int arg = 0;
    xsize_t used = 0;
    errClear();
    EXPECT_EQ(v.mInit(size + 8, &arg, &used, 128, genKeyMethodChoiceUnDetermined, 10, 4, nullptr, 5,
                      9, nullptr, uTrue),
              uFalse);
    EXPECT_EQ(err(), "The inputed size is different from the calculated size(" +
                         std::to_string(size + 8) + " != " + std::to_string(size) +
                         ")keyLen(128) numBucket(10) maxEperB(4)");
    EXPECT_EQ(v.mIsValid, uFalse);
    ASSERT_EQ(v.mInit(size, &arg, &used, 128, genKeyMethodChoiceUnDetermined, 10, 4, nullptr, 5, 9,
                      nullptr, uTrue),
              uTrue);
    EXPECT_EQ(used, size);
    EXPECT_EQ(v.mHead->mTblId, 5u);
    EXPECT_EQ(v.mHead->mClustId, 9u);
    EXPECT_EQ(v.mShmChgInfo.mTblId, 5u);
    EXPECT_EQ(v.mShmChgInfo.mClustId, 9u);
    EXPECT_EQ(v.mUserArg, &arg);
    EXPECT_EQ(v.mIsValid, uTrue);
}

// A table head has room for ten clusters. mInit lays the regions out in turn and meets the limit
// at index 10, so ten usable regions remain behind a failed call. The completion flag stays off,
// and that flag is what tells others not to attach.
TEST(GenShmHash2Layout, ElevenClustersAreRefused) {
    xui32 ids[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const xsize_t size = SldWhiteHash::mGetRequiredSize(11, 46, 3, 1);
    Seg seg(size);
    SldWhiteHash tbl(seg.p(), 0);
    errClear();
    EXPECT_EQ(tbl.mInit(size, 46, genKeyMethodChoiceUnDetermined, 3, 1, nullptr, nullptr, nullptr,
                        -1, 11, ids, nullptr, uTrue),
              uFalse);
    EXPECT_EQ(err(),
              "<GenTableInfo::mSetVClusterInfo> idx(10) is exceed(MAX_VCLUSTER_PER_TBL(10)).");
    EXPECT_EQ(tbl.mHead->mVClusterCnt, 10u);
    EXPECT_EQ(tbl.mHead->mIsComplete, uFalse);
    // The ten regions are laid out back to back.
    const xsize_t reg = SldWhiteHash_2_::mGetRequiredSize(46, 3, 1);
    for (xui32 i = 0; i < 10; ++i) {
        EXPECT_EQ(tbl.mHead->mVClusterInfo[i].mOffset, (xptrdiff_t)(264 + i * reg));
        ASSERT_NE(tbl.mShmVC[i], nullptr);
        EXPECT_EQ(tbl.mShmVC[i]->mHead->mClustId, i + 1);
    }
}

TEST(GenShmHash2Layout, InitSizeMustMatch) {
    xui32 vc = 1;
    const xsize_t size = SldTrspHash::mGetRequiredSize(1, 52, 26, 4);
    Seg seg(size + 8);
    SldTrspHash tbl(seg.p(), 0);
    errClear();
    // One byte too many is enough to fail: the layout ends at 264 + 21064 = 21328 while initSize
    // says 21329. The head has been written by then but is not marked complete, which is what
    // mChkInitCompleted goes by; its argument -1 accepts any table id.
    EXPECT_EQ(tbl.mInit(size + 1, 52, genKeyMethodChoiceUnDetermined, 26, 4, nullptr, nullptr,
                        nullptr, -1, 1, &vc, nullptr, uTrue),
              uFalse);
    EXPECT_EQ(err(), "<mInit>mInit fail. initSize(21329) != vcOffset(21328) \n");
    EXPECT_EQ(tbl.mHead->mIsComplete, uFalse);
    EXPECT_EQ(tbl.mChkInitCompleted(-1), uFalse);
    EXPECT_EQ(err(), "<mChkInitCompleted> mInit is NOT Completed");

    // A table without clusters is its head alone.
    SldTrspHash empty(seg.p(), 0);
    EXPECT_EQ(empty.mInit(272, 52, genKeyMethodChoiceUnDetermined, 26, 4, nullptr, nullptr, nullptr,
                          -1, 0, nullptr, nullptr, uTrue),
              uFalse);
    EXPECT_EQ(empty.mInit(264, 52, genKeyMethodChoiceUnDetermined, 26, 4, nullptr, nullptr, nullptr,
                          -1, 0, nullptr, nullptr, uTrue),
              uTrue);
    EXPECT_EQ(empty.mHead->mIsComplete, uTrue);
}

// An initSize below what the table needs: no byte past initSize is written,
// the regions that fit are laid out, and the table stays incomplete.
TEST(GenShmHash2Layout, InitSizeTooSmallWritesNothingPastIt) {
    xui32 vcs[2] = {1, 2};
    const xsize_t reg = SldTrspHash_2_::mGetRequiredSize(52, 26, 4);
    const xsize_t need = SldTrspHash::mGetRequiredSize(2, 52, 26, 4);
    // The full need is 264 + 2 * 21064 = 42392 bytes. With 42384 the first region ends at 21328
    // and fits, while the second is 8 bytes short. With 10796 no region fits, and with 100 not
    // even the head does. The error names the full need each time, so sizes are still added up
    // after writing has stopped.
    struct Case {
        xsize_t initSize;
        xui32 regionsLaidOut;
    } cases[] = {{need - 8, 1}, {264 + reg / 2, 0}, {100, 0}};
    for (const Case& c : cases) {
        // The filler is a letter, not zero, so that a stray write of zeros shows too. The 64 extra
        // bytes catch an overrun past the full need.
        std::vector<xc8> mem(need + 64, 'q');
        SldTrspHash tbl(mem.data(), 0);
        errClear();
        EXPECT_EQ(tbl.mInit(c.initSize, 52, genKeyMethodChoiceUnDetermined, 26, 4, nullptr, nullptr,
                            nullptr, -1, 2, vcs, nullptr, uTrue),
                  uFalse);
        EXPECT_EQ(err(), "<mInit>mInit fail. initSize(" + std::to_string(c.initSize) +
                             ") != vcOffset(" + std::to_string(need) + ") \n");
        for (xsize_t at = c.initSize; at < mem.size(); ++at)
            ASSERT_EQ(mem[at], 'q') << c.initSize << " written at " << at;
        // Below 264 bytes the head itself still holds the filler, so its fields say nothing.
        if (c.initSize >= 264) {
            EXPECT_EQ(tbl.mHead->mVClusterCnt, c.regionsLaidOut);
            EXPECT_EQ(tbl.mHead->mIsComplete, uFalse);
        }
        tbl.mSetShmOwner(uFalse);
    }
}

TEST(GenShmHash2Layout, CompletionAndAttach) {
    xui32 vc = 4;
    const xsize_t size = SldUidHash::mGetRequiredSize(1, 128, 10, 4);
    Seg seg(size);
    SldUidHash creator(seg.p(), 0);

    // Attaching before the creator has run finds the completion flag still 0 and leaves no view
    // behind. The cluster argument 0xffff is accepted although the table's one cluster is 4,
    // whereas 3 is refused further down.
    SldUidHash early(seg.p(), 0);
    errClear();
    EXPECT_EQ(early.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uFalse);
    EXPECT_EQ(err(), "<mChkInitCompleted> mInit is NOT Completed");
    EXPECT_EQ(early.mShmVC[0], nullptr);

    ASSERT_EQ(creator.mInit(size, 128, genKeyMethodChoiceUnDetermined, 10, 4, nullptr, nullptr,
                            nullptr, 5, 1, &vc, nullptr, uTrue),
              uTrue);
    EXPECT_EQ(creator.mChkInitCompleted(-1), uTrue);
    EXPECT_EQ(creator.mChkInitCompleted(5), uTrue);
    EXPECT_EQ(creator.mChkInitCompleted(7), uFalse);
    EXPECT_EQ(err(), "<mChkInitCompleted> Inputed tblId(7) is invalid.(MyID:5)");

    SldUidHash att(seg.p(), 0);
    EXPECT_EQ(att.mChgNtfyUser(7, nullptr, nullptr, 0xffff, nullptr), uFalse);
    EXPECT_EQ(att.mShmVC[0], nullptr);
    int sync = 0, arg = 0;
    ASSERT_EQ(att.mChgNtfyUser(5, nullptr, &sync, 0xffff, &arg), uTrue) << err();
    ASSERT_NE(att.mShmVC[0], nullptr);
    EXPECT_EQ(att.mShmVC[0]->mShmStart, seg.p() + 264);
    EXPECT_EQ(att.mShmVC[0]->mIsValid, uTrue);
    EXPECT_EQ(att.mShmVC[0]->mSyncUserPtr, &sync);
    EXPECT_EQ(att.mShmVC[0]->mUserArg, &arg);
    EXPECT_EQ(att.mShmVC[0]->mShmChgInfo.mTblId, 5u);
    EXPECT_EQ(att.mShmVC[0]->mShmChgInfo.mClustId, 4u);
    // The one-cluster form rebinds one view; a cluster the table lacks fails.
    EXPECT_EQ(att.mChgNtfyUser(4u, nullptr, nullptr, nullptr), uTrue);
    // The one-cluster form replaced the sync pointer, here with null, but kept the user argument
    // of the earlier call.
    EXPECT_EQ(att.mShmVC[0]->mUserArg, &arg);
    EXPECT_EQ(att.mShmVC[0]->mSyncUserPtr, nullptr);
    EXPECT_EQ(att.mChgNtfyUser(5, nullptr, nullptr, 3, nullptr), uFalse);
    EXPECT_EQ(err(), "mChgNtfyUser> mGetVClusterIdx(3) fail.");

    // What one object inserts the other finds.
    SldPrcAddr loc = {4, 2};
    ASSERT_NE(creator.mInsert(4, (void*)"sip:a@x", 7, &loc, nullptr, nullptr), nullptr);
    SldPrcAddr* got = nullptr;
    ASSERT_EQ(att.mLookup(4, (void*)"sip:a@x", 7, &got, nullptr, nullptr, uTrue), uTrue);
    EXPECT_EQ(got->mInst, 2);
}

// A region whose offsets do not match its head is refused at attach.
TEST(GenShmHash2Layout, AttachRefusesForeignOffsets) {
    xui32 vc = 4;
    const xsize_t size = SldUidHash::mGetRequiredSize(1, 128, 10, 4);
    Seg seg(size);
    SldUidHash creator(seg.p(), 0);
    ASSERT_EQ(creator.mInit(size, 128, genKeyMethodChoiceUnDetermined, 10, 4, nullptr, nullptr,
                            nullptr, 5, 1, &vc, nullptr, uTrue),
              uTrue);
    xc8* reg = seg.p() + 264;
    auto* h = reinterpret_cast<GenShmHash2Head*>(reg);
    xptrdiff_t* entryOffs = reinterpret_cast<xptrdiff_t*>(reg + h->mEntryOffset);
    const xptrdiff_t saved = entryOffs[3];
    entryOffs[3] = (xptrdiff_t)size * 4; // far outside the region
    SldUidHash att(seg.p(), 0);
    errClear();
    EXPECT_EQ(att.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uFalse);
    EXPECT_NE(err().find("does not match its head"), std::string::npos) << err();
    EXPECT_EQ(att.mShmVC[0], nullptr);
    entryOffs[3] = saved;
    // Each spoiled value is put back before the next step, and the same object attaches in the
    // end: a refused attach does not use it up.
    h->mMaxEleNum += 1; // counts that disagree with the region size
    EXPECT_EQ(att.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uFalse);
    h->mMaxEleNum -= 1;
    EXPECT_EQ(att.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uTrue) << err();
}

namespace {
// What the registration callback was last given and how often it ran. The test passes its address
// as mGssEntity, which comes back as the callback's user pointer.
struct AddTblCall {
    int calls = 0;
    key_t key = 0;
    xsize_t size = 0;
    xptrdiff_t off = 0;
};
Boolean addTbl(void* user, key_t key, xsize_t size, xptrdiff_t off) {
    auto* c = static_cast<AddTblCall*>(user);
    ++c->calls;
    c->key = key;
    c->size = size;
    c->off = off;
    return uTrue;
}
} // namespace

TEST(GenShmHash2Layout, SInitObjCreatesAttachesAndRegisters) {
    const xsize_t tsize = SldBcmCallHash::mGetRequiredSize(1, 194, 10, 4);
    Seg seg(64 + tsize);
    xui32 vc = 2;
    AddTblCall reg;
    GenShmSyncInfo si;
    memset(&si, 0, sizeof(si));
    si.mIsCreated = uTrue;
    si.mShmPtr = seg.p();
    si.mShmKey = 0x1234;
    si.mShmSize = 64 + tsize;
    si.mClustCnt = 1;
    si.mClustIds = &vc;
    // The table begins 64 bytes into the segment, so mixing up the segment's start with the
    // table's start would show in mShmStart and in the registered offset.
    si.mTblOffset = 64;
    si.mGssEntity = &reg;
    si.mTblId = 77;
    si.mTblSize = tsize;
    si.mHashKeyLen = 194;
    si.mHashNumBucket = 10;
    si.mHashMaxEperB = 4;
    si.mShmAddTblFn = addTbl;
    SldBcmCallHash* made = nullptr;
    ASSERT_EQ(SldBcmCallHash::sInitObj(&made, &si), uTrue) << err();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->mShmStart, seg.p() + 64);
    EXPECT_EQ(made->mShmVC[0]->mSyncUserPtr, &reg);
    EXPECT_EQ(reg.calls, 1);
    EXPECT_EQ(reg.key, 0x1234);
    EXPECT_EQ(reg.off, 64);

    // The same record with mIsCreated off makes sInitObj attach to the existing table. That
    // registers the table once more, hence two calls.
    si.mIsCreated = uFalse;
    si.mMaxRetryCnt = 3;
    SldBcmCallHash* att = nullptr;
    ASSERT_EQ(SldBcmCallHash::sInitObj(&att, &si), uTrue) << err();
    ASSERT_NE(att->mShmVC[0], nullptr);
    EXPECT_EQ(reg.calls, 2);
    delete att;
    delete made;

    // A table that never completes: every test fails, nothing is
    // registered, and the object is still handed back.
    Seg blank(64 + tsize);
    si.mShmPtr = blank.p();
    si.mMaxRetryCnt = 60;
    SldBcmCallHash* none = nullptr;
    errClear();
    EXPECT_EQ(SldBcmCallHash::sInitObj(&none, &si), uFalse);
    EXPECT_EQ(err(), "<mChkInitCompleted> mInit is NOT Completed");
    // The call failed but still made an object, so the caller has to delete it.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->mShmVC[0], nullptr);
    EXPECT_EQ(reg.calls, 2);
    delete none;
}
