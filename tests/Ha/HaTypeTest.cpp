// The HA segment's arrays as laid out in place, the segment's size formula
// and the texts of the records.
#include "HaType.h"
#include "HaShm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An 8-byte aligned region of n bytes.
struct Region {
    // The byte count is rounded up to whole 8-byte words, while size keeps the figure asked for:
    // Region(695) owns 87 words, 696 bytes, yet hands 695 to mInit.
    explicit Region(size_t n) : words((n + 7) / 8, 0), size(n) {}
    // No constructor runs; the zeroed words are simply viewed as an A, which is how a freshly
    // created segment looks to mInit. The pointer belongs to the region and dies with it.
    template <class A> A* as() { return reinterpret_cast<A*>(words.data()); }
    std::vector<xui64> words;
    size_t size;
};

// Builds a record whose unused bytes are zero. The lists are copied without a bound check, so a
// caller must stay within the record's arrays; the tests below use at most two servers and four
// VIPs.
HaVClust vclust(xui8 id, std::vector<xui8> vs, std::vector<xui32> vips) {
    HaVClust c;
    memset(&c, 0, sizeof(c));
    c.mID = id;
    snprintf(c.mName, sizeof(c.mName), "VC%u", id);
    snprintf(c.mType, sizeof(c.mType), "SIP");
    c.mVServerNum = (xui32)vs.size();
    for (size_t i = 0; i < vs.size(); ++i)
        c.mVServerID[i] = vs[i];
    c.mVIPNum = (xui32)vips.size();
    for (size_t i = 0; i < vips.size(); ++i)
        c.mVIPID[i] = vips[i];
    return c;
}

} // namespace

TEST(HaShmLayout, SegmentSizeFollowsTheCapacities) {
    // Without elements only the fixed parts remain: 16 bytes for the segment and three array heads
    // of 168 bytes, 16 + 3 * 168 = 520.
    EXPECT_EQ(HaShm::mSegmentSize(0, 0, 0), 520u);
    // An element costs its own size plus an 8-byte slot in the offset table, so 176 is 8 + 168,
    // 352 is 8 + 344 and 200 is 8 + 192.
    EXPECT_EQ(HaShm::mSegmentSize(512, 1024, 1024),
              16u + (168 + 176 * 512) + (168 + 352 * 1024) + (168 + 200 * 1024));
    // Head, offset table and elements: 168 + 3 * 8 + 3 * 168 = 696.
    EXPECT_EQ(HaShm::mRegionSize(3, sizeof(HaShmVClustArrayEle)), 696u);
    EXPECT_EQ(HaShmVServerArray::mGetRequiredSize(2), 168u + 16 + 2 * 344);
    EXPECT_EQ(HaShmVIPArray::mGetRequiredSize(5), 168u + 40 + 5 * 192);
}

TEST(HaShmLayout, ClusterRegionOfCapacityThree) {
    Region r(696);
    HaShmVClustArray* a = r.as<HaShmVClustArray>();
    xsize_t used = 0;
    ASSERT_TRUE(a->mInit(r.size, 3, 0, &used)) << errorData.string;
    EXPECT_EQ(used, 696u);
    EXPECT_EQ(a->mSizeOfGenBase, 160u);
    EXPECT_EQ(a->mMaxEleNum, 3u);
    // An empty array already starts at 1 here, so this value is no count of held elements;
    // mHoldNum is.
    EXPECT_EQ(a->mMaxEleId, 1u);
    EXPECT_EQ(a->mArrayOffset, 168);
    // The elements follow the three 8-byte offsets: 168 + 3 * 8 = 192.
    EXPECT_EQ(a->mObjOffset, 192);
    EXPECT_EQ(a->mIsValid, uTrue);
    EXPECT_EQ(a->mMutex.mIsValid, uTrue);
    EXPECT_EQ(a->mSem.mIsValid, uFalse);
    const xui64* words = r.words.data();
    // The table holds distances from the start of the region, not addresses, so it stays right
    // wherever a process maps the segment. The elements lie 168 bytes apart.
    EXPECT_EQ(words[168 / 8], 192u);
    EXPECT_EQ(words[176 / 8], 360u);
    EXPECT_EQ(words[184 / 8], 528u);

    // One byte short of the required size is refused.
    Region small(695);
    // The refusal rests on the size passed in alone, since the rounded storage behind it would
    // have been large enough.
    EXPECT_FALSE(small.as<HaShmVClustArray>()->mInit(small.size, 3, 0, nullptr));
    EXPECT_STREQ(errorData.string, "too small assigned shm (696)/(695)");
}

