// Send-queue traffic through GenPool against a std::deque of byte vectors:
// bursts of appends followed by taking everything back, as a connection's
// queue sees when its socket blocks and then drains. Records of 64 and 1024
// bytes; the pool is sized so the steady state never grows it.
#include "GenPool.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

namespace {

const int kBurst = 256;

void BM_GenPoolBurst(benchmark::State& state)
{
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    GenPool pool(4 * 1024 * 1024, 0, 65536);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++) pool.mSetPayload(msg.data(), len, nullptr);
        for (int i = 0; i < kBurst; i++) {
            void* p = nullptr;
            xui16 l = 0;
            pool.mGetPayload(&p, &l);
            benchmark::DoNotOptimize(static_cast<xc8*>(p)[l - 1]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(len));
}

void BM_DequeBurst(benchmark::State& state)
{
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    std::deque<std::vector<char>> q;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++) q.emplace_back(msg.begin(), msg.end());
        for (int i = 0; i < kBurst; i++) {
            benchmark::DoNotOptimize(q.front()[len - 1]);
            q.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(len));
}

// One in, one out with a standing backlog: the ring keeps wrapping.
void BM_GenPoolSteady(benchmark::State& state)
{
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    GenPool pool(65536, 0, 65536);  // the connections' default queue
    for (int i = 0; i < 32; i++) pool.mSetPayload(msg.data(), len, nullptr);
    for (auto _ : state) {
        pool.mSetPayload(msg.data(), len, nullptr);
        void* p = nullptr;
        xui16 l = 0;
        pool.mGetPayload(&p, &l);
        benchmark::DoNotOptimize(static_cast<xc8*>(p)[l - 1]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DequeSteady(benchmark::State& state)
{
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    std::deque<std::vector<char>> q;
    for (int i = 0; i < 32; i++) q.emplace_back(msg.begin(), msg.end());
    for (auto _ : state) {
        q.emplace_back(msg.begin(), msg.end());
        benchmark::DoNotOptimize(q.front()[len - 1]);
        q.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_GenPoolBurst)->Arg(64)->Arg(1024);
BENCHMARK(BM_DequeBurst)->Arg(64)->Arg(1024);
BENCHMARK(BM_GenPoolSteady)->Arg(64)->Arg(1024);
BENCHMARK(BM_DequeSteady)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
