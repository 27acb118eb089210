// The user-location table at its full size: 1.25 million random identities
// of 20 to 40 characters in SldUidHash (a System V segment, the table-object
// calls the data house makes), beside a plain chained hash table in a
// System V segment with the same key function and the same lock, and beside
// std::unordered_map. Look-up and insert-under-lock per key; at the end the
// ratios to the chained table and the bytes per entry of each.
#include "GenKeyFn.h"
#include "GenShmHash2.h"
#include "GenUtil.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const xui32 kN = 1250000;
const xui32 kVc = 1;

const std::vector<std::string>& keys() {
    static std::vector<std::string> v;
    if (v.empty()) {
        std::mt19937_64 rng(0x23);
        const char alpha[] = "abcdefghijklmnopqrstuvwxyz0123456789.-_+";
        v.reserve(kN);
        for (xui32 i = 0; i < kN; ++i) {
            std::string s = "sip:";
            const size_t len = 20 + rng() % 21;
            while (s.size() < len)
                s += alpha[rng() % (sizeof(alpha) - 1)];
            v.push_back(std::move(s));
        }
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        std::shuffle(v.begin(), v.end(), rng);
    }
    return v;
}

// Look-ups in another order than the inserts.
const std::vector<xui32>& probeOrder() {
    static std::vector<xui32> o;
    if (o.empty()) {
        o.resize(keys().size());
        for (xui32 i = 0; i < o.size(); ++i)
            o[i] = i;
        std::shuffle(o.begin(), o.end(), std::mt19937_64(0x32));
    }
    return o;
}

xc8* sysvSegment(xsize_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        exit(1);
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        exit(1);
    }
    shmctl(id, IPC_RMID, nullptr); // gone when the process ends
    memset(p, 0, size);
    return static_cast<xc8*>(p);
}

std::map<std::string, double> gBytesPerEntry;

// ---- the project: SldUidHash as the data house creates it
struct Project {
    Project() {
        const xui32 nb = kN / 4 + 1;
        size = SldUidHash::mGetRequiredSize(1, 128, nb, 4);
        tbl = new SldUidHash(sysvSegment(size), 0);
        xui32 vc = kVc;
        if (!tbl->mInit(size, 128, genKeyMethodChoiceUnDetermined, nb, 4, nullptr, nullptr, nullptr,
                        7, 1, &vc, nullptr, uTrue)) {
            fprintf(stderr, "mInit: %s\n", errorData.string);
            exit(1);
        }
        gBytesPerEntry["GenShmHash2"] = (double)size / kN;
    }
    bool insert(const std::string& k, SldPrcAddr a) {
        return tbl->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, nullptr) != nullptr;
    }
    bool lookup(const std::string& k, SldPrcAddr* out) {
        SldPrcAddr* r;
        if (!tbl->mLookup(kVc, (void*)k.data(), (xui32)k.size(), &r, nullptr, nullptr, uFalse))
            return false;
        *out = *r;
        return true;
    }
    void clean() { tbl->mClean(kVc); }
    xsize_t size;
    SldUidHash* tbl;
};

// ---- the baseline: one chained table in a System V segment, entries with
// their keys inline, the same key function, a process-shared mutex.
struct Chained {
    struct Head {
        pthread_mutex_t mtx;
        xui32 P, E, used;
    };
    struct Ent {
        xui32 next;
        xui32 keyLen;
        SldPrcAddr obj;
        xc8 key[128];
    };
    Chained() {
        P = genUtilGetPrimNum(kN / 4 + 1);
        E = kN;
        size = sizeof(Head) + (xsize_t)P * 4 + (xsize_t)E * sizeof(Ent);
        xc8* b = sysvSegment(size);
        head = reinterpret_cast<Head*>(b);
        buckets = reinterpret_cast<xui32*>(b + sizeof(Head));
        ents = reinterpret_cast<Ent*>(b + sizeof(Head) + (xsize_t)P * 4);
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&head->mtx, &a);
        clean();
        gBytesPerEntry["chained"] = (double)size / kN;
    }
    xui32 bucket(const std::string& k) {
        return genKeyFnDefOver16Byte((void*)k.data(), (xui32)k.size(), P);
    }
    xui32 find(const std::string& k, xui32 b) {
        for (xui32 i = __atomic_load_n(&buckets[b], __ATOMIC_ACQUIRE); i != ~0u;
             i = __atomic_load_n(&ents[i].next, __ATOMIC_ACQUIRE))
            if (ents[i].keyLen == k.size() && memcmp(ents[i].key, k.data(), k.size()) == 0)
                return i;
        return ~0u;
    }
    bool insert(const std::string& k, SldPrcAddr a) {
        const xui32 b = bucket(k);
        pthread_mutex_lock(&head->mtx);
        bool ok = find(k, b) == ~0u && head->used < E;
        if (ok) {
            const xui32 i = head->used++;
            Ent& e = ents[i];
            e.keyLen = (xui32)k.size();
            memcpy(e.key, k.data(), k.size());
            e.obj = a;
            e.next = buckets[b];
            __atomic_store_n(&buckets[b], i, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&head->mtx);
        return ok;
    }
    bool lookup(const std::string& k, SldPrcAddr* out) {
        const xui32 i = find(k, bucket(k));
        if (i == ~0u)
            return false;
        *out = ents[i].obj;
        return true;
    }
    void clean() {
        memset(buckets, 0xFF, (xsize_t)P * 4);
        head->used = 0;
    }
    xui32 P, E;
    xsize_t size;
    Head* head;
    xui32* buckets;
    Ent* ents;
};

