// Look-ups in the IPC segment's global-block hash (16,193 buckets, the light
// key function the segment's format fixes) and local-block hash, beside
// std::unordered_map over the same keys. The global table holds 32,400 block
// instances of other hosts (60 hosts x 60 blocks x 9 instances), half its
// room; the local one 240 of this host.
#include "BenchRatio.h"
#include "IpcShm.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The keys are what the IPC manager and the relays store and what the
// destination checks look up: ipcShmGBlkKey of a block instance's physical
// address (instance, block, host, then 0x0F), hashed with the light key
// function the segment's head names, which every attached process must use
// to find the same bucket. That function folds the four bytes into
// inst*8 ^ blk*4 ^ host*2 ^ 15: always odd, and below 256 for these IDs, so
// the 32,400 keys share 128 of the 16,193 buckets (chains of about 253) and
// a hit walks about 127 entries. No physical address reaches more than 650
// buckets. The look-up time is bounded by that placement, not by the cost of
// a step of the walk: the same keys under the short-key function take about
// a tenth of it.
struct GTable {
    GTable() {
        size = IpcGBlkInfoShmHash::mRequiredSize(4, 16193, 4);
        mem.reset(new xui64[size / 8]);
        h = reinterpret_cast<IpcGBlkInfoShmHash*>(mem.get());
        h->mInit(size, nullptr, 4, genKeyMethodChoiceLightKey, 16193, 4);
        for (xui32 host = 1; host <= 60; ++host)
            for (xui32 blk = 1; blk <= 60; ++blk)
                for (xui32 inst = 0; inst < 9; ++inst) {
                    IpcGBlkInfo r;
                    memset(static_cast<void*>(&r), 0, sizeof(r));
                    r.mPhID.u.mHostID = host;
                    r.mPhID.u.mBlkID = blk;
                    r.mPhID.u.mInstID = inst;
                    const xui32 key = ipcShmGBlkKey(r.mPhID);
                    h->mInsert(&key, 4, &r);
                    keys.push_back(key);
                    base.emplace(key, r);
                }
        // Entries a hit compares, and the buckets in use, by the table's own
        // walk of each key's chain.
        std::set<xui32> seen;
        double compared = 0;
        for (const xui32 key : keys) {
            h->mRewind(&key, 4);
            void* k = nullptr;
            xui32 ks = 0;
            IpcGBlkInfo* r = nullptr;
            xui32 n = 0;
            while (h->mNext(&k, &ks, &r)) {
                ++n;
                if (ks == 4 && memcmp(k, &key, 4) == 0)
                    break;
            }
            compared += n;
            seen.insert(
                genKeyFnOfChoice(h->mMethodChoice)(const_cast<xui32*>(&key), 4, h->mNumBuckets) %
                h->mNumBuckets);
        }
        perHit = compared / keys.size();
        bucketsUsed = seen.size();
    }
    xsize_t size;
    std::unique_ptr<xui64[]> mem;
    IpcGBlkInfoShmHash* h;
    std::vector<xui32> keys;
    std::unordered_map<xui32, IpcGBlkInfo> base;
    double perHit;
    size_t bucketsUsed;
};

GTable& gtable() {
    static GTable t;
    return t;
}

void BM_GBlkLookup(benchmark::State& state) {
    GTable& t = gtable();
    size_t i = 0;
    for (auto _ : state) {
        IpcGBlkInfo* r = nullptr;
        const xui32 k = t.keys[(i += 7919) % t.keys.size()];
        benchmark::DoNotOptimize(t.h->mLookup(&k, 4, &r));
        benchmark::DoNotOptimize(r);
    }
    state.counters["compared_per_hit"] = t.perHit;
    state.SetLabel("BOUNDED by the fixed design: the light key function puts the keys on " +
                   std::to_string(t.bucketsUsed) + " of " + std::to_string(t.h->mNumBuckets) +
                   " buckets");
}
BENCHMARK(BM_GBlkLookup);

void BM_GBlkLookupStdMap(benchmark::State& state) {
    GTable& t = gtable();
    size_t i = 0;
    for (auto _ : state) {
        const xui32 k = t.keys[(i += 7919) % t.keys.size()];
        auto it = t.base.find(k);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_GBlkLookupStdMap);

void BM_LBlkLookup(benchmark::State& state) {
    const xsize_t size = IpcLBlkInfoShmHash::mRequiredSize(2, 65, 4);
    std::unique_ptr<xui64[]> mem(new xui64[size / 8]);
    IpcLBlkInfoShmHash* h = reinterpret_cast<IpcLBlkInfoShmHash*>(mem.get());
    h->mInit(size, nullptr, 2, genKeyMethodChoiceLightKey, 65, 4);
    std::vector<IpcLBlkInfoKey> keys;
    for (xui8 blk = 1; blk <= 60; ++blk)
        for (xui8 inst = 0; inst < 4; ++inst) {
            IpcLBlkInfo r;
            memset(static_cast<void*>(&r), 0, sizeof(r));
            IpcLBlkInfoKey k{blk, inst};
            h->mInsert(&k, 2, &r);
            keys.push_back(k);
        }
    size_t i = 0;
    for (auto _ : state) {
        IpcLBlkInfo* r = nullptr;
        const IpcLBlkInfoKey& k = keys[(i += 7) % keys.size()];
        benchmark::DoNotOptimize(h->mLookup(&k, 2, &r));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LBlkLookup);

void BM_LBlkLookupStdMap(benchmark::State& state) {
    std::unordered_map<xui16, IpcLBlkInfo> m;
    std::vector<xui16> keys;
    for (xui32 blk = 1; blk <= 60; ++blk)
        for (xui32 inst = 0; inst < 4; ++inst) {
            IpcLBlkInfo r;
            memset(static_cast<void*>(&r), 0, sizeof(r));
            const xui16 k = (xui16)(blk | inst << 8);
            m.emplace(k, r);
            keys.push_back(k);
        }
    size_t i = 0;
    for (auto _ : state) {
        auto it = m.find(keys[(i += 7) % keys.size()]);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_LBlkLookupStdMap);

} // namespace

int main(int argc, char** argv) {
    std::vector<benchratio::Pair> pairs = {
        {"global-block look-up vs std::unordered_map", "BM_GBlkLookup", "BM_GBlkLookupStdMap",
         "std::unordered_map<xui32, IpcGBlkInfo> over the same keys in one process",
         "the segment's format fixes the light key function (each byte folded in by shift and "
         "XOR) over the 4-byte address and 16,193 buckets: these 32,400 addresses fall into "
         "128 buckets, chains of up to 262 entries walked through offsets"},
        {"local-block look-up vs std::unordered_map", "BM_LBlkLookup", "BM_LBlkLookupStdMap",
         "std::unordered_map<xui16, IpcLBlkInfo> over the same keys in one process",
         "the segment's format fixes the light key function over the 2-byte key, 67 buckets "
         "and chains walked through offsets"},
    };
    return benchratio::run(argc, argv, pairs, 5);
}
