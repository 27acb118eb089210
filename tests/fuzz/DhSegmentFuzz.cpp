// Fuzz target: a data-house segment whose bytes another process has
// overwritten, read as instance 1 and the inspector read it: the head is
// checked against the segment's size, each table head against its region,
// and only then are the tables bound and walked without a lock.
//
// Input: patches (position and byte) applied to a small published segment
// laid out in memory as the hub lays it out, with a few entries in each
// table; then the reader's path runs on it.
//
// Checked: nothing is read outside the segment (AddressSanitizer), every
// walk ends, and keys and records handed out lie inside their table.
#include "DhEntity.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const xui32 kVc = 2;
const xui32 kUid = 8, kUidWc = 4, kBcm = 4;

struct Seg {
    std::vector<xui64> words;
    xsize_t size = 0; // the System V size
    xc8* base() { return reinterpret_cast<xc8*>(words.data()); }
    xc8* data() { return base() + sizeof(UShmHead); }
};

template <class H> void initTable(Seg& s, const DhShmLayout& lay, xui32 i, xi32 tblId) {
    H t(s.data() + lay.mOffset[i], 0);
    xui32 vc = kVc;
    if (t.mInit(lay.mRegSize[i], lay.mKeyLen[i], genKeyMethodChoiceUnDetermined, lay.mBuckets[i], 4,
                nullptr, nullptr, nullptr, tblId, 1, &vc, nullptr, uTrue) != uTrue)
        abort();
    t.mSetShmOwner(uFalse);
}

// The hub's segment, filled once; every run starts from a copy.
const Seg& pristine() {
    static Seg s;
    if (s.size != 0)
        return s;
    DhShmLayout lay;
    DhEntity::sComputeLayout(kUid, kUidWc, kBcm, uTrue, &lay);
    s.size = lay.mDataSize + sizeof(UShmHead);
    s.words.assign(s.size / 8 + 1, 0);
    UShmHead* uh = reinterpret_cast<UShmHead*>(s.base());
    uh->mSize = lay.mDataSize;
    DhShmHead* h = reinterpret_cast<DhShmHead*>(s.data());
    h->mMaxUidNum = kUid;
    h->mMaxUidWcNum = kUidWc;
    h->mMaxBcmCallNum = kBcm;
    h->mTotShmSize = lay.mDataSize;
    initTable<SldTrspHash>(s, lay, dhTblTrsp, -1);
    initTable<SldTcmHash>(s, lay, dhTblTcm, -1);
    initTable<SldUidHash>(s, lay, dhTblUid, 11);
    initTable<SldUidWcHash>(s, lay, dhTblUidWc, 12);
    initTable<SldWhiteHash>(s, lay, dhTblWhite, -1);
    initTable<SldBcmCallHash>(s, lay, dhTblBcmCall, 13);
    SldWhiteHash w(s.data() + lay.mOffset[dhTblWhite], 0);
    SldUidHash u(s.data() + lay.mOffset[dhTblUid], 0);
    SldBcmCallHash b(s.data() + lay.mOffset[dhTblBcmCall], 0);
    w.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr);
    u.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr);
    b.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr);
    const char* ips[] = {"10.0.0.1", "10.0.0.2", "::1"};
    for (const char* ip : ips)
        w.mPreInsert(kVc, (void*)ip, (xui32)strlen(ip), nullptr, nullptr, nullptr);
    SldPrcAddr loc = {kVc, 1};
    const char* ids[] = {"sip:a@x", "sip:b@x"};
    for (const char* id : ids)
        u.mInsert(kVc, (void*)id, (xui32)strlen(id), &loc, nullptr, nullptr);
    SldBcmCall call;
    memset(&call, 0, sizeof(call));
    strcpy(call.mKey.mCallId, "call");
    strcpy(call.mKey.mFromTag, "tag");
    b.mInsert(kVc, &call.mKey, sizeof(call.mKey), &call, nullptr, nullptr);
    return s;
}

void inside(Seg& s, const void* p, size_t n) {
    const xc8* c = static_cast<const xc8*>(p);
    if (c < s.base() || c + n > s.base() + s.size)
        abort();
}

template <class H> void readTable(Seg& s, const DhShmLayout& lay, xui32 i) {
    xc8* at = s.data() + lay.mOffset[i];
    GenTableInfo* th = reinterpret_cast<GenTableInfo*>(at);
    if (DhEntity::sTblHeadFits(th, lay.mRegSize[i]) != uTrue)
        return;
    H t(at, 0);
    if (t.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr) != uTrue)
        return;
    typename H::View* v = t.mShmVC[0];
    if (v == nullptr)
        return;
    v->mRewind(nullptr, 0);
    void* key = nullptr;
    xui32 ks = 0;
    decltype(&v->mGetEntry(0)->mObj) obj = nullptr;
    xui32 n = 0;
    while (v->mNext(&key, &ks, &obj, nullptr, nullptr) == uTrue) {
        inside(s, key, ks);
        inside(s, obj, sizeof(*obj));
        if (++n > v->mGetMaxEleNum())
            abort();
    }
    (void)t.mGetHoldEleNum(kVc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Seg& p = pristine();
    Seg s = p;
    FuzzedDataProvider fdp(data, size);
    // Mostly the heads, where the reader's checks stand; sometimes anywhere.
    const xsize_t heads = sizeof(UShmHead) + DH_OFF_TABLES + 512;
    while (fdp.remaining_bytes() >= 5) {
        xsize_t at = fdp.ConsumeIntegral<xui32>();
        at = fdp.ConsumeBool() ? at % heads : at % s.size;
        s.base()[at] = (xc8)fdp.ConsumeIntegral<xui8>();
    }
    UShmHead* uh = reinterpret_cast<UShmHead*>(s.base());
    DhShmHead* h = reinterpret_cast<DhShmHead*>(s.data());
    DhShmLayout lay;
    for (Boolean withBcm : {uTrue, uFalse}) {
        if (DhEntity::sCheckSeg(uh, h, s.size, withBcm, &lay) != uTrue)
            continue;
        if (lay.mDataSize + sizeof(UShmHead) > s.size)
            abort();
        for (xui32 i = 0; i < lay.mTblNum; ++i) {
            switch (i) {
            case dhTblTrsp:
                readTable<SldTrspHash>(s, lay, i);
                break;
            case dhTblTcm:
                readTable<SldTcmHash>(s, lay, i);
                break;
            case dhTblUid:
                readTable<SldUidHash>(s, lay, i);
                break;
            case dhTblUidWc:
                readTable<SldUidWcHash>(s, lay, i);
                break;
            case dhTblWhite:
                readTable<SldWhiteHash>(s, lay, i);
                break;
            default:
                readTable<SldBcmCallHash>(s, lay, i);
                break;
            }
        }
    }
    return 0;
}
