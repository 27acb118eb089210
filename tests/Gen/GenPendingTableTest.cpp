// The bounded table of waiting connections: counted once, a free place
// before an eviction, the one that waited longest evicted (across the
// arrival counter's wrap too), and an arrival order that is never 0.
#include "GenPendingTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Conn {
    int id;
};

struct Waiting {
    Conn* mConn;
    xui32 mSeq;
    int mOwn; // the owner's field: the table leaves it alone
};

typedef GenPendingTable<Waiting, 4> Table;

class GenPendingTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&mTable, 0, sizeof mTable);
        for (int i = 0; i < 16; i++)
            mConn[i].id = i;
    }
    // Takes conn i in; the evicted connections are kept in mEvicted.
    Waiting* take(int i) {
        return mTable.mTakeIn(&mConn[i], [this](Waiting* oldest) {
            mEvicted.push_back(oldest->mConn->id);
            oldest->mConn = nullptr;
        });
    }
    Table mTable;
    Conn mConn[16];
    std::vector<int> mEvicted;
};

} // namespace

TEST_F(GenPendingTableTest, ZeroedIsEmptyAndAConnIsCountedOnce) {
    EXPECT_EQ(mTable.mNum(), 0u);
    Waiting* w = take(0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mConn, &mConn[0]);
    w->mOwn = 7;
    EXPECT_EQ(take(0), nullptr) << "waiting already";
    EXPECT_EQ(mTable.mNum(), 1u);
    EXPECT_EQ(w->mOwn, 7);
    EXPECT_TRUE(mEvicted.empty());
}

TEST_F(GenPendingTableTest, FullTableEvictsTheOneThatWaitedLongest) {
    for (int i = 0; i < 4; i++)
        ASSERT_NE(take(i), nullptr);
    EXPECT_EQ(mTable.mNum(), 4u);
    // A freed place is taken before anyone is evicted.
    mTable.mForget(&mConn[2]);
    EXPECT_EQ(mTable.mNum(), 3u);
    ASSERT_NE(take(4), nullptr);
    EXPECT_TRUE(mEvicted.empty());
    // Then arrival order decides: 0, 1, 3, 4, 5.
    for (int i = 5; i < 10; i++) {
        Waiting* w = take(i);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->mConn, &mConn[i]);
    }
    EXPECT_EQ(mEvicted, (std::vector<int>{0, 1, 3, 4, 5}));
    EXPECT_EQ(mTable.mNum(), 4u);
}

TEST_F(GenPendingTableTest, ArrivalOrderHoldsAcrossTheCounterWrapAndIsNeverZero) {
    mTable.mSeq = 0xfffffffeu;
    std::vector<xui32> seqs;
    for (int i = 0; i < 4; i++)
        seqs.push_back(take(i)->mSeq);
    EXPECT_EQ(seqs, (std::vector<xui32>{0xffffffffu, 1u, 2u, 3u}));
    // The entry numbered 0xffffffff came first, though its number is the
    // largest.
    take(4);
    take(5);
    EXPECT_EQ(mEvicted, (std::vector<int>{0, 1}));
}
