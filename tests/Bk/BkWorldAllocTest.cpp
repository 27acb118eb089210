// A world whose making runs out of memory reports a failure code: no
// exception leaves bkWorldInit, whichever allocation fails.
#include "BkWorld.h"
#include "TestAllocFail.h"
#include "ULog.h"

#include <gtest/gtest.h>

#include <vector>

using vormtest::g_failAt;
using vormtest::g_seen;

TEST(WorldAlloc, EveryFailedAllocationIsAReportedFailure) {
    g_logLev = 0;
    // Worlds are never freed (g_World may name one): kept reachable.
    static std::vector<BkWorld*>& kept = *new std::vector<BkWorld*>;
    static char a0[] = "/x/BkWorldAllocTest";
    static char* argv[] = {a0, nullptr};
    for (BkWorldType type : {bkWorld_Select, bkWorld_Poll, bkWorld_DevPoll}) {
        SCOPED_TRACE((int)type);
        BkWorldOpt opt;
        ASSERT_EQ(bkWorldOptSetDefault(type, &opt), bkRtn_SUCCESS);
        opt.mIsUseSignalHandler = uFalse;
        opt.mIsUseStFdHandler = uTrue;
        // Small tables keep the number of allocations to walk through small.
        opt.mMaxEleNum0 = opt.mMaxEleNum1 = 2;
        if (type != bkWorld_Select)
            opt.mMaxPollFdVal = 4;
        // How many allocations a successful making takes.
        g_failAt = 1L << 40;
        g_seen = 0;
        BkWorld* w = nullptr;
        ASSERT_EQ(bkWorldInit(type, 1, argv, opt, &w), bkRtn_SUCCESS);
        g_failAt = -1;
        const long total = g_seen;
        bkWorldCleanUp(w);
        kept.push_back(w);
        ASSERT_GT(total, 0);
        for (long k = 0; k < total; k++) {
            SCOPED_TRACE(k);
            g_failAt = k;
            BkWorld* f = nullptr;
            BkRtn r = bkRtn_SUCCESS;
            EXPECT_NO_THROW(r = bkWorldInit(type, 1, argv, opt, &f));
            g_failAt = -1;
            if (r == bkRtn_SUCCESS) {
                // The failed allocation was one the world can do without (an
                // epoll world without its backend waits with select).
                bkWorldCleanUp(f);
                kept.push_back(f);
            } else {
                EXPECT_EQ(f, nullptr);
            }
        }
    }
}
