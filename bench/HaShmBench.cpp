// Look-ups of the HA segment through the handle, which checks the array
// head (and each offset word it reads) on every look-up, next to the same
// selection done straight on the shared array with its unchecked mFind.
// The segment holds 128 clusters of two servers each (256 servers, every
// one running block 40 and one block of its own), capacities 512/1024/1024.
#include "BenchRatio.h"
#include "HaNoopCfg.h"
#include "HaShm.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// Times two kinds of query, the clusters whose servers run a block and one server by its id, each
// once through a HaShm handle and once by a hand-written loop over that handle's mVServerArray. A
// made-up configuration fills the segment through one handle, and a second handle does the
// reading. Both live in one static Node that the four benchmarks share, so they all query the same
// data.
const int kKey = 0x3FF2;

class BenchCfg : public hatest::NoopCfg {
  public:
    xui32 GetHostList(HaCfgHost* p) override {
        memset(static_cast<void*>(p), 0, sizeof(*p));
        p[0].mHostID = 1;
        return 1;
    }
    xui32 GetVClustList(xHostID, HaCfgVClust* p) override {
        // Must agree with GetVServerList, which derives the cluster as s / 2: cluster 2 lists
        // servers 4 and 5, and both 4 / 2 and 5 / 2 give 2.
        for (xui32 c = 0; c < 128; ++c) {
            memset(static_cast<void*>(&p[c]), 0, sizeof(p[c]));
            p[c].mVCID = (xVClustID)c;
            p[c].mVServerNum = 2;
            p[c].mVServer[0] = (xVServerID)(2 * c);
            p[c].mVServer[1] = (xVServerID)(2 * c + 1);
        }
        return 128;
    }
    xui32 GetVServerList(xHostID, HaCfgVServer* p) override {
        for (xui32 s = 0; s < 256; ++s) {
            memset(static_cast<void*>(&p[s]), 0, sizeof(p[s]));
            p[s].mVSID = (xVServerID)s;
            p[s].mVCID = (xVClustID)(s / 2);
            p[s].mHostID = 1;
            p[s].mBlockNum = 2;
            // Server 40 gets block 40 in both slots, so a scan for that block has to stop at its
            // first hit or it would take this server twice.
            p[s].mBlockID[0] = (xBlockID)s;
            p[s].mBlockID[1] = 40;
        }
        return 256;
    }
    xui32 GetVIPList(HaCfgVIP*) override { return 0; }
    void GetMaxCapa(xui32* a, xui32* b, xui32* c) override {
        *a = 512;
        *b = 1024;
        *c = 1024;
    }
};

// The loading handle comes first and fills the segment before the reader is made on the same key.
// Both are given a pointer to cfg, which as a member outlives the deletes in the destructor body.
struct Node {
    Node() {
        g_logLev = 0;
        daemon = new HaShm(uTrue, kKey, &cfg);
        daemon->mInitLoading();
        reader = new HaShm(uFalse, kKey, &cfg);
    }
    ~Node() {
        delete reader;
        delete daemon; // removes the segment
    }
    BenchCfg cfg;
    HaShm* daemon;
    HaShm* reader;
};

// Built on the first call, which each benchmark makes before its timed loop, so loading is not
// measured.
Node& node() {
    static Node n;
    return n;
}

// The distinct clusters of the servers that run block 40.
void BM_HaShmClusterIdsOfBlock(benchmark::State& st) {
    HaShm* r = node().reader;
    xui8 ids[256];
    xui32 n = 0;
    for (auto _ : st) {
        r->mGetVClustIDByBlockID(40, ids, &n);
        benchmark::DoNotOptimize(ids[n - 1]);
    }
}

void BM_PlainArrayClusterIdsOfBlock(benchmark::State& st) {
    HaShmVServerArray* a = node().reader->mVServerArray;
    static HaVServer scratch[256];
    xui8 ids[256];
    for (auto _ : st) {
        xui32 vs = 0, n = 0;
        // The bound of 256 keeps scratch from overflowing, as each id adds at most one record.
        for (xui32 s = 0; s < a->mMaxEleId && s < 256; ++s) {
            HaVServer* r = nullptr;
            if (!a->mFind(s, &r))
                continue;
            for (xui32 b = 0; b < r->mBlockNum; ++b)
                if (r->mBlockID[b] == 40) {
                    scratch[vs++] = *r;
                    break;
                }
        }
        // Keeps the first sighting of each cluster: servers 0 and 1 both name cluster 0, so the
        // second is dropped and 256 records shrink to 128 ids.
        for (xui32 i = 0; i < vs; ++i) {
            bool seen = false;
            for (xui32 k = 0; k < n && !seen; ++k)
                seen = ids[k] == scratch[i].mVClustID;
            if (!seen)
                ids[n++] = scratch[i].mVClustID;
        }
        benchmark::DoNotOptimize(ids[n - 1]);
    }
}

void BM_HaShmServerById(benchmark::State& st) {
    HaShm* r = node().reader;
    HaVServer out;
    xui32 id = 0;
    for (auto _ : st) {
        // The mask walks ids 0 to 255 and then starts over (256 & 0xFF is 0), so every look-up
        // asks for a configured server.
        benchmark::DoNotOptimize(r->mGetVServer((xVServerID)(id++ & 0xFF), &out));
    }
}

void BM_PlainArrayServerById(benchmark::State& st) {
    HaShmVServerArray* a = node().reader->mVServerArray;
    HaVServer out;
    xui32 id = 0;
    for (auto _ : st) {
        HaVServer* r = nullptr;
        if (a->mFind(id++ & 0xFF, &r))
            memcpy(&out, r, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(BM_HaShmClusterIdsOfBlock);
BENCHMARK(BM_PlainArrayClusterIdsOfBlock);
BENCHMARK(BM_HaShmServerById);
BENCHMARK(BM_PlainArrayServerById);

int main(int argc, char** argv) {
    const char* plain = "the same selection straight on the shared array with its unchecked mFind";
    std::vector<benchratio::Pair> pairs = {
        {"cluster ids of the servers running a block", "BM_HaShmClusterIdsOfBlock",
         "BM_PlainArrayClusterIdsOfBlock", plain, ""},
        {"server by id", "BM_HaShmServerById", "BM_PlainArrayServerById", plain, ""},
    };
    return benchratio::run(argc, argv, pairs, 5);
}
