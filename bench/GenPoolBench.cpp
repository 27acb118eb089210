// Send-queue traffic through GenPool against a std::deque of byte vectors:
// bursts of appends followed by taking everything back, as a connection's
// queue sees when its socket blocks and then drains. Records of 64 and 1024
// bytes; the pool is sized so the steady state never grows it.
//
// Filling to the cap, as the send queue of a peer that never reads does: a
// 64 KiB pool growing by 64 KiB steps until 16 MiB, with 1000-byte records,
// next to the same growth done by copying the queue into a fresh buffer at
// each step (what every step used to cost) and to a std::vector that grows
// by doubling.
//
// Every case runs in steady state: its buffers come from heap memory that
// earlier iterations have already touched. Left to itself, glibc serves a
// block of 16 MiB either from fresh mapped pages (a page fault for every
// 4 KiB written) or from the heap, and moves that threshold as blocks are
// freed, so whether a case paid for page faults depended on the cases that
// ran before it: the vector anchor's rounds differed a hundred-fold.
#include "BenchRatio.h"
#include "GenPool.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

const int kBurst = 256;

void BM_GenPoolBurst(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    GenPool pool(4 * 1024 * 1024, 0, 65536);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++)
            pool.mSetPayload(msg.data(), len, nullptr);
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

void BM_DequeBurst(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    std::deque<std::vector<char>> q;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++)
            q.emplace_back(msg.begin(), msg.end());
        for (int i = 0; i < kBurst; i++) {
            benchmark::DoNotOptimize(q.front()[len - 1]);
            q.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(len));
}

// One in, one out with a standing backlog: the ring keeps wrapping.
void BM_GenPoolSteady(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    GenPool pool(65536, 0, 65536); // the connections' default queue
    for (int i = 0; i < 32; i++)
        pool.mSetPayload(msg.data(), len, nullptr);
    for (auto _ : state) {
        pool.mSetPayload(msg.data(), len, nullptr);
        void* p = nullptr;
        xui16 l = 0;
        pool.mGetPayload(&p, &l);
        benchmark::DoNotOptimize(static_cast<xc8*>(p)[l - 1]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DequeSteady(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<xc8> msg(len, 'm');
    std::deque<std::vector<char>> q;
    for (int i = 0; i < 32; i++)
        q.emplace_back(msg.begin(), msg.end());
    for (auto _ : state) {
        q.emplace_back(msg.begin(), msg.end());
        benchmark::DoNotOptimize(q.front()[len - 1]);
        q.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}

const xui32 kStep = 65536;
const xui32 kCap = 16 * 1024 * 1024;
const size_t kRec = 1000;

void BM_GenPoolFillToCap(benchmark::State& state) {
    std::vector<xc8> msg(kRec, 'm');
    for (auto _ : state) {
        GenPool pool(kStep, 0, kStep);
        pool.mMaxGrowSize = kCap;
        while (pool.mSetPayload(msg.data(), kRec, nullptr)) {
        }
        benchmark::DoNotOptimize(pool.mQueue);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCap));
}

void BM_CopyEachStepFillToCap(benchmark::State& state) {
    std::vector<xc8> msg(kRec, 'm');
    for (auto _ : state) {
        size_t size = kStep, used = 0;
        xc8* q = static_cast<xc8*>(std::calloc(size, 1));
        while (true) {
            if (used + kRec + 40 > size) {
                if (size + kStep > kCap)
                    break;
                xc8* n = static_cast<xc8*>(std::calloc(size + kStep, 1));
                std::memcpy(n, q, used);
                std::free(q);
                q = n;
                size += kStep;
            }
            std::memcpy(q + used + 40, msg.data(), kRec);
            used += kRec + 40;
        }
        benchmark::DoNotOptimize(q);
        std::free(q);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCap));
}

void BM_VectorFillToCap(benchmark::State& state) {
    std::vector<xc8> msg(kRec, 'm');
    for (auto _ : state) {
        std::vector<xc8> q;
        while (q.size() + kRec + 40 <= kCap) {
            q.resize(q.size() + 40);
            q.insert(q.end(), msg.begin(), msg.end());
        }
        benchmark::DoNotOptimize(q.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCap));
}

} // namespace

BENCHMARK(BM_GenPoolFillToCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyEachStepFillToCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorFillToCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenPoolBurst)->Arg(64)->Arg(1024);
BENCHMARK(BM_DequeBurst)->Arg(64)->Arg(1024);
BENCHMARK(BM_GenPoolSteady)->Arg(64)->Arg(1024);
BENCHMARK(BM_DequeSteady)->Arg(64)->Arg(1024);

int main(int argc, char** argv) {
    // Fixed thresholds (which also stop glibc moving them): blocks up to
    // 32 MiB come from the heap, and freed heap memory stays with the
    // process, so no case's block is fresh pages after its first iteration.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    // The heap grown and touched once to more than any case holds at a time
    // (a 16 MiB queue and the copy it grows into), so that not even the
    // first round of a case that runs one iteration pays for fresh pages.
    {
        std::vector<std::vector<char>> warm;
        for (int i = 0; i < 3; i++)
            warm.emplace_back(20 * 1024 * 1024, 'w');
        benchmark::DoNotOptimize(warm.back().data());
    }
    std::vector<benchratio::Pair> pairs = {
        {"fill to 16 MiB by 64 KiB steps vs copying each step", "BM_GenPoolFillToCap",
         "BM_CopyEachStepFillToCap",
         "the same steps, each copying the queue into a fresh zeroed buffer", ""},
        {"fill to 16 MiB by 64 KiB steps vs std::vector", "BM_GenPoolFillToCap",
         "BM_VectorFillToCap", "std::vector<char> growing by doubling, the same bytes appended",
         ""},
    };
    for (const char* n : {"64", "1024"}) {
        const std::string sz = std::string("/") + n;
        pairs.push_back({std::string("bursts of 256 records of ") + n + " bytes vs std::deque",
                         "BM_GenPoolBurst" + sz, "BM_DequeBurst" + sz,
                         "std::deque<std::vector<char>>, one vector per record", ""});
        pairs.push_back({std::string("one in, one out, ") + n + " bytes vs std::deque",
                         "BM_GenPoolSteady" + sz, "BM_DequeSteady" + sz,
                         "std::deque<std::vector<char>> with the same backlog of 32", ""});
    }
    return benchratio::run(argc, argv, pairs, 5);
}
