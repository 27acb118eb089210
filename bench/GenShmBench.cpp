// Lock path of shared tables (the bare mutex and the tables' lock over it)
// and the key functions of their hashes, beside std::hash<std::string_view>
// over the same identities.
#include "BenchRatio.h"
#include "GenKeyFn.h"
#include "GenShm.h"
#include "GenShmLock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

static void BM_GenMutexLockUnlock(benchmark::State& state) {
    static GenMutex m; // process-shared mutex, uncontended
    m.mInit();
    for (auto _ : state) {
        m.mLock();
        m.mUnlock();
    }
    m.mDestroy();
}
BENCHMARK(BM_GenMutexLockUnlock);

// The tables' lock over the same kind of mutex: the owner-died check and the
// handle cost beside the bare mutex above.
static void BM_GenShmLockMutexLockUnlock(benchmark::State& state) {
    static GenMutex m;
    static GenSem s;
    GenShmLock lock(m, s, GenShmLock::Texts{"", "no lock set up"});
    lock.mUseMutex();
    for (auto _ : state) {
        Boolean died = uFalse;
        lock.mLock(&died);
        lock.mUnlock();
        benchmark::DoNotOptimize(died);
    }
    lock.mTearDown();
}
BENCHMARK(BM_GenShmLockMutexLockUnlock);

// 1024 SIP-like identities of exactly len bytes.
static std::vector<std::string> identities(size_t len) {
    std::vector<std::string> v;
    char buf[96];
    for (int i = 0; i < 1024; ++i) {
        snprintf(buf, sizeof buf, "sip:+8210%08d@ims.mnc001.mcc450.3gppnetwork.org", i * 7919);
        std::string s(buf);
        while (s.size() < len)
            s += s;
        s.resize(len);
        v.push_back(s);
    }
    return v;
}

static const xui32 kBuckets = 65537;

template <GenKeyMethodFn Fn> static void BM_KeyFn(benchmark::State& state) {
    auto keys = identities((size_t)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys[i++ & 1023];
        benchmark::DoNotOptimize(Fn((void*)k.data(), (xui32)k.size(), kBuckets));
    }
}

static void BM_StdHash(benchmark::State& state) {
    auto keys = identities((size_t)state.range(0));
    std::hash<std::string_view> h;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys[i++ & 1023];
        benchmark::DoNotOptimize((xui32)(h(std::string_view(k)) % kBuckets));
    }
}

#define KEY_LENS ->Arg(16)->Arg(32)->Arg(48)->Arg(64)
BENCHMARK(BM_StdHash) KEY_LENS;
BENCHMARK_TEMPLATE(BM_KeyFn, genKeyFnLight) KEY_LENS;
BENCHMARK_TEMPLATE(BM_KeyFn, genKeyFnDefBelow16Byte) KEY_LENS;
BENCHMARK_TEMPLATE(BM_KeyFn, genKeyFnDefOver16Byte) KEY_LENS;
BENCHMARK_TEMPLATE(BM_KeyFn, genKeyFnDefaultOld) KEY_LENS;
BENCHMARK_TEMPLATE(BM_KeyFn, genKeyFnSHA1) KEY_LENS;

int main(int argc, char** argv) {
    std::vector<benchratio::Pair> pairs = {
        {"tables' lock vs the bare mutex", "BM_GenShmLockMutexLockUnlock", "BM_GenMutexLockUnlock",
         "the same process-shared robust mutex locked and unlocked without the tables' lock", ""},
    };
    // What each function computes is fixed: the processes that share a table
    // must find the same bucket for a key.
    const struct {
        const char* fn;
        const char* bound;
    } fns[] = {
        {"genKeyFnLight", "the bucket is the key's bytes folded by shift and XOR, one at a time, "
                          "modulo the bucket count"},
        {"genKeyFnDefBelow16Byte", "the bucket is lookup2 of the key modulo the bucket count"},
        {"genKeyFnDefOver16Byte",
         "the bucket is MurmurHash64A of the key (seed 0x12345678) modulo the bucket count"},
        {"genKeyFnDefaultOld",
         "the bucket is the old default function, a multiply and shift per byte, modulo the "
         "bucket count"},
        {"genKeyFnSHA1", "the bucket is the key's SHA-1 digest modulo the bucket count"},
    };
    for (const auto& f : fns)
        for (const char* n : {"16", "32", "48", "64"})
            pairs.push_back({std::string(f.fn) + ", " + n + "-byte keys",
                             std::string("BM_KeyFn<") + f.fn + ">/" + n,
                             std::string("BM_StdHash/") + n,
                             "std::hash<std::string_view> modulo the same bucket count", f.bound});
    return benchratio::run(argc, argv, pairs, 5);
}
