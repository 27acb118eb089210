// A world whose making runs out of memory reports a failure code: no
// exception leaves bkWorldInit, whichever allocation fails. The test binary
// replaces the global allocation functions so that the n-th allocation of
// the call fails (the throwing form throws, the nothrow form gives null).
#include "BkWorld.h"
#include "ULog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {
long g_failAt = -1; // allocations left before the failing one; -1: none fails
long g_seen = 0;

bool failNow() {
    if (g_failAt < 0)
        return false;
    g_seen++;
    return g_failAt-- == 0;
}
} // namespace

// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (failNow())
        throw std::bad_alloc();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (failNow())
        return nullptr;
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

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