TEST(HaShmLayout, FindAndSetBySlot) {
    Region r(HaShmVClustArray::mGetRequiredSize(3));
    HaShmVClustArray* a = r.as<HaShmVClustArray>();
    ASSERT_TRUE(a->mInit(r.size, 3, 0, nullptr));
    HaVClust c = vclust(2, {1, 2}, {7});
    // Setting slot 2 first leaves slots 0 and 1 as holes and moves mMaxEleId to one past the
    // highest used index.
    ASSERT_NE(a->mISet(&c, 2, nullptr, uFalse), nullptr);
    EXPECT_EQ(a->mMaxEleId, 3u);
    EXPECT_EQ(a->mHoldNum, 1u);

    // A taken slot is not overwritten: the second record is refused, and both the stored servers
    // and the hold count must stay as they were.
    HaVClust other = vclust(2, {9}, {});
    EXPECT_EQ(a->mISet(&other, 2, nullptr, uFalse), nullptr);
    EXPECT_STREQ(errorData.string, "Already Used idx(2)");
    HaVClust* got = nullptr;
    ASSERT_TRUE(a->mFind(2, &got));
    EXPECT_EQ(got->mVServerID[0], 1); // unchanged
    EXPECT_EQ(a->mHoldNum, 1u);

    EXPECT_FALSE(a->mFind(3, &got));
    EXPECT_STREQ(errorData.string, "out of boundary (3)/(3)");
    // Index 1 lies within the bounds but was never set, so it fails with a different text than an
    // index outside them.
    EXPECT_FALSE(a->mFind(1, &got));
    EXPECT_STREQ(errorData.string, "mArray[1] is not used");
    // The upper bound is exclusive: capacity 3 allows indices 0 to 2.
    EXPECT_EQ(a->mISet(&c, 3, nullptr, uFalse), nullptr);
    EXPECT_STREQ(errorData.string, "Out of Range (3)/(0,3)");
}

TEST(HaShmLayout, PrintTextsCarryTheClassNames) {
    Region r(HaShmVServerArray::mGetRequiredSize(1));
    HaShmVServerArray* a = r.as<HaShmVServerArray>();
    ASSERT_TRUE(a->mInit(r.size, 1, 0, nullptr));
    char buff[2048];
    // The printer returns the length of its text, and 0 when it fails.
    ASSERT_GT(a->mPrint(buff, sizeof(buff), 0), 0u);
    // rfind with position 0 succeeds only at the very start, so this tests the text's beginning.
    EXPECT_EQ(std::string(buff).rfind("<HaShmVServerArray> Size[168]\n", 0), 0u);
    // 336 is the size of the record alone; the element around it takes 344 bytes.
    EXPECT_NE(std::string(buff).find("     mSizeOfGenBase = 0x150(336)\n"), std::string::npos);

    // An element print without room for the record's dump stops there.
    errorData.string[0] = 0;
    HaShmVServerArrayEle* e = a->mEle(0);
    // The dump of a 336-byte record needs 672 hex digits, far more than 200 characters, so the
    // print fails as a whole and names the member it had reached.
    EXPECT_EQ(e->mPrint(buff, 200, 0), 0u);
    EXPECT_STREQ(errorData.string, "<mPrint> Exceed buffLen(200) at mObj");
    EXPECT_EQ(a->mPrint(nullptr, 10, 0), 0u);
    EXPECT_STREQ(errorData.string, "<HaShmVServerArray::mPrint> buff is NULL");
}

TEST(HaTexts, ClusterServerAndVipRecords) {
    char buff[HA_VIP_STR_LEN];
    HaVClust c = vclust(3, {1, 2}, {7});
    EXPECT_STREQ(haVClust2Str(&c, buff), "VClust[3:VC3] type[SIP] vsnum[2] [1,2] vipnum[1] [7]");
    // With a null buffer the text comes from a static one, which the next such call overwrites, so
    // it has to be compared or copied at once.
    HaVClust empty = vclust(4, {}, {});
    EXPECT_STREQ(haVClust2Str(&empty, nullptr), "VClust[4:VC4] type[SIP] vsnum[0] [] vipnum[0] []");

    HaVServer s;
    memset(&s, 0, sizeof(s));
    s.mID = 5;
    strcpy(s.mName, "VS5");
    s.mStatus = haStatus_ACT_ALONE;
    s.mVClustID = 3;
    s.mHostID = 9;
    EXPECT_STREQ(haVServer2Str(&s, buff),
                 "VServer[5:VS5] status[ACT_ALONE] vclustID[3] hostID[9] blknum[0] []");
    s.mBlockNum = 2;
    s.mBlockID[0] = 40;
    s.mBlockID[1] = 41;
    EXPECT_STREQ(haVServer2Str(&s, nullptr),
                 "VServer[5:VS5] status[ACT_ALONE] vclustID[3] hostID[9] blknum[2] [40,41]");

    HaVIP v;
    memset(&v, 0, sizeof(v));
    v.mID = 7;
    strcpy(v.mName, "VIP7");
    strcpy(v.mIP, "10.0.0.1");
    strcpy(v.mNetmask, "255.0.0.0");
    v.mLinkSetNum = 2;
    v.mLinkSetID[0] = 1;
    v.mLinkSetID[1] = 2;
    EXPECT_STREQ(haVIP2Str(&v, nullptr),
                 "ID[7] Name[VIP7] IP[10.0.0.1] Netmask[255.0.0.0] LinkSetNum[2][1,2]");
}

