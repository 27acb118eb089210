// BCM calls: keys from call id and from tag, the four single-call
// operations, the age rule with its display, and the rebuild.
#include "DhTestKit.h"
#include "ScfgTestSeg.h"

#include <ctime>

using namespace dhtest;
using scfgtest::LogCapture;

namespace {

// Drives the BCM call operations of the hub object mDh, which the base fixture supplies, and
// checks their return values, error text, log lines and table contents. Most tests fill the table
// through ins and read it back through find. The later ones reach past those operations into the
// hash behind mGetBcmCallHash, to walk it with mRewind and mNext or to damage its shared region
// before a rebuild. A call is identified by call id and from tag together, so the same id under
// two tags gives two entries.
class DhBcmCall : public HubTest {
  protected:
    Boolean ins(const char* id, const char* tag, xui32 ts = 1) {
        return mDh->mInsertBcmCall((xc8*)id, (xui32)strlen(id), (xc8*)tag, (xui32)strlen(tag), 7, 9,
                                   ts);
    }
    // Gives nullptr on a miss. On a hit the pointer leads to the table's own entry, not a copy, so
    // a later update shows through it and a delete leaves it stale.
    SldBcmCall* find(const char* id, const char* tag) {
        SldBcmCall* c = nullptr;
        if (mDh->mSearchBcmCall((xc8*)id, (xui32)strlen(id), (xc8*)tag, (xui32)strlen(tag), &c) !=
            uTrue)
            return nullptr;
        return c;
    }
};

TEST_F(DhBcmCall, InsertSearchUpdateDelete) {
    ASSERT_EQ(ins("abc@host", "t1", 100), uTrue);
    ASSERT_EQ(ins("abc@host", "t2", 200), uTrue) << "another from tag is another call";
    SldBcmCall* c = find("abc@host", "t1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mVcId, 7);
    EXPECT_EQ(c->mInstId, 9);
    EXPECT_EQ(c->mTimeStamp, 100u);
    // A present call is not inserted again; its stamp stays.
    EXPECT_EQ(ins("abc@host", "t1", 300), uFalse);
    // 194 is the fixed key size: 128 characters of call id and 64 of from tag, each with its
    // terminator, 129 + 65.
    EXPECT_NE(std::string(errorData.string).find("Already data exist key len(194)"),
              std::string::npos);
    EXPECT_EQ(c->mTimeStamp, 100u);
    // Update is the way to refresh it.
    SldBcmCall u = *c;
    u.mTimeStamp = 400;
    u.mInstId = 1;
    EXPECT_EQ(mDh->mUpdateBcmCall(&u), uTrue);
    // Read through the pointer found before the update, which shows that the entry was changed in
    // place.
    EXPECT_EQ(c->mTimeStamp, 400u);
    EXPECT_EQ(c->mInstId, 1);
    SldBcmCall absent;
    memset(&absent, 0, sizeof(absent));
    strcpy(absent.mKey.mCallId, "nobody");
    strcpy(absent.mKey.mFromTag, "x");
    EXPECT_EQ(mDh->mUpdateBcmCall(&absent), uFalse);
    EXPECT_NE(std::string(errorData.string).find("No Data for key("), std::string::npos);
    EXPECT_EQ(mDh->mDeleteBcmCall((xc8*)"abc@host", 8, (xc8*)"t1", 2), uTrue);
    EXPECT_EQ(find("abc@host", "t1"), nullptr);
    EXPECT_NE(find("abc@host", "t2"), nullptr);
    EXPECT_EQ(mDh->mDeleteBcmCall((xc8*)"abc@host", 8, (xc8*)"t1", 2), uFalse);
    EXPECT_EQ(mDh->mGetBcmCallHash()->mGetHoldEleNum(kVc), 1u);
}

TEST_F(DhBcmCall, MissingTextsAndLengthsAreRefused) {
    LogCapture cap(LOG_DEB3 | LOG_MIN, LOG_APP);
    EXPECT_EQ(mDh->mInsertBcmCall(nullptr, 3, (xc8*)"t", 1, 0, 0, 0), uFalse);
    EXPECT_EQ(mDh->mInsertBcmCall((xc8*)"c", 0, (xc8*)"t", 1, 0, 0, 0), uFalse);
    EXPECT_EQ(mDh->mDeleteBcmCall((xc8*)"c", 1, nullptr, 1), uFalse);
    // A made-up address that must not be dereferenced. It only shows whether a failed search
    // writes to its output.
    SldBcmCall* keep = reinterpret_cast<SldBcmCall*>(0x1);
    EXPECT_EQ(mDh->mSearchBcmCall((xc8*)"c", 1, (xc8*)"t", 0, &keep), uFalse);
    EXPECT_EQ(mDh->mUpdateBcmCall(nullptr), uFalse);
    // Unlike the search with tag length 0 above, these arguments are valid, so this one gets as
    // far as the lookup and logs its miss at DB3.
    EXPECT_EQ(mDh->mSearchBcmCall((xc8*)"c", 1, (xc8*)"t", 1, &keep), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "mInsertBcmCall pram [CallId] or [FromTag] is NULL");
    EXPECT_HAS(log, "mDeleteBcmCall pram [CallId] or [FromTag] is NULL");
    EXPECT_HAS(log, "mSearchBcmCall pram [CallId] or [FromTag] is NULL");
    EXPECT_HAS(log, "mUpdateBcmCall pram[SldBcmCall] is NULL");
    EXPECT_HAS(log, "DB3 FAIL! mBcmCallHash::mLookup [CallId=c][FromTag=t]");
    EXPECT_EQ(keep, reinterpret_cast<SldBcmCall*>(0x1)) << "a miss leaves the pointer alone";
    EXPECT_EQ(mDh->mGetBcmCallHash()->mGetHoldEleNum(kVc), 0u);
    // A plain miss is no failure worth a MIN line.
    LogCapture minOnly(LOG_MIN, LOG_APP);
    EXPECT_EQ(mDh->mSearchBcmCall((xc8*)"c", 1, (xc8*)"t", 1, &keep), uFalse);
    EXPECT_HASNT(minOnly.stop(), "mLookup");
}

TEST_F(DhBcmCall, LengthsCutTheTextsWithinTheirFields) {
    // A longer length than the text gives the text; a shorter one cuts it.
    ASSERT_EQ(mDh->mInsertBcmCall((xc8*)"call-7", 100, (xc8*)"tag", 50, 1, 1, 1), uTrue);
    EXPECT_NE(find("call-7", "tag"), nullptr);
    // Length 6 keeps "call-8" of the nine characters, so the entry is found under the short id and
    // not under the whole one.
    ASSERT_EQ(mDh->mInsertBcmCall((xc8*)"call-8xyz", 6, (xc8*)"tag", 3, 1, 1, 1), uTrue);
    EXPECT_NE(find("call-8", "tag"), nullptr);
    EXPECT_EQ(find("call-8xyz", "tag"), nullptr);
    // Lengths past the fields are clamped: the texts stay terminated.
    std::string id(300, 'i'), tag(100, 'g');
    ASSERT_EQ(mDh->mInsertBcmCall(&id[0], 300, &tag[0], 100, 1, 1, 1), uTrue);
    SldBcmCall* c = nullptr;
    // The search cuts its texts as the insert did; otherwise these overlong arguments would miss
    // the entry stored under the cut key.
    ASSERT_EQ(mDh->mSearchBcmCall(&id[0], 300, &tag[0], 100, &c), uTrue);
    EXPECT_EQ(strlen(c->mKey.mCallId), 128u);
    EXPECT_EQ(strlen(c->mKey.mFromTag), 64u);
    EXPECT_EQ(c->mVcId, 1);
}

struct AgeCase {
    xi32 age; // seconds before now; negative: a stamp in the future
    bool garbage;
};

class DhBcmCallAge : public DhBcmCall, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(DhBcmCallAge, OlderThanSixtySecondsOrFromTheFutureIsGarbage) {
    const AgeCase& k = GetParam();
    const xui32 now = 1700000000u;
    SldBcmCall c;
    memset(&c, 0, sizeof(c));
    // Unsigned arithmetic carries negative ages into the future: for -1 the cast gives 4294967295,
    // and the subtraction wraps to now + 1.
    c.mTimeStamp = now - (xui32)k.age;
    EXPECT_EQ(mDh->mIsBcmCallGarbage(&c, now), k.garbage ? uTrue : uFalse);
}

// The limit itself is still kept: 60 is no garbage, 61 is. The future has no such tolerance, as
// one second ahead is already garbage.
INSTANTIATE_TEST_SUITE_P(Ages, DhBcmCallAge,
                         ::testing::Values(AgeCase{0, false}, AgeCase{59, false},
                                           AgeCase{60, false}, AgeCase{61, true}, AgeCase{-1, true},
                                           AgeCase{-3600, true}));

TEST_F(DhBcmCall, DisplayListsEveryCallAndMarksGarbage) {
    // The display takes no time argument, so the ages 5 and 600 lie far enough from the 60 s limit
    // that a slow run does not change the result.
    const xui32 now = (xui32)time(nullptr);
    ASSERT_EQ(ins("fresh-call", "f1", now - 5), uTrue);
    ASSERT_EQ(ins("stale-call", "s1", now - 600), uTrue);
    LogCapture cap(LOG_DEB0, LOG_APP);
    mDh->mDisplayBcmCall();
    std::string log = cap.stop();
    const std::string eq(84, '='), dash(84, '-');
    EXPECT_HAS(log, "mDisplayBcmCall curr ts(");
    EXPECT_HAS(log, eq);
    EXPECT_HAS(log, "BcmCall (HoldNum:2)");
    EXPECT_HAS(log, dash);
    // The id column is 64 wide: 6 characters of heading and 58 blanks here, 10 and 54 for
    // "stale-call" below.
    EXPECT_HAS(log, std::string("CallID") + std::string(58, ' '));
    EXPECT_HAS(log, "VC         INST       TimeStamp ");
    EXPECT_HAS(log, std::string("stale-call") + std::string(54, ' '));
    EXPECT_HAS(log, "7          9          " + std::to_string(now - 600));
    // One garbage mark, right after the stale call's line.
    size_t mark = log.find("^ this is gabage BcmCall");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(log.find("^ this is gabage BcmCall", mark + 1), std::string::npos);
    // rfind looks backwards from the mark. Had the stale stamp stood only after it, the result
    // would be npos, which is not below mark.
    EXPECT_LT(log.rfind(std::to_string(now - 600), mark), mark);
    EXPECT_HAS(log, "7          9          " + std::to_string(now - 5));
}

TEST_F(DhBcmCall, CheckWalkDeletesEveryGarbageCallInOnePass) {
    const xui32 now = (xui32)time(nullptr);
    char id[32];
    for (int i = 0; i < 40; ++i) {
        snprintf(id, sizeof(id), "call-%d", i);
        // Odd numbers get age 61 and even ones 60, so 20 of the 40 calls are garbage. The same now
        // is used for judging below, so elapsed time cannot move a call over the limit.
        ASSERT_EQ(ins(id, "t", i % 2 ? now - 61 : now - 60), uTrue);
    }
    SldBcmCallHash* t = mDh->mGetBcmCallHash();
    ASSERT_EQ(t->mRewind(kVc, nullptr, 0), uTrue);
    xc8* key = nullptr;
    xui32 ks = 0;
    SldBcmCall* c = nullptr;
    while (t->mNext(kVc, &key, &ks, &c, nullptr, nullptr) == uTrue)
        if (mDh->mIsBcmCallGarbage(c, now) == uTrue) {
            // Deletes the entry the walk has just returned; mNext must still go on from there
            // without skipping or ending early. The entry's address serves as the key, which
            // relies on the 194 key bytes coming first in it.
            ASSERT_EQ(t->mDelete(kVc, c, 194, nullptr), uTrue);
        }
    EXPECT_EQ(t->mGetHoldEleNum(kVc), 20u);
}

TEST_F(DhBcmCall, RebuildRelinksOnlyAMarkedRegion) {
    for (const char* id : {"a", "b", "c"})
        ASSERT_EQ(ins(id, "t"), uTrue);
    SldBcmCallHash_2_* v = mDh->mGetBcmCallHash()->mShmVC[0];
    ASSERT_NE(v, nullptr);
    // Damage the chains: without the mark nothing is done.
    GenShmHashBucket* b = v->mGetBucket(0);
    for (xui32 i = 0; i < v->mHead->mMaxBucketNum; ++i)
        b[i].mNextID = 0xFFFFFFFFu;
    // Only the bucket heads and the count are wiped. The entries stay in the region, and the
    // rebuild has to recover the chains from them.
    v->mHead->mHoldNum = 0;
    mDh->mRebuildBcmCall();
    EXPECT_EQ(find("a", "t"), nullptr);
    v->mHead->mNeedRebuild = uTrue;
    mDh->mRebuildBcmCall();
    // The rebuild clears the mark itself, so a further call would again do nothing.
    EXPECT_EQ(v->mHead->mNeedRebuild, uFalse);
    EXPECT_EQ(v->mHead->mHoldNum, 3u);
    for (const char* id : {"a", "b", "c"})
        EXPECT_NE(find(id, "t"), nullptr) << id;
}

} // namespace
