// Wheel timers against a std::multimap timer queue doing the same work, at
// 100,000 and 1,000,000 timers of random times on the 10 ms resolution:
// - arming all timers and cancelling them in the order they were armed;
// - arming all timers and cancelling them in a random order;
// - arming all timers and firing them all.
// The wheel is detached (ticked here, no clock) and made fresh for each
// benchmark; the queue is keyed by expiry and cancelled through the iterator
// it handed out, its most favourable form. BM_Public_* arm and cancel the
// same timers the way the application does: bkTTmSet / bkTTmCancel on the
// 10 ms wheel of a world, whose pool grows on demand. Logging is off.
// The summary gives multimap time / wheel time for each pair.
#include "BenchRatio.h"
#include "BkTTm.h"
#include "BkWorld.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

const int kMaxTimers = 1000000;
const xui32 kTick = 10;            // the 10 ms resolution
const BkTTmMsec64 kLongest = 9990; // its longest time

const std::vector<BkTTmMsec64>& times() {
    static std::vector<BkTTmMsec64> t;
    if (t.empty()) {
        std::mt19937 gen(7);
        std::uniform_int_distribution<BkTTmMsec64> d(1, kLongest);
        for (int i = 0; i < kMaxTimers; i++)
            t.push_back(d(gen));
    }
    return t;
}

// A random order of the first n timers.
std::vector<int> shuffled(int n) {
    std::vector<int> p(n);
    for (int i = 0; i < n; i++)
        p[i] = i;
    std::mt19937 gen(11);
    std::shuffle(p.begin(), p.end(), gen);
    return p;
}

Boolean onFire(BkTTm* t) {
    ++*static_cast<long*>(t->mUserPtr);
    return uFalse;
}

// A fresh timer set for each benchmark, its nodes made in advance: the order
// in which earlier runs freed nodes must not decide where the next run's
// nodes lie in memory.
struct Wheel {
    BkMTmEntity* ent;
    explicit Wheel(int n) : ent(new BkMTmEntity) {
        g_logLev = 0;
        ent->mInitDetached(TTM_10Msec, 0);
        ent->mPreAllocNode(0, n);
    }
    ~Wheel() { delete ent; }
};

// The queue the wheel is measured against.
struct MapTimer {
    BkTTmHandle handle;
    void* userPtr;
};
typedef std::multimap<BkTTmMsec64, MapTimer> MapQueue;

