// Wheel timers against a std::multimap timer queue doing the same work:
// arming and cancelling 100,000 timers, and firing 100,000 timers. The wheel
// is detached (ticked here, no clock); the queue is keyed by expiry and
// cancelled through the iterator it handed out, its most favourable form.
#include "BkTTm.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

namespace {

const int kTimers = 100000;
const xui32 kTick = 10;              // the 10 ms resolution
const BkTTmMsec64 kLongest = 9990;  // its longest time

const std::vector<BkTTmMsec64>& times()
{
    static std::vector<BkTTmMsec64> t;
    if (t.empty()) {
        std::mt19937 gen(7);
        std::uniform_int_distribution<BkTTmMsec64> d(1, kLongest);
        for (int i = 0; i < kTimers; i++)
            t.push_back(d(gen));
    }
    return t;
}

Boolean onFire(BkTTm* t)
{
    ++*static_cast<long*>(t->mUserPtr);
    return uFalse;
}

BkMTmEntity* wheel()
{
    static BkMTmEntity* ent = nullptr;
    if (ent == nullptr) {
        g_logLev = 0;
        ent = new BkMTmEntity;
        ent->mInitDetached(TTM_10Msec, 0);
        ent->mPreAllocNode(0, kTimers);
    }
    return ent;
}

// The queue the wheel is measured against.
struct MapTimer {
    BkTTmHandle handle;
    void* userPtr;
};
typedef std::multimap<BkTTmMsec64, MapTimer> MapQueue;

void BM_Wheel_SetCancel(benchmark::State& state)
{
    BkMTmEntity* ent = wheel();
    const std::vector<BkTTmMsec64>& t = times();
    std::vector<xui32> ids(kTimers);
    long fired = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTimers; i++)
            ent->mSetTimer(t[i], 1, onFire, &fired, &ids[i], nullptr, 0, TTM_10Msec, 0);
        for (int i = 0; i < kTimers; i++)
            ent->mCancelTimer(ids[i]);
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_Multimap_SetCancel(benchmark::State& state)
{
    const std::vector<BkTTmMsec64>& t = times();
    MapQueue q;
    std::vector<MapQueue::iterator> ids(kTimers);
    long fired = 0;
    BkTTmMsec64 now = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTimers; i++)
            ids[i] = q.emplace(now + t[i], MapTimer{onFire, &fired});
        for (int i = 0; i < kTimers; i++)
            q.erase(ids[i]);
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_Wheel_Fire(benchmark::State& state)
{
    BkMTmEntity* ent = wheel();
    BkTTmEntity* root = ent->mTTmEnt10Msec;
    const std::vector<BkTTmMsec64>& t = times();
    long fired = 0;
    xui32 id;
    for (auto _ : state) {
        for (int i = 0; i < kTimers; i++)
            ent->mSetTimer(t[i], 1, onFire, &fired, &id, nullptr, 0, TTM_10Msec, 0);
        for (BkTTmMsec64 ms = 0; ms <= kLongest + kTick; ms += kTick)
            root->mUnitTickHandle();
    }
    if (fired != (long)state.iterations() * kTimers)
        state.SkipWithError("not every wheel timer fired");
    state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_Multimap_Fire(benchmark::State& state)
{
    const std::vector<BkTTmMsec64>& t = times();
    MapQueue q;
    long fired = 0;
    BkTTmMsec64 now = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTimers; i++) {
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
    if (fired != (long)state.iterations() * kTimers)
        state.SkipWithError("not every queued timer fired");
    state.SetItemsProcessed(state.iterations() * kTimers);
}

BENCHMARK(BM_Wheel_SetCancel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multimap_SetCancel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wheel_Fire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multimap_Fire)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
