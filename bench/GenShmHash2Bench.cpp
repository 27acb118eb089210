// The user-location table (SldUidHash, a System V segment, the table-object
// calls the data house makes, with the index of idle entries that the data
// house keeps once the application has taken table control) at 10,000,
// 100,000 and 1.25 million random identities of 20 to 40 characters,
// against four anchors holding the same keys and records:
//   Plain       a plain chained table in a System V segment built the usual
//               way: 64-byte records that keep the key's 64-bit hash, as many
//               buckets as entries, a free list, a process-shared mutex for
//               writers, lock-free readers;
//   PlainGeo    the same table at the data house's geometry (the same prime
//               bucket count, four entries per bucket);
//   PlainFmt    the same table written plainly in the data house's own
//               format (entries, key areas, buckets, the idle-entry rule);
//   Absl        absl::flat_hash_map<std::string, record> in one process,
//               writers under a mutex, its array kept between rounds.
// All use MurmurHash64A with the table's seed. Look-up: one pass over every
// key in another order than the inserts. Insert: one pass filling an empty
// table. Near full, at 1.25 million entries and 50, 90, 99, 99.9 and
// 99.99 % of the project's capacity: delete a used key and insert it again,
// the idle entries spread over the table (filled to capacity, then random
// keys deleted, before the timing). The project runs there also without
// its index (ProjectScan: every insert scans the used flags), as a process
// that never took table control does.
#include "BenchRatio.h"
#include "GenKeyFn.h"
#include "GenShmHash2.h"
#include "GenUtil.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const xui32 kMaxN = 1250000;
// Keys beyond kMaxN: the near-full tables are first filled to the project's
// capacity, 4 x 312,509 at kMaxN.
const xui32 kExtraKeys = 4096;
const xui32 kVc = 1;
const unsigned kSeed = 0x12345678;