// ---- std::unordered_map with its own mutex, on the heap
struct StdMap {
    StdMap() {
        const size_t before = mallinfo2().uordblks;
        m.reserve(kN);
        const auto& k = keys();
        for (const std::string& s : k)
            m.emplace(s, SldPrcAddr{1, 1});
        gBytesPerEntry["unordered_map"] = (double)(mallinfo2().uordblks - before) / k.size();
        m.clear();
        pthread_mutex_init(&mtx, nullptr);
    }
    bool insert(const std::string& k, SldPrcAddr a) {
        pthread_mutex_lock(&mtx);
        const bool ok = m.emplace(k, a).second;
        pthread_mutex_unlock(&mtx);
        return ok;
    }
    bool lookup(const std::string& k, SldPrcAddr* out) {
        auto it = m.find(k);
        if (it == m.end())
            return false;
        *out = it->second;
        return true;
    }
    void clean() { m.clear(); }
    std::unordered_map<std::string, SldPrcAddr> m;
    pthread_mutex_t mtx;
};

template <class Impl> Impl& impl() {
    static Impl* i = new Impl();
    return *i;
}

template <class Impl> void fill(Impl& t) {
    t.clean();
    for (const std::string& k : keys())
        if (!t.insert(k, SldPrcAddr{1, 2})) {
            fprintf(stderr, "insert refused: %s\n", errorData.string);
            exit(1);
        }
}

template <class Impl> void BM_Insert(benchmark::State& state) {
    Impl& t = impl<Impl>();
    const auto& k = keys();
    t.clean();
    size_t i = 0;
    for (auto _ : state) {
        if (i == k.size()) {
            state.PauseTiming();
            t.clean();
            i = 0;
            state.ResumeTiming();
        }
        if (!t.insert(k[i++], SldPrcAddr{1, 2}))
            state.SkipWithError("insert refused");
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Impl> void BM_Lookup(benchmark::State& state) {
    Impl& t = impl<Impl>();
    fill(t);
    const auto& k = keys();
    const auto& o = probeOrder();
    size_t i = 0;
    SldPrcAddr a;
    for (auto _ : state) {
        if (!t.lookup(k[o[i]], &a))
            state.SkipWithError("key lost");
        benchmark::DoNotOptimize(a);
        if (++i == o.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Two full fills per insert run; two passes over every key per look-up run.
#define RUNS(n) ->Iterations(n)->Unit(benchmark::kNanosecond)
BENCHMARK_TEMPLATE(BM_Insert, Project) RUNS(2 * kN - 10);
BENCHMARK_TEMPLATE(BM_Insert, Chained) RUNS(2 * kN - 10);
BENCHMARK_TEMPLATE(BM_Insert, StdMap) RUNS(2 * kN - 10);
BENCHMARK_TEMPLATE(BM_Lookup, Project) RUNS(2 * kN);
BENCHMARK_TEMPLATE(BM_Lookup, Chained) RUNS(2 * kN);
BENCHMARK_TEMPLATE(BM_Lookup, StdMap) RUNS(2 * kN);

// Keeps each run's time per key for the summary: the median of the
// repetitions when there are several.
class Collect : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !perKey.count(r.run_name.function_name))
                perKey[r.run_name.function_name] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                perKey[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perKey;
};

} // namespace

int main(int argc, char** argv) {
    // The machine is shared: by default three repetitions in random order,
    // and the summary takes the medians.
    std::vector<char*> args(argv, argv + argc);
    std::string rep3 = "--benchmark_repetitions=3";
    std::string mix = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) {
        args.push_back(&rep3[0]);
        args.push_back(&mix[0]);
    }
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    fprintf(stderr, "%zu distinct identities\n", keys().size());
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto t = [&](const char* op, const char* impl) {
        return rep.perKey[std::string("BM_") + op + "<" + impl + ">"];
    };
    for (const char* op : {"Lookup", "Insert"}) {
        const double p = t(op, "Project"), c = t(op, "Chained"), s = t(op, "StdMap");
        if (p > 0 && c > 0 && s > 0)
            printf("%s: GenShmHash2 %.1f ns, chained %.1f ns, unordered_map %.1f ns; speed vs "
                   "chained %.2f, vs unordered_map %.2f\n",
                   op, p, c, s, c / p, s / p);
    }
    for (const auto& b : gBytesPerEntry)
        printf("bytes per entry: %s %.1f\n", b.first.c_str(), b.second);
    benchmark::Shutdown();
    return 0;
}