void wheelSetCancel(benchmark::State& state, bool randomOrder) {
    const int n = (int)state.range(0);
    Wheel wh(n);
    BkMTmEntity* ent = wh.ent;
    const std::vector<BkTTmMsec64>& t = times();
    std::vector<int> order = shuffled(n);
    if (!randomOrder)
        std::sort(order.begin(), order.end());
    std::vector<xui32> ids(n);
    long fired = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            ent->mSetTimer(t[i], 1, onFire, &fired, &ids[i], nullptr, 0, TTM_10Msec, 0);
        for (int i = 0; i < n; i++)
            ent->mCancelTimer(ids[order[i]]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void mapSetCancel(benchmark::State& state, bool randomOrder) {
    const int n = (int)state.range(0);
    const std::vector<BkTTmMsec64>& t = times();
    std::vector<int> order = shuffled(n);
    if (!randomOrder)
        std::sort(order.begin(), order.end());
    MapQueue q;
    std::vector<MapQueue::iterator> ids(n);
    long fired = 0;
    BkTTmMsec64 now = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            ids[i] = q.emplace(now + t[i], MapTimer{onFire, &fired});
        for (int i = 0; i < n; i++)
            q.erase(ids[order[i]]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// A world with a 10 ms wheel for each order, made the process's timer world
// (the one bkTTmSet and bkTTmCancel act on) for the runs of that order: a
// run then finds the pool as the earlier runs of the same order left it,
// not as the other order scrambled it.
BkWorld* publicWorld(bool randomOrder) {
    static BkWorld* w[2] = {nullptr, nullptr};
    BkWorld*& mine = w[randomOrder ? 1 : 0];
    if (mine == nullptr) {
        g_logLev = 0;
        BkWorldOpt opt;
        bkWorldOptSetDefault(bkWorld_Select, &opt);
        opt.mIsUseSignalHandler = uFalse;
        static char a0[] = "/bench/BkTTmBench";
        static char* argv[] = {a0, nullptr};
        g_BkTTmWorld = nullptr;
        if (bkWorldInit(bkWorld_Select, 1, argv, opt, &mine) != bkRtn_SUCCESS ||
            bkTTmInit(mine, TTM_10Msec) != bkRtn_SUCCESS) {
            fprintf(stderr, "world or wheel set-up failed\n");
            exit(1);
        }
    }
    g_BkTTmWorld = mine;
    return mine;
}

void publicSetCancel(benchmark::State& state, bool randomOrder) {
    const int n = (int)state.range(0);
    publicWorld(randomOrder);
    g_logLev = 0;
    const std::vector<BkTTmMsec64>& t = times();
    std::vector<int> order = shuffled(n);
    if (!randomOrder)
        std::sort(order.begin(), order.end());
    std::vector<xui32> ids(n);
    long fired = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            if (bkTTmSet(t[i], 1, onFire, &fired, &ids[i], nullptr, 0, TTM_10Msec, 0) !=
                bkRtn_SUCCESS) {
                state.SkipWithError("bkTTmSet failed");
                return;
            }
        for (int i = 0; i < n; i++)
            bkTTmCancel(ids[order[i]]);
    }
    // Every id is stale once cancelled.
    BkTTm probe;
    if (bkTTmGetUserTTm(ids[0], &probe) == bkRtn_SUCCESS)
        state.SkipWithError("a cancelled timer is still known");
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Public_SetCancel_ArmingOrder(benchmark::State& s) {
    publicSetCancel(s, false);
}
void BM_Public_SetCancel_RandomOrder(benchmark::State& s) {
    publicSetCancel(s, true);
}

void BM_Wheel_SetCancel_ArmingOrder(benchmark::State& s) {
    wheelSetCancel(s, false);
}
void BM_Multimap_SetCancel_ArmingOrder(benchmark::State& s) {
    mapSetCancel(s, false);
}
void BM_Wheel_SetCancel_RandomOrder(benchmark::State& s) {
    wheelSetCancel(s, true);
}
void BM_Multimap_SetCancel_RandomOrder(benchmark::State& s) {
    mapSetCancel(s, true);
}

void BM_Wheel_Fire(benchmark::State& state) {
    const int n = (int)state.range(0);
    Wheel wh(n);
    BkMTmEntity* ent = wh.ent;
    BkTTmEntity* root = ent->mTTmEnt10Msec;
    const std::vector<BkTTmMsec64>& t = times();
    long fired = 0;
    xui32 id;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            ent->mSetTimer(t[i], 1, onFire, &fired, &id, nullptr, 0, TTM_10Msec, 0);
        for (BkTTmMsec64 ms = 0; ms <= kLongest + kTick; ms += kTick)
            root->mUnitTickHandle();
    }
    if (fired != (long)state.iterations() * n)
        state.SkipWithError("not every wheel timer fired");
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Multimap_Fire(benchmark::State& state) {
    const int n = (int)state.range(0);
    const std::vector<BkTTmMsec64>& t = times();
    MapQueue q;
    long fired = 0;
    BkTTmMsec64 now = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            BkTTmMsec64 given = (t[i] + kTick - 1) / kTick * kTick;
            q.emplace(now + given, MapTimer{onFire, &fired});
        }
        for (BkTTmMsec64 end = now + kLongest + kTick; now <= end; now += kTick) {
            while (!q.empty() && q.begin()->first <= now) {
                MapTimer m = q.begin()->second;
                q.erase(q.begin());
                BkTTm ttm = {};
                ttm.mUserPtr = m.userPtr;
                m.handle(&ttm);
            }
        }
    }
    if (fired != (long)state.iterations() * n)
        state.SkipWithError("not every queued timer fired");
    state.SetItemsProcessed(state.iterations() * n);
}

#define TTM_SIZES Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Wheel_SetCancel_ArmingOrder)->TTM_SIZES;
BENCHMARK(BM_Multimap_SetCancel_ArmingOrder)->TTM_SIZES;
BENCHMARK(BM_Wheel_SetCancel_RandomOrder)->TTM_SIZES;
BENCHMARK(BM_Multimap_SetCancel_RandomOrder)->TTM_SIZES;
BENCHMARK(BM_Wheel_Fire)->TTM_SIZES;
BENCHMARK(BM_Multimap_Fire)->TTM_SIZES;
BENCHMARK(BM_Public_SetCancel_ArmingOrder)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Public_SetCancel_RandomOrder)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<benchratio::Pair> pairs;
    const char* mm = "std::multimap keyed by expiry, cancelled by iterator";
    // What every public set and cancel must do, whatever it is measured against.
    const char* bound = "a cancel takes its timer out of its slot at once, lowers the slot's count "
                        "and gives the node back to its free list with a new magic (the id is "
                        "stale at once); a set takes a node and fills it with the caller's time, "
                        "handler, pointer and argument";
    for (const char* what : {"SetCancel_ArmingOrder", "SetCancel_RandomOrder"})
        pairs.push_back({std::string("public bkTTmSet/bkTTmCancel ") + what + " 100000",
                         std::string("BM_Public_") + what + "/100000",
                         std::string("BM_Multimap_") + what + "/100000", mm, bound});
    for (const char* what : {"SetCancel_ArmingOrder", "SetCancel_RandomOrder", "Fire"})
        for (const char* n : {"100000", "1000000"})
            pairs.push_back({std::string("detached wheel ") + what + " " + n,
                             std::string("BM_Wheel_") + what + "/" + n,
                             std::string("BM_Multimap_") + what + "/" + n, mm, ""});
    return benchratio::run(argc, argv, pairs, 5);
}