const std::vector<std::string>& allKeys() {
    static std::vector<std::string> v;
    if (v.empty()) {
        std::mt19937_64 rng(0x23);
        const char alpha[] = "abcdefghijklmnopqrstuvwxyz0123456789.-_+";
        v.reserve(kMaxN + kExtraKeys);
        for (xui32 i = 0; i < kMaxN + kExtraKeys; ++i) {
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

// The first n distinct keys, and a look-up order other than the inserts'.
struct KeySet {
    std::vector<const std::string*> keys;
    std::vector<xui32> probe;
};
const KeySet& keySet(xui32 n) {
    static std::map<xui32, KeySet> sets;
    KeySet& s = sets[n];
    if (s.keys.empty()) {
        const auto& all = allKeys();
        n = std::min<xui32>(n, (xui32)all.size());
        for (xui32 i = 0; i < n; ++i)
            s.keys.push_back(&all[i]);
        s.probe.resize(n);
        for (xui32 i = 0; i < n; ++i)
            s.probe[i] = i;
        std::shuffle(s.probe.begin(), s.probe.end(), std::mt19937_64(0x32 + n));
    }
    return s;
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
std::string sizeName(const char* impl, xui32 n) {
    return std::string(impl) + "/" + std::to_string(n);
}

// ---- the project: SldUidHash as the data house creates it, indexed as
// after DhEntity::mTableControlTaken (or, with indexed(false), without)
struct Project {
    explicit Project(xui32 n) {
        const xui32 nb = n / 4 + 1;
        size = SldUidHash::mGetRequiredSize(1, 128, nb, 4);
        tbl = new SldUidHash(sysvSegment(size), 0);
        xui32 vc = kVc;
        if (!tbl->mInit(size, 128, genKeyMethodChoiceUnDetermined, nb, 4, nullptr, nullptr, nullptr,
                        7, 1, &vc, nullptr, uTrue)) {
            fprintf(stderr, "mInit: %s\n", errorData.string);
            exit(1);
        }
        cap = tbl->mGetMaxEleNum();
        // The index of idle entries is process memory: a bit per entry and
        // its summary words.
        xsize_t words = 0;
        for (xsize_t w = ((xsize_t)cap + 63) / 64;; w = (w + 63) / 64) {
            words += w;
            if (w == 1)
                break;
        }
        gBytesPerEntry[sizeName("GenShmHash2 (segment and index)", n)] =
            (double)(size + 8 * words) / n;
    }
    void indexed(bool on) {
        if (on)
            tbl->mIdleIndexRenew();
        else
            tbl->mIdleIndexDrop();
    }
    GenShmIdleState state() { return tbl->mShmVC[0]->mIdleIndexState(); }
    bool insert(const std::string& k, SldPrcAddr a) {
        return tbl->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, nullptr) != nullptr;
    }
    bool erase(const std::string& k) {
        return tbl->mDelete(kVc, (void*)k.data(), (xui32)k.size(), nullptr);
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
    xui32 cap;
    SldUidHash* tbl;
};

// ---- the usual chained table in a System V segment
template <bool kProjectGeometry> struct Chained {
    struct Head {
        pthread_mutex_t mtx;
        xui32 nb, cap, used, freeList, fresh;
    };
    struct Rec { // 64 bytes
        xui64 hash;
        xui32 next;
        xui16 keyLen;
        SldPrcAddr obj;
        xc8 key[48];
    };
    static_assert(sizeof(Rec) == 64, "64-byte records");
    explicit Chained(xui32 n) {
        const xui32 nb = kProjectGeometry ? genUtilGetPrimNum(n / 4 + 1) : n;
        const xui32 cap = kProjectGeometry ? nb * 4 : n;
        // Records on cache lines, after the head and the buckets.
        const xsize_t recsAt = (sizeof(Head) + (xsize_t)nb * 4 + 63) / 64 * 64;
        size = recsAt + (xsize_t)cap * sizeof(Rec);
        xc8* b = sysvSegment(size);
        head = reinterpret_cast<Head*>(b);
        head->nb = nb;
        head->cap = cap;
        buckets = reinterpret_cast<xui32*>(b + sizeof(Head));
        recs = reinterpret_cast<Rec*>(b + recsAt);
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&head->mtx, &a);
        clean();
        gBytesPerEntry[sizeName(
            kProjectGeometry ? "plain chained, project geometry" : "plain chained", n)] =
            (double)size / n;
    }
    static xui64 hashOf(const std::string& k) {
        return MurmurHash64A(k.data(), (int)k.size(), kSeed);
    }
    xui32 bucketOf(xui64 h) const { return (xui32)(((unsigned __int128)h * head->nb) >> 64); }
    xui32 find(const std::string& k, xui64 h, xui32** link) {
        xui32* l = &buckets[bucketOf(h)];
        for (xui32 i = __atomic_load_n(l, __ATOMIC_ACQUIRE); i != ~0u;
             i = __atomic_load_n(l, __ATOMIC_ACQUIRE)) {
            const Rec& r = recs[i];
            if (r.hash == h && r.keyLen == k.size() && memcmp(r.key, k.data(), k.size()) == 0) {
                *link = l;
                return i;
            }
            l = &recs[i].next;
        }
        *link = l;
        return ~0u;
    }
    bool insert(const std::string& k, SldPrcAddr a) {
        if (k.size() > sizeof(Rec::key))
            return false;
        const xui64 h = hashOf(k);
        pthread_mutex_lock(&head->mtx);
        xui32* link;
        bool ok = find(k, h, &link) == ~0u && head->used < head->cap;
        if (ok) {
            xui32 i = head->freeList;
            if (i != ~0u)
                head->freeList = recs[i].next;
            else
                i = head->fresh++;
            Rec& r = recs[i];
            r.hash = h;
            r.keyLen = (xui16)k.size();
            memcpy(r.key, k.data(), k.size());
            r.obj = a;
            r.next = ~0u;
            __atomic_store_n(link, i, __ATOMIC_RELEASE);
            ++head->used;
        }
        pthread_mutex_unlock(&head->mtx);
        return ok;
    }
    bool erase(const std::string& k) {
        const xui64 h = hashOf(k);
        pthread_mutex_lock(&head->mtx);
        xui32* link;
        const xui32 i = find(k, h, &link);
        if (i != ~0u) {
            __atomic_store_n(link, recs[i].next, __ATOMIC_RELEASE);
            recs[i].next = head->freeList;
            head->freeList = i;
            --head->used;
        }
        pthread_mutex_unlock(&head->mtx);
        return i != ~0u;
    }
    bool lookup(const std::string& k, SldPrcAddr* out) {
        xui32* link;
        const xui32 i = find(k, hashOf(k), &link);
        if (i == ~0u)
            return false;
        *out = recs[i].obj;
        return true;
    }
    void clean() {
        memset(buckets, 0xFF, (xsize_t)head->nb * 4);
        head->used = 0;
        head->fresh = 0;
        head->freeList = ~0u;
    }
    xsize_t size;
    Head* head;
    xui32* buckets;
    Rec* recs;
};
typedef Chained<false> Plain;
typedef Chained<true> PlainGeo;

// ---- the same chained table written plainly in the data house's own
// format: its bucket count, 8-byte bucket slots, 32-byte entries each
// followed by a 128-byte key area, no stored hash, the bucket as the key
// function gives it (low 32 bits of the hash modulo the bucket count), the
// idle-entry rule's scan. What the project pays beyond it is its code, not
// its memory.
struct PlainFmt {
    struct Ent { // 32 bytes, then the key area
        Boolean isUsed;
        xi32 next;
        xptrdiff_t keyOffset;
        xui32 keySize;
        SldPrcAddr obj;
        xi32 id;
        xui32 userIdx;
    };
    static_assert(sizeof(Ent) == 32, "the entry of the user-location table");
    static const xui32 kKeyArea = 128;
    static const xsize_t kStride = sizeof(Ent) + kKeyArea;
    struct Head {
        pthread_mutex_t mtx;
        xui32 P, E, used, last;
    };
    explicit PlainFmt(xui32 n) {
        P = genUtilGetPrimNum(n / 4 + 1);
        E = P * 4;
        // The entries at the cache-line phase of the project's (whose table
        // starts its segment): an entry's head that spans two lines there
        // spans two here.
        const xsize_t projAt = 264 + 184 + 16 * (xsize_t)P + 8 * (xsize_t)E;
        xsize_t at = 64 + (xsize_t)P * 8;
        at += (projAt - at) % 64;
        size = at + (xsize_t)E * kStride;
        xc8* b = sysvSegment(size);
        head = reinterpret_cast<Head*>(b);
        buckets = reinterpret_cast<xui64*>(b + 64);
        ents = b + at;
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&head->mtx, &a);
        for (xui32 i = 0; i < E; ++i) {
            ent(i)->keyOffset = sizeof(Ent);
            ent(i)->id = (xi32)i;
        }
        clean();
        gBytesPerEntry[sizeName("plain chained, project format", n)] = (double)size / n;
    }
    Ent* ent(xui32 i) { return reinterpret_cast<Ent*>(ents + (xsize_t)i * kStride); }
    xui32 bucketOf(const std::string& k) const {
        return (xui32)MurmurHash64A(k.data(), (int)k.size(), kSeed) % P;
    }
    xi32* headOf(xui32 b) { return reinterpret_cast<xi32*>(&buckets[b]); }
    xi32 find(const std::string& k, xui32 b) {
        for (xi32 i = __atomic_load_n(headOf(b), __ATOMIC_ACQUIRE); i >= 0;
             i = __atomic_load_n(&ent((xui32)i)->next, __ATOMIC_ACQUIRE)) {
            Ent* e = ent((xui32)i);
            if (e->keySize == k.size() &&
                memcmp(reinterpret_cast<xc8*>(e) + e->keyOffset, k.data(), k.size()) == 0)
                return i;
        }
        return -1;
    }
    bool insert(const std::string& k, SldPrcAddr a) {
        const xui32 b = bucketOf(k);
        pthread_mutex_lock(&head->mtx);
        bool ok = head->used < E && find(k, b) < 0;
        if (ok) {
            xui32 i = head->last + 1 < E ? head->last + 1 : 0;
            while (ent(i)->isUsed)
                i = i + 1 < E ? i + 1 : 0;
            head->last = i;
            Ent* e = ent(i);
            e->isUsed = uTrue;
            memcpy(reinterpret_cast<xc8*>(e) + e->keyOffset, k.data(), k.size());
            e->keySize = (xui32)k.size();
            e->obj = a;
            e->next = *headOf(b);
            __atomic_store_n(headOf(b), (xi32)i, __ATOMIC_RELEASE);
            ++head->used;
        }
        pthread_mutex_unlock(&head->mtx);
        return ok;
    }
    bool lookup(const std::string& k, SldPrcAddr* out) {
        const xi32 i = find(k, bucketOf(k));
        if (i < 0)
            return false;
        *out = ent((xui32)i)->obj;
        return true;
    }
    void clean() {
        for (xui32 b = 0; b < P; ++b)
            buckets[b] = 0xFFFFFFFFu; // empty chain, reserved word zero
        for (xui32 i = 0; i < E; ++i) {
            ent(i)->isUsed = uFalse;
            ent(i)->keySize = 0;
            ent(i)->next = -1;
        }
        head->used = 0;
        head->last = E - 1;
    }
    xui32 P, E;
    xsize_t size;
    Head* head;
    xui64* buckets;
    xc8* ents;
};

// Hands the last block freed of each size to the next request of that size:
// the absl anchor's clear() frees its array (above 127 slots), and its
// reserve() then takes the same block back, its pages already touched, as
// the tables in shared memory keep theirs.
std::map<size_t, void*>& keptBlocks() {
    static std::map<size_t, void*> m;
    return m;
}
template <class T> struct KeepAlloc {
    using value_type = T;
    KeepAlloc() = default;
    template <class U> KeepAlloc(const KeepAlloc<U>&) {}
    T* allocate(size_t n) {
        void*& kept = keptBlocks()[n * sizeof(T)];
        void* p = kept != nullptr ? kept : ::operator new(n * sizeof(T));
        kept = nullptr;
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        void*& kept = keptBlocks()[n * sizeof(T)];
        ::operator delete(kept);
        kept = p;
    }
    template <class U> bool operator==(const KeepAlloc<U>&) const { return true; }
    template <class U> bool operator!=(const KeepAlloc<U>&) const { return false; }
};

// Bytes the heap holds, the blocks it maps on their own included.
size_t heapBytes() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// ---- absl::flat_hash_map in one process, writers under a mutex
struct Absl {
    struct Hash {
        size_t operator()(const std::string& k) const {
            return MurmurHash64A(k.data(), (int)k.size(), kSeed);
        }
    };
    explicit Absl(xui32 n) : cap(n) {
        const KeySet& ks = keySet(n); // made before the count starts
        const size_t before = heapBytes();
        m.reserve(n);
        for (const std::string* s : ks.keys)
            m.emplace(*s, SldPrcAddr{1, 1});
        gBytesPerEntry[sizeName("absl::flat_hash_map", n)] = (double)(heapBytes() - before) / n;
        clean();
        pthread_mutex_init(&mtx, nullptr);
    }
    bool insert(const std::string& k, SldPrcAddr a) {
        pthread_mutex_lock(&mtx);
        const bool ok = m.size() < cap && m.emplace(k, a).second;
        pthread_mutex_unlock(&mtx);
        return ok;
    }
    bool erase(const std::string& k) {
        pthread_mutex_lock(&mtx);
        const bool ok = m.erase(k) == 1;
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
    void clean() {
        m.clear();
        m.reserve(cap);
    }
    size_t cap;
    absl::flat_hash_map<std::string, SldPrcAddr, Hash, std::equal_to<std::string>,
                        KeepAlloc<std::pair<const std::string, SldPrcAddr>>>
        m;
    pthread_mutex_t mtx;
};

template <class Impl> Impl& impl(xui32 n) {
    static std::map<xui32, std::unique_ptr<Impl>> all;
    auto& p = all[n];
    if (!p)
        p.reset(new Impl(n));
    return *p;
}

// The project without its index, on the project's own table (each case sets
// the index as it needs it).
struct ProjectScan {
    explicit ProjectScan(xui32 n) : p(impl<Project>(n)) {}
    bool insert(const std::string& k, SldPrcAddr a) { return p.insert(k, a); }
    bool erase(const std::string& k) { return p.erase(k); }
    void clean() { p.clean(); }
    Project& p;
};

template <class Impl> void caseStarts(Impl&) {}
template <> void caseStarts(Project& t) {
    t.indexed(true);
}
template <> void caseStarts(ProjectScan& t) {
    t.p.indexed(false);
}
// After the timing: the project's cases ran as they say (indexed, or not).
template <class Impl> bool ranAsNamed(Impl&) {
    return true;
}
template <> bool ranAsNamed(Project& t) {
    return t.state() == genShmIdle_Ready;
}
template <> bool ranAsNamed(ProjectScan& t) {
    return t.p.state() == genShmIdle_Off;
}

template <class Impl> bool fill(Impl& t, const KeySet& ks) {
    t.clean();
    xui32 i = 0;
    for (const std::string* k : ks.keys)
        if (!t.insert(*k, SldPrcAddr{1, (xui8)i++}))
            return false;
    return true;
}

template <class Impl> void BM_Insert(benchmark::State& state) {
    const xui32 n = (xui32)state.range(0);
    Impl& t = impl<Impl>(n);
    caseStarts(t);
    const KeySet& ks = keySet(n);
    for (auto _ : state) {
        state.PauseTiming();
        t.clean();
        state.ResumeTiming();
        xui32 i = 0;
        for (const std::string* k : ks.keys)
            if (!t.insert(*k, SldPrcAddr{1, (xui8)i++})) {
                state.SkipWithError("insert refused");
                return;
            }
    }
    if (!ranAsNamed(t))
        state.SkipWithError("the index was not as the case says");
    state.SetItemsProcessed(state.iterations() * ks.keys.size());
}

template <class Impl> void BM_Lookup(benchmark::State& state) {
    const xui32 n = (xui32)state.range(0);
    Impl& t = impl<Impl>(n);
    caseStarts(t);
    const KeySet& ks = keySet(n);
    if (!fill(t, ks)) {
        state.SkipWithError("fill refused");
        return;
    }
    xui32 sum = 0;
    for (auto _ : state) {
        SldPrcAddr a;
        for (xui32 i : ks.probe) {
            if (!t.lookup(*ks.keys[i], &a)) {
                state.SkipWithError("key lost");
                return;
            }
            sum += a.mInst;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * ks.keys.size());
}

// At range(0) / 10,000 of the project's capacity, 1.25 million entries:
// delete a used key and insert it again. Before the timing every table is
// filled to the project's capacity and random keys are deleted down to the
// fill, so the idle entries lie spread over the table as after a long run
// of deletes and inserts, not in one run behind the last one taken.
const xui32 kNearFullIters = 100000;
template <class Impl> void BM_NearFull(benchmark::State& state) {
    const xui32 n = kMaxN;
    const xui32 cap = impl<Project>(n).cap;
    const xui32 used = (xui32)((xui64)cap * (xui64)state.range(0) / 10000);
    Impl& t = impl<Impl>(n);
    caseStarts(t);
    const auto& all = allKeys();
    if (cap > all.size()) {
        state.SkipWithError("not enough keys");
        return;
    }
    t.clean();
    for (xui32 i = 0; i < cap; ++i)
        if (!t.insert(all[i], SldPrcAddr{1, 1})) {
            state.SkipWithError("fill refused");
            return;
        }
    std::vector<xui32> order(cap);
    for (xui32 i = 0; i < cap; ++i)
        order[i] = i;
    std::mt19937 rng((unsigned)state.range(0));
    std::shuffle(order.begin(), order.end(), rng);
    for (xui32 i = 0; i < cap - used; ++i)
        if (!t.erase(all[order[i]])) {
            state.SkipWithError("delete refused");
            return;
        }
    std::vector<xui32> pick(4096);
    for (xui32& p : pick)
        p = order[cap - used + rng() % used];
    size_t j = 0;
    for (auto _ : state) {
        const std::string& k = all[pick[j++ & 4095]];
        if (!t.erase(k) || !t.insert(k, SldPrcAddr{1, 3})) {
            state.SkipWithError("delete or insert refused");
            return;
        }
    }
    if (!ranAsNamed(t))
        state.SkipWithError("the index was not as the case says");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

#define SIZES Arg(10000)->Arg(100000)->Arg(kMaxN)->Unit(benchmark::kMillisecond)
BENCHMARK_TEMPLATE(BM_Lookup, Project)->SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, Plain)->SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, PlainGeo)->SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, Absl)->SIZES;
BENCHMARK_TEMPLATE(BM_Lookup, PlainFmt)->SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Project)->SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Plain)->SIZES;
BENCHMARK_TEMPLATE(BM_Insert, PlainGeo)->SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Absl)->SIZES;
BENCHMARK_TEMPLATE(BM_Insert, PlainFmt)->SIZES;
#define FILLS                                                                                      \
    Arg(5000)                                                                                      \
        ->Arg(9000)                                                                                \
        ->Arg(9900)                                                                                \
        ->Arg(9990)                                                                                \
        ->Arg(9999)                                                                                \
        ->Iterations(kNearFullIters)                                                               \
        ->Unit(benchmark::kMicrosecond)
