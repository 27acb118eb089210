// Fuzz target: a shared-memory hash region whose contents another process
// wrote, arbitrary bytes included, under every operation of the table.
//
// Input: a control byte, then the bytes laid over a formatted region (2-byte
// keys, 5 buckets, 2 entries per bucket) from offset 116 on (or from 216 on,
// keeping the formatted head), so the allocator and the lock stay as
// formatting made them and everything the operations read is the fuzzer's;
// then the keys to use. The region sits in a buffer of exactly its
// size, so any access outside it is caught. Walks are bounded by the caller.
#include "GenShmHash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

struct FuzzRec {
    xui32 a;
    xui32 b;
};
GEN_SHM_HASH_DECLARE(FuzzHash, FuzzRec);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const xsize_t n = FuzzHash::mRequiredSize(2, 5, 2);
    std::unique_ptr<xui64[]> words(new xui64[n / 8]);
    FuzzHash* h = reinterpret_cast<FuzzHash*>(words.get());
    if (!h->mInit(n, nullptr, 2, genKeyMethodChoiceLightKey, 5, 2))
        abort();
    if (size == 0)
        return 0;
    // Bit 0 of the first byte: keep the head as formatted and lay the bytes
    // over the key list, key slots, bucket heads and entries only.
    const size_t from = (data[0] & 1) ? 216 : 116;
    ++data;
    --size;
    const size_t over = size < n - from ? size : n - from;
    memcpy(reinterpret_cast<char*>(h) + from, data, over);
    const uint8_t* keys = data + over;
    size_t nkeys = (size - over) / 2;
    if (nkeys == 0)
        nkeys = 1;
    uint8_t dflt[2] = {1, 2};

    for (size_t i = 0; i < nkeys && i < 16; ++i) {
        const uint8_t* k = size - over >= 2 ? keys + 2 * i : dflt;
        FuzzRec r{(xui32)i, 0};
        FuzzRec* out = nullptr;
        h->mLookup(k, 2, &out, nullptr, nullptr, uTrue);
        h->mInsert(k, 2, &r);
        h->mUpdate(k, 2, &r);
        h->mLookup(k, 1, &out);
        if (i & 1)
            h->mDelete(k, 2);
        else
            h->mDelete_new(k, 2);
        h->mRewind(k, 2);
        void* key = nullptr;
        xui32 ks = 0;
        for (int s = 0; s < 64 && h->mNext(&key, &ks, &out); ++s)
            if (ks <= 2)
                (void)memcmp(key, k, ks);
    }
    h->mRewind(nullptr, 0);
    void* key = nullptr;
    xui32 ks = 0;
    FuzzRec* out = nullptr;
    for (int s = 0; s < 64 && h->mNext(&key, &ks, &out); ++s)
        (void)out->a;
    xui32 seen = 0;
    h->mWalkChains([&](const xc8* k, xui32 n, const FuzzRec* rec) {
        if (n <= 2)
            (void)memcmp(k, k, n);
        (void)rec->b;
        return ++seen < 1000;
    });
    if (seen >= 1000)
        abort(); // the walk is bounded by the entry count
    FuzzHashEntry* e = nullptr;
    for (int s = 0; s < 64 && h->mNext(&e); ++s)
        (void)e->mIdx;
    for (xui32 i = 0; i < 12; ++i) {
        (void)h->mGetGenBasePtrByIdx(i);
        void* kp = nullptr;
        if (h->mGetKeyByIdx(i, &kp, &ks))
            (void)memcmp(kp, kp, ks);
    }
    FuzzHashEntry* idle = nullptr;
    if (h->mGetIdleEntry(&idle))
        h->mFreeEntry_new(idle);
    char buf[2048];
    h->mPrint(buf, sizeof(buf), 1);
    h->mGetEntryPtr(&e);
    if (e != nullptr)
        e->mPrint(buf, sizeof(buf), 0);
    h->mClean();
    return 0;
}
