// The hub's user tables as the messaging object builds them: ids handed out
// round from 1, growth by 50, and the eight-byte key table with its rebuild.
#include "SldUserPID.h"
#include "SldUserUID.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

std::unique_ptr<SldUserUID> uidTable() {
    return std::unique_ptr<SldUserUID>(new SldUserUID(
        SLD_USER_UID_MIN, SLD_USER_UID_NUM, nullptr, SLD_USER_UID_GROW, nullptr, nullptr, nullptr));
}

std::unique_ptr<SldUserPID> pidTable() {
    return std::unique_ptr<SldUserPID>(new SldUserPID(SLD_USER_PID_BUCKETS, SLD_USER_PID_BENTRIES,
                                                      sizeof(SldUserKey), nullptr, -1, -1, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
}

SldUserKey key(SldPrcType t, xui8 inst, xui8 host) {
    SldUserKey k;
    memset(&k, 0, sizeof(k));
    k.mPrcType = t;
    k.mInst = inst;
    k.mHost = host;
    return k;
}

xi32 take(SldUserUID& t) {
    xi32 id = -1;
    SldUserInfo* u = nullptr;
    EXPECT_EQ(t.mPreSet(&id, &u), uTrue);
    return id;
}

} // namespace

TEST(SldUserUID, IdsStartAtOneAndGrowByFifty) {
    auto t = uidTable();
    for (xi32 i = 1; i <= 50; i++)
        ASSERT_EQ(take(*t), i);
    EXPECT_EQ(t->mMaxBucketNum, 50u);
    EXPECT_EQ(take(*t), 51);
    EXPECT_EQ(t->mMaxBucketNum, 100u);
}

TEST(SldUserUID, FreedIdComesBackOnlyWhenTheRoundDoes) {
    auto t = uidTable();
    for (xi32 i = 1; i <= 5; i++)
        take(*t);
    ASSERT_EQ(t->mReset(2), uTrue);
    EXPECT_EQ(take(*t), 6);
}

TEST(SldUserPID, KeysDifferByHostAndInstanceAndSurviveRebuild) {
    auto t = pidTable();
    EXPECT_EQ(t->mMaxBucketNum, 53u);
    // Once every entry holds a key (full buckets grow by one entry first),
    // the next key rebuilds the table with 107 buckets.
    xui32 n = 0;
    for (; n < 1000 && t->mMaxBucketNum == 53u; n++) {
        bool full = t->mHoldEntry == t->mMaxEntryNum;
        SldUserKey k = key(n % 2 ? sldPrcTypeApp : sldPrcTypeDOZOR, (xui8)(n / 2), (xui8)(n % 3));
        xui32* v = t->mPreSet(&k, sizeof(k), nullptr, nullptr);
        ASSERT_NE(v, nullptr) << n;
        *v = n + 1;
        EXPECT_EQ(t->mMaxBucketNum == 107u, full) << n;
    }
    EXPECT_EQ(t->mMaxBucketNum, 107u);
    for (xui32 i = 0; i < n; i++) {
        SldUserKey k = key(i % 2 ? sldPrcTypeApp : sldPrcTypeDOZOR, (xui8)(i / 2), (xui8)(i % 3));
        SldUserPIDEntry* e = nullptr;
        ASSERT_EQ(t->mFindEntry(&k, sizeof(k), &e), uTrue) << i;
        EXPECT_EQ(e->mBase, i + 1);
    }
    // Same type and instance on two hosts: two users.
    SldUserKey a = key(sldPrcTypeApp, 200, 1), b = key(sldPrcTypeApp, 200, 2);
    *t->mPreSet(&a, sizeof(a), nullptr, nullptr) = 1000;
    ASSERT_NE(t->mPreSet(&b, sizeof(b), nullptr, nullptr), nullptr);
    EXPECT_EQ(t->mPreSet(&a, sizeof(a), nullptr, nullptr), nullptr); // already there
}