BENCHMARK_TEMPLATE(BM_NearFull, Project)->FILLS;
BENCHMARK_TEMPLATE(BM_NearFull, ProjectScan)->FILLS;
BENCHMARK_TEMPLATE(BM_NearFull, PlainGeo)->FILLS;

int main(int argc, char** argv) {
    fprintf(stderr, "%zu distinct identities\n", allKeys().size());
    std::vector<benchratio::Pair> pairs;
    const char* geo = "the data house's geometry: prime buckets, four entries per bucket";
    for (const char* op : {"Lookup", "Insert"})
        for (xui32 n : {10000u, 100000u, kMaxN}) {
            const std::string sz = "/" + std::to_string(n);
            const std::string p = std::string("BM_") + op + "<Project>" + sz;
            const std::string at = std::string(op) + " " + std::to_string(n);
            pairs.push_back({at + " vs plain", p, std::string("BM_") + op + "<Plain>" + sz,
                             "plain chained table in shared memory (buckets = capacity, stored "
                             "64-bit hash, 64-byte records)",
                             geo});
            pairs.push_back({at + " vs plain, same geometry", p,
                             std::string("BM_") + op + "<PlainGeo>" + sz,
                             "plain chained table in shared memory at the project's geometry",
                             "the segment's entry format: a 32-byte entry and its 128-byte key "
                             "area per key, no stored hash"});
            pairs.push_back({at + " vs plain, same format", p,
                             std::string("BM_") + op + "<PlainFmt>" + sz,
                             "the same chained table written plainly in the project's own "
                             "format and geometry (its writers' mutex is not robust; the "
                             "project's is, so that a writer that dies inside stops no other)",
                             ""});
            pairs.push_back({at + " vs absl", p, std::string("BM_") + op + "<Absl>" + sz,
                             "absl::flat_hash_map<std::string, record> in one process", geo});
        }
    const char* const fills[][2] = {
        {"5000", "50%"}, {"9000", "90%"}, {"9900", "99%"}, {"9990", "99.9%"}, {"9999", "99.99%"}};
    for (const auto& f : fills) {
        const std::string arg = std::string("/") + f[0];
        pairs.push_back({std::string("Delete+insert at ") + f[1] + " full vs plain, same geometry",
                         "BM_NearFull<Project>" + arg, "BM_NearFull<PlainGeo>" + arg,
                         "plain chained table at the project's geometry with a free list", ""});
        pairs.push_back({std::string("Delete+insert at ") + f[1] + " full, no index",
                         "BM_NearFull<ProjectScan>" + arg, "BM_NearFull<PlainGeo>" + arg,
                         "plain chained table at the project's geometry with a free list",
                         "without the index an insert scans the used flags from the entry after "
                         "the last one taken to the first idle one"});
    }
    // The goal: near full costs about what half full costs.
    pairs.push_back({"Delete+insert at 99.99% vs at 50% full", "BM_NearFull<Project>/9999",
                     "BM_NearFull<Project>/5000", "the project itself at 50% full", ""});
    pairs.push_back({"Delete+insert at 99.99% vs at 50%, no index", "BM_NearFull<ProjectScan>/9999",
                     "BM_NearFull<ProjectScan>/5000", "the project without its index at 50% full",
                     "without the index an insert scans the used flags from the entry after the "
                     "last one taken to the first idle one"});
    return benchratio::run(argc, argv, pairs, 5, [] {
        for (const auto& b : gBytesPerEntry)
            printf("bytes per entry: %s %.1f\n", b.first.c_str(), b.second);
    });
}