// 256 block ids of three digits need more than the 512-byte text: the list
// is cut, closed, and nothing is written past the buffer; counts that a
// damaged record carries beyond its lists print the lists' capacity only.
TEST(HaTexts, LongListsAreCutNeverOverrun) {
    HaVServer s;
    memset(&s, 0, sizeof(s));
    s.mID = 255;
    // The name fills its 64 bytes completely; the formatter has to stop at the field's size
    // instead of searching for a terminator.
    memset(s.mName, 'n', sizeof(s.mName)); // no terminator
    s.mBlockNum = 0xFFFFFFFF;
    // Each id becomes 200, so the full list would need 256 * 4 - 1 = 1023 characters.
    memset(s.mBlockID, 200, sizeof(s.mBlockID));
    // The 16 extra bytes act as a guard zone: a 'Z' changed there shows a write past
    // HA_VSERVER_STR_LEN.
    char buff[HA_VSERVER_STR_LEN + 16];
    memset(buff, 'Z', sizeof(buff));
    const std::string t = haVServer2Str(&s, buff);
    // Strictly less, because the terminator has to fit within the limit too.
    EXPECT_LT(t.size(), (size_t)HA_VSERVER_STR_LEN);
    EXPECT_EQ(t.substr(t.size() - 4), "...]");
    EXPECT_NE(t.find("VServer[255:" + std::string(64, 'n') + "]"), std::string::npos);
    for (size_t i = HA_VSERVER_STR_LEN; i < sizeof(buff); ++i)
        ASSERT_EQ(buff[i], 'Z');
    // The static buffer takes the same bound.
    EXPECT_EQ(std::string(haVServer2Str(&s, nullptr)), t);

    HaVClust c = vclust(1, {1, 2}, {1, 2, 3, 4});
    // The damaged count is printed as it stands, but the lists end after the two and four ids that
    // the arrays can hold.
    c.mVServerNum = 1000;
    c.mVIPNum = 1000;
    EXPECT_STREQ(haVClust2Str(&c, nullptr),
                 "VClust[1:VC1] type[SIP] vsnum[1000] [1,2] vipnum[1000] [1,2,3,4]");
}

TEST(HaTexts, ValuesAndUnknownValues) {
    char b[32];
    struct {
        HaStatus s;
        const char* t;
    } rows[] = {{haStatus_UNKNOWN, "UNKNOWN"},     {haStatus_ACTIVE, "ACTIVE"},
                {haStatus_STANDBY, "STANDBY"},     {haStatus_ACT_ALONE, "ACT_ALONE"},
                {haStatus_SBY_ALONE, "SBY_ALONE"}, {(HaStatus)7, "unknown[7]"}};
    for (auto& r : rows)
        EXPECT_STREQ(haStatus2Str(r.s, b), r.t);
    EXPECT_STREQ(haMode2Str(haMode_LockedRunning), "haMode_LockedRunning");
    // Zero is not a named mode, so a zeroed field prints as unknown. The modes and commands put
    // the number in round brackets, the status and return texts in square ones.
    EXPECT_STREQ(haMode2Str((HaMode)0), "unknown(0)");
    EXPECT_STREQ(haModeCmd2Str(haModeCmd_NoShutdown), "haModeCmd_NoShutdown");
    EXPECT_STREQ(haModeCmd2Str((HaModeCmd)9), "unknown(9)");
    EXPECT_STREQ(haRtn2Str(haRtn_NOTCONN), "NOT CONNECTED");
    EXPECT_STREQ(haRtn2Str((HaRtn)9), "unknown[9]");
}
