// Fuzz target: a two-level shared table whose bytes another process has
// overwritten. The segment is shared, so every index, offset, count and key
// length read from it is untrusted input.
//
// Input: patches (position and byte) applied to a laid-out location table
// that holds a few keys (the lock words excepted: a broken mutex is the
// platform's problem, not the table's), then a list of operations run both
// on the creator's table object, whose views were made before the damage,
// and on a fresh object that attaches afterwards (which may refuse).
//
// Checked: no operation leaves the table's memory (AddressSanitizer), every
// walk ends, keys handed out lie within the key area, and records handed out
// lie inside the table.
#include "GenShmHash2.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const xui32 kVc = 3;
const xui32 kKeyLen = 128;

struct Table {
    Table() {
        size = SldUidHash::mGetRequiredSize(1, kKeyLen, 5, 2);
        words.assign(size / 8 + 1, 0);
    }
    xc8* base() { return reinterpret_cast<xc8*>(words.data()); }
    xsize_t size;
    std::vector<xui64> words;
};

void mustLieInside(Table& t, const void* p, size_t n) {
    const xc8* c = static_cast<const xc8*>(p);
    if (c < t.base() || c + n > t.base() + t.size)
        abort();
}

std::string keyOf(FuzzedDataProvider& fdp) {
    return "sip:" + std::to_string(fdp.ConsumeIntegralInRange<int>(0, 12)) + "@fuzz.example";
}

void runOps(FuzzedDataProvider& fdp, Table& t, SldUidHash* tbl, int ops) {
    SldPrcAddr loc = {kVc, 1};
    for (int i = 0; i < ops && fdp.remaining_bytes() > 0; ++i) {
        std::string k = keyOf(fdp);
        void* kp = &k[0];
        const xui32 ks = (xui32)k.size();
        SldPrcAddr* r = nullptr;
        xui32 idx = 0;
        switch (fdp.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
            if (tbl->mInsert(kVc, kp, ks, &loc, nullptr, &idx) != nullptr && idx >= 10)
                abort();
            break;
        case 1:
            if (tbl->mLookup(kVc, kp, ks, &r, nullptr, &idx, uTrue))
                mustLieInside(t, r, sizeof(*r));
            break;
        case 2:
            tbl->mDelete(kVc, kp, ks, &idx);
            break;
        case 3:
            tbl->mUpdate(kVc, kp, ks, &loc, nullptr, nullptr);
            break;
        case 4:
            tbl->mSync(kVc, kp, ks);
            tbl->mSyncByRIdx(kVc, fdp.ConsumeIntegral<xui32>());
            break;
        case 5:
        case 6: {
            tbl->mRewind(kVc, fdp.ConsumeBool() ? kp : nullptr, ks);
            xc8* key;
            xui32 len;
            for (int n = 0; tbl->mNext(kVc, &key, &len, &r, nullptr, &idx); ++n) {
                if (n > 10 || len > kKeyLen)
                    abort();
                mustLieInside(t, key, len);
                mustLieInside(t, r, sizeof(*r));
                if (fdp.ConsumeBool())
                    tbl->mDelete(kVc, key, len, nullptr);
            }
            break;
        }
        case 7: {
            void* key;
            xui32 len;
            if (tbl->mGetKeyByIdx(kVc, fdp.ConsumeIntegralInRange<xui32>(0, 12), &key, &len))
                mustLieInside(t, key, len);
            SldPrcAddr* b = tbl->mGetGenBasePtrByIdx(kVc, fdp.ConsumeIntegralInRange<xui32>(0, 12));
            if (b != nullptr)
                mustLieInside(t, b, sizeof(*b));
            break;
        }
        case 8:
            if (tbl->mShmVC[0] != nullptr) // an attached table may hold no region
                tbl->mShmVC[0]->mHead->mNeedRebuild = uTrue;
            tbl->mRebuild(kVc);
            break;
        case 9:
            tbl->mClean(kVc);
            break;
        case 10: {
            static xc8 buf[4096];
            tbl->mPrint(buf, sizeof(buf), 1);
            if (tbl->mShmVC[0] == nullptr)
                break;
            SldUidHash_2_Entry* e = tbl->mShmVC[0]->mGetEntry(fdp.ConsumeIntegral<xui32>() % 12);
            if (e != nullptr)
                e->mPrint(buf, sizeof(buf), 0);
            break;
        }
        default: {
            SldUidHash_2_* v = tbl->mShmVC[0];
            if (v == nullptr)
                break;
            v->mRewind(nullptr, 0);
            SldUidHash_2_Entry* e;
            for (int n = 0; v->mNext(&e); ++n)
                if (n >= 10)
                    abort();
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Table t;
    SldUidHash creator(t.base(), 0);
    xui32 vc = kVc;
    if (!creator.mInit(t.size, kKeyLen, genKeyMethodChoiceUnDetermined, 5, 2, nullptr, nullptr,
                       nullptr, 9, 1, &vc, nullptr, uTrue))
        abort();
    SldPrcAddr loc = {kVc, 2};
    for (int i = 0; i < 6; ++i) {
        std::string k = "sip:" + std::to_string(i) + "@fuzz.example";
        if (creator.mInsert(kVc, &k[0], (xui32)k.size(), &loc, nullptr, nullptr) == nullptr)
            abort();
    }

    const xsize_t lockFrom = 264 + 56, lockTo = 264 + 116;
    const int patches = fdp.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < patches; ++i) {
        const xsize_t at = fdp.ConsumeIntegralInRange<xsize_t>(0, t.size - 1);
        const xui8 byte = fdp.ConsumeIntegral<xui8>();
        if (at < lockFrom || at >= lockTo)
            t.base()[at] = (xc8)byte;
    }

    runOps(fdp, t, &creator, 16);
    SldUidHash att(t.base(), 0);
    if (att.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr))
        runOps(fdp, t, &att, 16);
    creator.mSetShmOwner(uFalse); // the buffer goes away with the run
    return 0;
}
