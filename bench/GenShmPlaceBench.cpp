// The placement of a load's identity rows at the entries their row ids
// name (GenShmHash2::mPlaceAt, absent keys, as DhLocLoad places the rows of
// an empty table): 1.25 million identities into a table with room for
// twice as many (SldUidHash in a System V segment of about 410 MB), in the
// order the load reads them, against the anchor: the same keys placed at
// ids 0..N-1, one entry after the other.
// - BM_Place/1/0: ids with gaps, N distinct ids drawn at random below the
//   room, in key order (half the entries freed at random, as deletes leave
//   them);
// - BM_Place/2/0: the same ids in random order of the keys (rows inserted at
//   any time): every row's entry lies anywhere in the segment;
// - BM_Place/3/D: the ids of /2/0, each row's entry and bucket fetched D rows
//   ahead of its placement (mPrefetchAt), as the load that reads a few rows
//   ahead does: D = 4, 8, 16 against each other say how far ahead pays.
// The key chains hash the same in all four. The table is cleaned, outside
// the timing, before every pass; its pages stay touched.
#include "BenchRatio.h"
#include "GenShmHash2.h"

#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

const xui32 kRows = 1250000;
const xui32 kVc = 3;

enum Order { orderDense, orderGapped, orderScattered, orderScatteredAhead };

struct Table {
    SldUidHash* tbl = nullptr;
    std::vector<std::string> keys;
    std::vector<xui32> ids[3]; // dense, gapped, scattered
};

Table& table() {
    static Table t;
    if (t.tbl != nullptr)
        return t;
    const xui32 room = 2 * kRows;
    const xui32 nb = room / 4 + 1;
    const xsize_t size = SldUidHash::mGetRequiredSize(1, 128, nb, 4);
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* p = id < 0 ? (void*)-1 : shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("GenShmPlaceBench: segment");
        exit(1);
    }
    shmctl(id, IPC_RMID, nullptr); // gone when the process ends
    memset(p, 0, size);
    t.tbl = new SldUidHash(static_cast<xc8*>(p), 0);
    xui32 vc = kVc;
    if (!t.tbl->mInit(size, 128, genKeyMethodChoiceUnDetermined, nb, 4, nullptr, nullptr, nullptr,
                      7, 1, &vc, nullptr, uTrue) ||
        t.tbl->mGetMaxEleNum() < room) {
        fprintf(stderr, "GenShmPlaceBench: mInit: %s\n", errorData.string);
        exit(1);
    }
    t.keys.resize(kRows);
    char k[64];
    for (xui32 i = 0; i < kRows; ++i) {
        const int n = snprintf(k, sizeof k, "sip:user%07u@example.com", i);
        t.keys[i].assign(k, (size_t)n);
    }
    // The draw of the load benchmark: gapped ids are N distinct ids below
    // 2N in key order, scattered ones the same in random order.
    t.ids[orderDense].resize(kRows);
    std::iota(t.ids[orderDense].begin(), t.ids[orderDense].end(), 0u);
    std::vector<xui32> all(room);
    std::iota(all.begin(), all.end(), 0u);
    std::mt19937 random(kVc);
    std::shuffle(all.begin(), all.end(), random);
    all.resize(kRows);
    t.ids[orderScattered] = all;
    std::sort(all.begin(), all.end());
    t.ids[orderGapped] = all;
    return t;
}

void BM_Place(benchmark::State& state) {
    Table& t = table();
    const Order order = (Order)state.range(0);
    const std::vector<xui32>& ids = t.ids[order == orderScatteredAhead ? orderScattered : order];
    const xui32 ahead = order == orderScatteredAhead ? (xui32)state.range(1) : 0;
    SldPrcAddr a = {1, 1};
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.tbl->mClean(kVc);
        state.ResumeTiming();
        xui32 placed = 0;
        for (xui32 i = 0; i < kRows; ++i) {
            if (ahead != 0 && i + ahead < kRows)
                t.tbl->mPrefetchAt(kVc, ids[i + ahead], t.keys[i + ahead].data(),
                                   (xui32)t.keys[i + ahead].size());
            xui32 at = 0;
            placed += t.tbl->mPlaceAt(kVc, ids[i], (void*)t.keys[i].data(), (xui32)t.keys[i].size(),
                                      &a, true, &at) == genShmPlace_Done &&
                      at == ids[i];
        }
        if (placed != kRows) {
            state.SkipWithError("a row not placed at its own entry");
            break;
        }
        rows += placed;
    }
    state.SetItemsProcessed(rows);
}

BENCHMARK(BM_Place)
    ->Args({orderDense, 0})
    ->Args({orderGapped, 0})
    ->Args({orderScattered, 0})
    ->Args({orderScatteredAhead, 4})
    ->Args({orderScatteredAhead, 8})
    ->Args({orderScatteredAhead, 16})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    const char* dense = "the same keys placed at ids 0..N-1 in the same table";
    std::vector<benchratio::Pair> pairs = {
        {"1.25 million ids with gaps, in key order", "BM_Place/1/0", "BM_Place/0/0", dense, ""},
        {"1.25 million ids in random order", "BM_Place/2/0", "BM_Place/0/0", dense, ""},
        {"the same, each entry prefetched 8 rows ahead", "BM_Place/3/8", "BM_Place/0/0", dense, ""},
        {"random order: prefetched 4 rows ahead against not", "BM_Place/3/4", "BM_Place/2/0",
         "the same placements without the prefetch", ""},
        {"random order: prefetched 8 rows ahead against not", "BM_Place/3/8", "BM_Place/2/0",
         "the same placements without the prefetch", ""},
        {"random order: prefetched 16 rows ahead against not", "BM_Place/3/16", "BM_Place/2/0",
         "the same placements without the prefetch", ""},
    };
    return benchratio::run(argc, argv, pairs, 10);
}
