// The HA segment handle: layout, create or attach, the daemon-side loader,
// the look-ups and the mode, interface-index and status words.
#include "HaShm.h"

#include "HaCfgInt.h"
#include "HaInt.h"
#include "HaLog.h"
#include "Scfg.h"
#include "ULog.h"
#include "UShm.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 4 gives 8, 8
// stays 8, 9 gives 16.
xsize_t a8(xsize_t n) {
    return (n + 7) & ~(xsize_t)7;
}

// A whole NUL-terminated text equal to a field of width bytes.
bool textEq(const xc8* field, size_t width, const xc8* s) {
    const size_t n = (size_t)ha::fieldLen(field, width);
    // A field without a terminator yields n == width and never matches. The lengths are compared
    // first, so "ab" does not match "abc" and memcmp stays within both texts.
    return n < width && strlen(s) == n && memcmp(field, s, n) == 0;
}

// The stored count is limited to the size of mBlockID before the loop, so a damaged count cannot
// lead the search past the array.
bool hasBlock(const HaVServer& vs, xBlockID b) {
    const xui32 n =
        vs.mBlockNum < HA_MAX_BLOCK_PER_VSERVER ? vs.mBlockNum : HA_MAX_BLOCK_PER_VSERVER;
    for (xui32 i = 0; i < n; ++i)
        if (vs.mBlockID[i] == b)
            return true;
    return false;
}

// mFindIn logs through these formats with the id and then the error text as arguments. A changed
// text must keep one %u followed by one %s.
const xc8* const kVClustFindFail = "mGetVClust :  xVClustID[%u] find fail. err(%s)";
const xc8* const kVServerFindFail = "mGetVServer : xVServerID[%u] find fail. err(%s)";
const xc8* const kVIPFindFail = "mGetVIP : vipID[%u] find fail. err(%s)";

} // namespace

// With a non-null pointer a key is stored in either case: the configured one, or HA_SHM_DEF_KEY
// when the configuration has none to give. A null pointer is left alone without a log line.
void haUtilGetShmKey(key_t* shmKey) {
    if (shmKey == nullptr)
        return;
    xui32 key = 0;
    if (scfgGetShmKey(HA_SHM_KEY_NAME, &key) != scfgRtnSucc) {
        // The key function logs under the application bit, as the link's
        // address function does.
        HAAPPLOG(LOG_MIN, "<%s> scfgGetShmKey fail", __func__);
        key = HA_SHM_DEF_KEY;
    }
    *shmKey = (key_t)key;
}

// The callers pass the list they are still building and its current length, which is how they keep
// a cluster from being added twice. An empty or null list gives uFalse.
Boolean haShmIsInList(xVClustID vcID, HaVClust* vc, xui32 num) {
    for (xui32 i = 0; vc != nullptr && i < num; ++i)
        if (vc[i].mID == vcID)
            return uTrue;
    return uFalse;
}

// The same test for lists that hold bare ids instead of whole records.
Boolean haShmIsInList(xVClustID vcID, xui8* vc, xui32 num) {
    for (xui32 i = 0; vc != nullptr && i < num; ++i)
        if (vc[i] == vcID)
            return uTrue;
    return uFalse;
}

// ------------------------------------------------------------ construction

xsize_t HaShm::mRegionSize(xui32 n, xsize_t eleSize) {
    // A region is 168 bytes, then one 8-byte offset word per slot, then the elements, each rounded
    // up to 8. Two slots of 100-byte elements need 168 + 16 + 2 * 104 = 392 bytes.
    return a8(a8(168) + a8((xsize_t)8 * n) + (xsize_t)n * a8(eleSize));
}

// This sum must stay equal to the total mInitShmInfo reaches: two words of 8 bytes each and the
// three array regions. With no slots at all it is 16 + 3 * 168 = 520.
xsize_t HaShm::mSegmentSize(xui32 nc, xui32 ns, xui32 nv) {
    return a8(4) + a8(4) + mRegionSize(nc, sizeof(HaShmVClustArrayEle)) +
           mRegionSize(ns, sizeof(HaShmVServerArrayEle)) +
           mRegionSize(nv, sizeof(HaShmVIPArrayEle));
}

// No failure is returned from here. mIsValid becomes uTrue only when the segment was opened and
// its arrays were set up.
HaShm::HaShm(Boolean create, int shmKey, HaConfigBase* cfg) {
    mConstruct(create, shmKey, cfg);
}

// Attaches to a segment without creating one, with the key from haUtilGetShmKey and the shared
// configuration object.
HaShm::HaShm() {
    key_t key = HA_SHM_DEF_KEY;
    haUtilGetShmKey(&key);
    mConstruct(uFalse, key, nullptr);
}

// The order matters: the configuration gives the capacities, the capacities give the offsets and
// the total size, and create, open and array setup need these. All members are cleared first, so
// after an early return the destructor and the look-ups find null pointers or usable values.
void HaShm::mConstruct(Boolean create, int shmKey, HaConfigBase* cfg) {
    HA_TRACE();
    mShmSize = 0;
    mShm = nullptr;
    mShmID = -1;
    mIsCreated = uFalse;
    mMyHostID = 0;
    memset(static_cast<void*>(mVClust), 0, sizeof(mVClust));
    memset(static_cast<void*>(mVServer), 0, sizeof(mVServer));
    mMaxVClustNum = mMaxVServerNum = mMaxVIPNum = 0;
    mMcIfIdxOffset = mVClustArrayOffset = mVServerArrayOffset = mVIPArrayOffset = 0;
    mVClustArraySize = mVServerArraySize = mVIPArraySize = 0;
    mIsValid = uFalse;
    mMode = nullptr;
    mMcIfIdx = nullptr;
    mVClustArray = nullptr;
    mVServerArray = nullptr;
    mVIPArray = nullptr;
    // The object is borrowed in both cases: the destructor does not delete it, so it must outlive
    // this handle.
    mCfg = cfg != nullptr ? cfg : haUtilConfig();

    // Each process works out the layout from its own configuration. An attaching process must get
    // the same three capacities as the creator, or its offsets point elsewhere and mArrayOk
    // refuses arrays whose slot count differs.
    mCfg->GetMaxCapa(&mMaxVClustNum, &mMaxVServerNum, &mMaxVIPNum);
    mIsCreated = create;
    mInitShmInfo();
    // The result is not looked at, since the segment may exist already. Whether it is usable is
    // decided by mOpen.
    if (mIsCreated)
        mCreate(shmKey);
    if (!mOpen(shmKey)) {
        HALOG(LOG_MIN, "HaShm() : mShmOpen Fail");
        return;
    }
    if (!mInitShm()) {
        HALOG(LOG_MIN, "HaShm() : mInitShm Fail");
        return;
    }
    mIsValid = uTrue;
    // mGetMyVServerIDByVClust compares against this id. It stays 0 when setup failed, and
    // mInitLoading reads it again after the configuration has been loaded.
    mMyHostID = mCfg->mMyHostID;
}

HaShm::~HaShm() {
    HA_TRACE();
    if (mShm != nullptr) {
        uShmClose(mShm);
        mShm = nullptr;
        // Only a handle built with create set removes the segment, after detaching from it. The
        // flag is the constructor's argument, so it is also set when mCreate found the segment
        // already there.
        if (mIsCreated && mShmID >= 0)
            uShmDelete(mShmID);
    }
}

// Lays out the segment in the order mode word, interface index, clusters, servers, virtual IPs.
// Each part starts where the running total stands, so a new part shifts all that follow it and has
// to be added to mSegmentSize too.
Boolean HaShm::mInitShmInfo() {
    HA_TRACE();
    // The mode word sits at offset 0 and is padded from 4 to 8 bytes. That puts the interface
    // index at 8 and the cluster array at 16, so each array head starts on an 8-byte boundary.
    xsize_t total = a8(4);
    HALOG(LOG_MIN, "mInitShmInfo() : mMode(%u) size(%u) total_size(%u)", 4u, (unsigned)a8(4),
          (unsigned)total);
    mMcIfIdxOffset = (xptrdiff_t)total;
    total += a8(4);
    HALOG(LOG_MIN, "mInitShmInfo() : mmcIfIdx(%u) size(%u) total_size(%u)", 4u, (unsigned)a8(4),
          (unsigned)total);
    mVClustArrayOffset = (xptrdiff_t)total;
    mVClustArraySize = (xui32)mRegionSize(mMaxVClustNum, sizeof(HaShmVClustArrayEle));
    total += mVClustArraySize;
    HALOG(LOG_MIN, "mInitShmInfo() : VClustArray(%u) size(%u) total_size(%u)", mMaxVClustNum,
          (unsigned)mVClustArraySize, (unsigned)total);
    mVServerArrayOffset = (xptrdiff_t)total;
    mVServerArraySize = (xui32)mRegionSize(mMaxVServerNum, sizeof(HaShmVServerArrayEle));
    total += mVServerArraySize;
    HALOG(LOG_MIN, "mInitShmInfo() : VServerArray(%u) size(%u) total_size(%u)", mMaxVServerNum,
          (unsigned)mVServerArraySize, (unsigned)total);
    mVIPArrayOffset = (xptrdiff_t)total;
    mVIPArraySize = (xui32)mRegionSize(mMaxVIPNum, sizeof(HaShmVIPArrayEle));
    total += mVIPArraySize;
    HALOG(LOG_MIN, "mInitShmInfo() : VIPArray(%u) size(%u) total_size(%u)", mMaxVIPNum,
          (unsigned)mVIPArraySize, (unsigned)total);
    // uShmCreate and uShmOpen are both given this size, so it must be set before either is called.
    mShmSize = total;
    return uTrue;
}

// A failed create is logged with its errno and still answers uTrue, because the open that follows
// is what finds out whether there is a segment to work with.
Boolean HaShm::mCreate(int shmKey) {
    HA_TRACE();
    if (uShmCreate(shmKey, mShmSize) >= 0)
        HALOG(LOG_MIN, "mCreate : shared memory(%x, %u) is created", (unsigned)shmKey,
              (unsigned)mShmSize);
    else
        HALOG(LOG_MIN, "mCreate : shared memory(%x, %u) has already created. info(%u:%s)",
              (unsigned)shmKey, (unsigned)mShmSize, (unsigned)errno, strerror(errno));
    return uTrue;
}

Boolean HaShm::mOpen(int shmKey) {
    HA_TRACE();
    void* p = nullptr;
    // mShm and mShmID are set only after both the id and the address have been checked. After a
    // failed open the destructor therefore has nothing to detach or delete.
    xi32 id = uShmOpen(shmKey, mShmSize, &p);
    if (id < 0 || p == nullptr) {
        HAAPPLOG(LOG_MAJ, "mInitShm : open shared memory(0x%x, %u) Fail. err(%u:%s)",
                 (unsigned)shmKey, (unsigned)mShmSize, (unsigned)errno, strerror(errno));
        return uFalse;
    }
    mShmID = id;
    mShm = static_cast<xc8*>(p);
    HALOG(LOG_MIN, "mInitShm : open shared memory(0x%x, %u) ok. shmID(%u) shm(0x%p)",
          (unsigned)shmKey, (unsigned)mShmSize, (unsigned)mShmID, p);
    return uTrue;
}

// Turns the offsets into typed pointers into the segment. The creating side then initialises the
// three arrays, while an attaching side takes them as they are.
Boolean HaShm::mInitShm() {
    HA_TRACE();
    if (mShm == nullptr)
        return uFalse;
    mMode = reinterpret_cast<HaMode*>(mShm);
    mMcIfIdx = reinterpret_cast<xui32*>(mShm + mMcIfIdxOffset);
    mVClustArray = reinterpret_cast<HaShmVClustArray*>(mShm + mVClustArrayOffset);
    mVServerArray = reinterpret_cast<HaShmVServerArray*>(mShm + mVServerArrayOffset);
    mVIPArray = reinterpret_cast<HaShmVIPArray*>(mShm + mVIPArrayOffset);
    // An attaching process has to stop here, because running mInit would set up anew the arrays
    // that the daemon has filled. The counts logged are not checked at this point; mArrayOk does
    // that at each look-up.
    if (!mIsCreated) {
        HALOG(LOG_MIN, "mInitShm : VirtualClust Array(%u) attached", mVClustArray->mMaxEleNum);
        HALOG(LOG_MIN, "mInitShm : VirtualServer Array(%u) attached", mVServerArray->mMaxEleNum);
        HALOG(LOG_MIN, "mInitShm : VirtualIP Array(%u) attached", mVIPArray->mMaxEleNum);
        return uTrue;
    }
    // On failure the pointers stay set but uFalse leaves mIsValid unset, so mInitLoading will
    // refuse to run. The later arrays are then not initialised.
    if (!mVClustArray->mInit(mVClustArraySize, mMaxVClustNum, 0, nullptr)) {
        HALOG(LOG_MIN, "mInitShm : mVClustArray(%p)->mInit(%u,%u) Fail. err(%s)",
              static_cast<void*>(mVClustArray), (unsigned)mVClustArraySize, mMaxVClustNum,
              errorData.string);
        return uFalse;
    }
    HALOG(LOG_MIN, "mInitShm : VirtualClust Array(%u) init OK!", mMaxVClustNum);
    if (!mVServerArray->mInit(mVServerArraySize, mMaxVServerNum, 0, nullptr)) {
        HALOG(LOG_MIN, "mInitShm : mVServerArray(%p)->mInit(%u,%u) Fail. err(%s)",
              static_cast<void*>(mVServerArray), (unsigned)mVServerArraySize, mMaxVServerNum,
              errorData.string);
        return uFalse;
    }
    HALOG(LOG_MIN, "mInitShm : VirtualServer Array(%u) init OK!", mMaxVServerNum);
    if (!mVIPArray->mInit(mVIPArraySize, mMaxVIPNum, 0, nullptr)) {
        HALOG(LOG_MIN, "mInitShm : mVIPArray(%p)->mInit(%u,%u) Fail. err(%s)",
              static_cast<void*>(mVIPArray), (unsigned)mVIPArraySize, mMaxVIPNum, errorData.string);
        return uFalse;
    }
    HALOG(LOG_MIN, "mInitShm : VirtualIP Array(%u) init OK!", mMaxVIPNum);
    return uTrue;
}

// ------------------------------------------------------------ checked finds

template <class A>
bool HaShm::mArrayOk(A* arr, xui32 cap, xsize_t regionSize, const xc8* who, xptrdiff_t* tblOut) {
    // The pointers are null until mInitShm has run, so a look-up on a handle that failed to open
    // ends here with an error text instead of reading memory.
    if (arr == nullptr) {
        genErrSet("no segment attached");
        HALOG(LOG_MIN, "%s : no segment attached", who);
        return false;
    }
    // The head lies in shared memory and can change at any moment. Each word is copied once, so
    // the values tested, logged and handed back are the same ones.
    const Boolean valid = arr->mIsValid;
    const xui32 num = arr->mMaxEleNum;
    const xui32 maxId = arr->mMaxEleId;
    const xptrdiff_t tbl = arr->mArrayOffset;
    // The offset words are 8-byte words: a table off that boundary is as
    // damaged as one outside the region. A fresh array's highest-used mark
    // is 1, also when it has no slot at all.
    const xui32 maxIdCap = num > 0 ? num : 1;
    // The slot count must equal this process's own capacity, since the region size was computed
    // from it. The table must begin behind the head and end inside the region: with 4 slots and a
    // table at 168 it ends at 168 + 32 = 200.
    if (valid == uTrue && num == cap && maxId <= maxIdCap && tbl >= (xptrdiff_t)A::kHeadSize &&
        (tbl & 7) == 0 && (xsize_t)tbl + (xsize_t)8 * cap <= regionSize) {
        // mFindIn takes the checked offset from here so that it need not read the head a second
        // time. The scans leave this argument out.
        if (tblOut != nullptr)
            *tblOut = tbl;
        return true;
    }
    genErrSet("array not ready: mIsValid(%d) mMaxEleNum(%u/%u) mMaxEleId(%u) mArrayOffset(%ld)",
              (int)valid, num, cap, maxId, (long)tbl);
    HALOG(LOG_MIN, "%s : %s", who, errorData.string);
    return false;
}

template <class A, class T>
T* HaShm::mFindIn(A* arr, xui32 cap, xsize_t regionSize, xui32 id, T* out, const xc8* who,
                  const xc8* failFmt) {
    // The head is read once: the daemon may rewrite it while this runs.
    xptrdiff_t tbl = 0;
    if (!mArrayOk(arr, cap, regionSize, who, &tbl))
        return nullptr;
    // Valid ids run from 0 to cap - 1. The test comes before the id is used as an index into the
    // offset table.
    if (id >= cap) {
        genErrSet("out of boundary (%d)/(%d)", (int)id, (int)cap);
        HALOG(LOG_DEB3, failFmt, id, errorData.string);
        return nullptr;
    }
    typedef typename A::Ele Ele;
    const xc8* base = reinterpret_cast<const xc8*>(arr);
    // The table holds byte offsets counted from the start of the array, not pointers, because each
    // process may have the segment mapped at a different address.
    const xptrdiff_t off = reinterpret_cast<const xptrdiff_t*>(base + tbl)[id];
    // The lowest offset an element can have: behind the head and a full table of 8-byte words. For
    // 4 slots that is kHeadSize + 32.
    const xptrdiff_t first = (xptrdiff_t)A::kHeadSize + (xptrdiff_t)8 * cap;
    // The offset comes from shared memory and is checked before use. Testing against first rules
    // out negative values, which makes the unsigned cast in the end test valid, and the whole
    // element has to lie inside the region.
    if (off < first || (off & 3) != 0 || (xsize_t)off + sizeof(Ele) > regionSize) {
        genErrSet("slot(%u) offset(%ld) outside the region(%lu)", id, (long)off,
                  (unsigned long)regionSize);
        HALOG(LOG_MIN, "%s : %s", who, errorData.string);
        return nullptr;
    }
    Ele* e = reinterpret_cast<Ele*>(const_cast<xc8*>(base) + off);
    // A free slot is an ordinary miss, logged at DEB3 like an id out of range. Damaged offsets are
    // logged at MIN instead.
    if (!e->mIsUsed) {
        genErrSet("mArray[%d] is not used", (int)id);
        HALOG(LOG_DEB3, failFmt, id, errorData.string);
        return nullptr;
    }
    // Without an output buffer the caller gets a pointer into the segment itself. Later changes by
    // other processes show through it, and writing through it changes the shared record, which
    // mSetHaStatus relies on.
    if (out == nullptr)
        return &e->mObj;
    memcpy(static_cast<void*>(out), &e->mObj, sizeof(T));
    return out;
}

// Returns null when the id is out of range, unused or the array is not ready. Otherwise it returns
// vc filled with a copy, or the live record in the segment when vc is null.
HaVClust* HaShm::mGetVClust(xVClustID vcid, HaVClust* vc) {
    HA_TRACE();
    return mFindIn(mVClustArray, mMaxVClustNum, mVClustArraySize, vcid, vc, "mGetVClust",
                   kVClustFindFail);
}

HaVServer* HaShm::mGetVServer(xVServerID vsid, HaVServer* vs) {
    HA_TRACE();
    return mFindIn(mVServerArray, mMaxVServerNum, mVServerArraySize, vsid, vs, "mGetVServer",
                   kVServerFindFail);
}

HaVIP* HaShm::mGetVIP(xui32 id, HaVIP* vip) {
    HA_TRACE();
    return mFindIn(mVIPArray, mMaxVIPNum, mVIPArraySize, id, vip, "mGetVIP", kVIPFindFail);
}

// ------------------------------------------------------------ scans

namespace {

// Slots a scan of an 8-bit id array visits: below the head's mMaxEleId
// (re-read at every step), never past the capacity or slot 255.
template <class A> xui32 scanEnd8(A* arr) {
    // A null array yields an empty scan, so the loops need no test of their own.
    if (arr == nullptr)
        return 0;
    xui32 end = arr->mMaxEleId;
    if (end > arr->mMaxEleNum)
        end = arr->mMaxEleNum;
    // The loops cast the slot to an 8-bit id. Without this limit slot 256 would wrap to id 0 and
    // be visited a second time.
    return end < HA_SHM_MAX_ID8 ? end : HA_SHM_MAX_ID8;
}

// The same for the 32-bit ids of the virtual-IP array.
template <class A> xui32 scanEnd32(A* arr) {
    if (arr == nullptr)
        return 0;
    const xui32 end = arr->mMaxEleId;
    return end < arr->mMaxEleNum ? end : arr->mMaxEleNum;
}

} // namespace

// Checks an array once before a scan, so that a damaged or missing one is reported under the
// caller's name and not once per slot. The look-ups inside the loop still check again, as the head
// may change meanwhile.
#define HA_SCAN_READY(arr, cap, size, who) mArrayOk((arr), (cap), (size), (who))

// Collects the servers that run on the address's host and also list its block. No capacity is
// passed, so vs needs room for every slot the scan can visit. An array that is not ready gives
// uTrue with a count of 0.
Boolean HaShm::mGetVServerByIpcID(IpcID* ipcID, HaVServer* vs, xui32* vsNum) {
    HA_TRACE();
    if (ipcID == nullptr || vs == nullptr || vsNum == nullptr)
        return uFalse;
    xui32 n = 0;
    if (HA_SCAN_READY(mVServerArray, mMaxVServerNum, mVServerArraySize, "mGetVServerByIpcID")) {
        for (xui32 s = 0; s < scanEnd8(mVServerArray); ++s) {
            // Passing null avoids copying each candidate; a record is copied to vs only when it
            // matches. Free slots come back as null and are passed over.
            HaVServer* r = mGetVServer((xVServerID)s, nullptr);
            if (r != nullptr && r->mHostID == ipcID->ipcid_s.mHostID &&
                hasBlock(*r, ipcID->ipcid_s.mBlkID))
                vs[n++] = *r;
        }
    }
    *vsNum = n;
    return uTrue;
}

// Uses the member mVServer as working space, so it overwrites what an earlier call left there.
// Clusters are not made unique: two matching servers of cluster 3 give that cluster twice.
Boolean HaShm::mGetVClustByIpcID(IpcID* ipcID, HaVClust* vc, xui32* vcNum) {
    HA_TRACE();
    if (ipcID == nullptr || vc == nullptr || vcNum == nullptr)
        return uFalse;
    xui32 vsNum = 0;
    mGetVServerByIpcID(ipcID, mVServer, &vsNum);
    xui32 n = 0;
    for (xui32 i = 0; i < vsNum; ++i) {
        // The record is written straight to the next free place and n moves on only after success,
        // so a missing cluster leaves no gap in the result.
        if (mGetVClust(mVServer[i].mVClustID, &vc[n]) != nullptr)
            ++n;
        else
            HALOG(LOG_DEB0,
                  "mGetVClustByIpcID : I have no information for virtual clust[%u]. check your "
                  "virtual server[%u]",
                  mVServer[i].mVClustID, mVServer[i].mID);
    }
    *vcNum = n;
    return uTrue;
}

// Fills mVServer with the servers that match a block or a host and returns their number. The block
// and host getters read their result from that member, so two of them must not run at the same
// time on one handle.
xui32 HaShm::mCollectVServer(bool byBlock, xui8 key) {
    xui32 n = 0;
    if (!HA_SCAN_READY(mVServerArray, mMaxVServerNum, mVServerArraySize,
                       byBlock ? "mGetVServerByBlockID" : "mGetVServerByHostID"))
        return 0;
    for (xui32 s = 0; s < scanEnd8(mVServerArray); ++s) {
        HaVServer* r = mGetVServer((xVServerID)s, nullptr);
        if (r == nullptr)
            continue;
        // The key is a block id or a host id depending on byBlock. A server matches a block when
        // any of its listed blocks is equal.
        if (byBlock ? hasBlock(*r, key) : r->mHostID == key)
            mVServer[n++] = *r;
    }
    return n;
}

Boolean HaShm::mGetVServerByBlockID(xBlockID blockID, HaVServer* vs, xui32* vsNum) {
    HA_TRACE();
    if (vs == nullptr || vsNum == nullptr)
        return uFalse;
    const xui32 n = mCollectVServer(true, blockID);
    // The caller may pass mVServer itself as the output. The records are then already in place,
    // and memcpy must not be used on overlapping memory.
    if (vs != mVServer)
        memcpy(static_cast<void*>(vs), mVServer, sizeof(HaVServer) * n);
    *vsNum = n;
    return uTrue;
}

Boolean HaShm::mGetVServerIDByBlockID(xBlockID blockID, xui8* vs, xui32* vsNum) {
    HA_TRACE();
    if (vs == nullptr || vsNum == nullptr)
        return uFalse;
    const xui32 n = mCollectVServer(true, blockID);
    for (xui32 i = 0; i < n; ++i)
        vs[i] = mVServer[i].mID;
    *vsNum = n;
    return uTrue;
}

// Gives each cluster once, in the order its first server is found: servers in clusters 3, 3 and 5
// yield two records. If a cluster cannot be read the call fails with vcNum untouched and vc partly
// filled.
Boolean HaShm::mGetVClustByBlockID(xBlockID blockID, HaVClust* vc, xui32* vcNum) {
    HA_TRACE();
    if (vc == nullptr || vcNum == nullptr)
        return uFalse;
    const xui32 vsNum = mCollectVServer(true, blockID);
    xui32 n = 0;
    for (xui32 i = 0; i < vsNum; ++i) {
        // This test comes before the look-up, so a cluster shared by several servers is copied and
        // counted once.
        if (haShmIsInList(mVServer[i].mVClustID, vc, n))
            continue;
        if (mGetVClust(mVServer[i].mVClustID, &vc[n]) == nullptr) {
            HALOG(LOG_MIN,
                  "mGetVClustByBlockID : get virtual clust[%u] for virtual server[%u] Fail",
                  mVServer[i].mVClustID, mVServer[i].mID);
            return uFalse;
        }
        ++n;
    }
    *vcNum = n;
    return uTrue;
}

// Takes the ids from the server records and does not look the clusters up. It can therefore list
// an id for which mGetVClustByBlockID would fail.
Boolean HaShm::mGetVClustIDByBlockID(xBlockID blockID, xui8* vc, xui32* vcNum) {
    HA_TRACE();
    if (vc == nullptr || vcNum == nullptr)
        return uFalse;
    const xui32 vsNum = mCollectVServer(true, blockID);
    xui32 n = 0;
    for (xui32 i = 0; i < vsNum; ++i)
        if (!haShmIsInList(mVServer[i].mVClustID, vc, n))
            vc[n++] = mVServer[i].mVClustID;
    *vcNum = n;
    return uTrue;
}

Boolean HaShm::mGetVServerByHostID(xHostID hostID, HaVServer* vs, xui32* vsNum) {
    HA_TRACE();
    if (vs == nullptr || vsNum == nullptr)
        return uFalse;
    const xui32 n = mCollectVServer(false, hostID);
    if (vs != mVServer)
        memcpy(static_cast<void*>(vs), mVServer, sizeof(HaVServer) * n);
    *vsNum = n;
    return uTrue;
}

Boolean HaShm::mGetVServerIDByHostID(xHostID hostID, xui8* vs, xui32* vsNum) {
    HA_TRACE();
    if (vs == nullptr || vsNum == nullptr)
        return uFalse;
    const xui32 n = mCollectVServer(false, hostID);
    for (xui32 i = 0; i < n; ++i)
        vs[i] = mVServer[i].mID;
    *vsNum = n;
    return uTrue;
}

// The host counterpart of mGetVClustByBlockID, with the same rules: no duplicates, and the first
// unreadable cluster ends the call with uFalse.
Boolean HaShm::mGetVClustByHostID(xHostID hostID, HaVClust* vc, xui32* vcNum) {
    HA_TRACE();
    if (vc == nullptr || vcNum == nullptr)
        return uFalse;
    const xui32 vsNum = mCollectVServer(false, hostID);
    xui32 n = 0;
    for (xui32 i = 0; i < vsNum; ++i) {
        if (haShmIsInList(mVServer[i].mVClustID, vc, n))
            continue;
        if (mGetVClust(mVServer[i].mVClustID, &vc[n]) == nullptr) {
            HALOG(LOG_MIN, "mGetVClustByHostID : get virtual clust[%u] for virtual server[%u] Fail",
                  mVServer[i].mVClustID, mVServer[i].mID);
            return uFalse;
        }
        ++n;
    }
    *vcNum = n;
    return uTrue;
}

// Unlike the block version this collects server ids first and then looks up each server again for
// its cluster. A server that is gone by then is logged and skipped, and the rest still count.
Boolean HaShm::mGetVClustIDByHostID(xHostID hostID, xui8* vc, xui32* vcNum) {
    HA_TRACE();
    if (vc == nullptr || vcNum == nullptr)
        return uFalse;
    // One byte per matching server. The scan behind it stops at HA_SHM_MAX_ID8 slots, which bounds
    // how many entries are written.
    xui8 ids[1024];
    xui32 vsNum = 0;
    mGetVServerIDByHostID(hostID, ids, &vsNum);
    xui32 n = 0;
    for (xui32 i = 0; i < vsNum; ++i) {
        xVClustID c = 0;
        if (!mGetVClustIDByVServerID(ids[i], &c)) {
            HALOG(LOG_MIN, "mGetVClustIDByHostID : get virtual clustID for virtual server[%u]",
                  ids[i]);
            continue;
        }
        if (!haShmIsInList(c, vc, n))
            vc[n++] = c;
    }
    *vcNum = n;
    return uTrue;
}

Boolean HaShm::mGetVClustIDByVServerID(xVServerID vsid, xVClustID* vcid) {
    HA_TRACE();
    HaVServer* vs = mGetVServer(vsid, nullptr);
    if (vs == nullptr) {
        HALOG(LOG_MIN, "mGetVClustIDByVServerID : virtual server[%u] have no infor", vsid);
        return uFalse;
    }
    // The output is optional, so a caller can use this just to ask whether the server is
    // registered.
    if (vcid != nullptr)
        *vcid = vs->mVClustID;
    return uTrue;
}

// Walks the cluster's own server list and returns the first one whose host is this one. A listed
// server that has no record is passed over. vsID may be null when only the answer matters.
Boolean HaShm::mGetMyVServerIDByVClust(xVClustID vcID, xVServerID* vsID) {
    HA_TRACE();
    // A private copy is used, so the count and the id list cannot change while the loop runs over
    // them.
    HaVClust vc;
    if (mGetVClust(vcID, &vc) == nullptr) {
        HALOG(LOG_DEB0, "mGetMyVSeverByVClust : xVClustID[%u] is not assigned", vcID);
        return uFalse;
    }
    const xui32 n =
        vc.mVServerNum < HA_MAX_VSERVER_PER_VCLUST ? vc.mVServerNum : HA_MAX_VSERVER_PER_VCLUST;
    for (xui32 i = 0; i < n; ++i) {
        HaVServer* vs = mGetVServer(vc.mVServerID[i], nullptr);
        if (vs != nullptr && vs->mHostID == mMyHostID) {
            if (vsID != nullptr)
                *vsID = vs->mID;
            return uTrue;
        }
    }
    HALOG(LOG_DEB0, "mGetMyVServerIDByVClust : xVClustID[%u] have no vserver in myHost[%u]", vcID,
          mMyHostID);
    return uFalse;
}

Boolean HaShm::mGetVClustIDByVIP(const xc8* vip, xVClustID* vcID) {
    HA_TRACE();
    if (vip == nullptr || vcID == nullptr)
        return uFalse;
    if (!HA_SCAN_READY(mVIPArray, mMaxVIPNum, mVIPArraySize, "mGetVClustIDByVIP"))
        return uFalse;
    for (xui32 s = 0; s < scanEnd32(mVIPArray); ++s) {
        HaVIP* r = mGetVIP(s, nullptr);
        if (r != nullptr && textEq(r->mIP, sizeof(r->mIP), vip)) {
            *vcID = r->mVClustID;
            return uTrue;
        }
    }
    return uFalse;
}

// Names are compared exactly, including case. If two servers share a name the one in the lower
// slot is returned, and vsID is left untouched when none matches.
Boolean HaShm::mGetVServerIDByName(const xc8* name, xVServerID* vsID) {
    HA_TRACE();
    if (name == nullptr || vsID == nullptr)
        return uFalse;
    if (!HA_SCAN_READY(mVServerArray, mMaxVServerNum, mVServerArraySize, "mGetVServerIDByName"))
        return uFalse;
    for (xui32 s = 0; s < scanEnd8(mVServerArray); ++s) {
        HaVServer* r = mGetVServer((xVServerID)s, nullptr);
        if (r != nullptr && textEq(r->mName, sizeof(r->mName), name)) {
            *vsID = r->mID;
            return uTrue;
        }
    }
    return uFalse;
}

Boolean HaShm::mGetVClustIDByName(const xc8* name, xVClustID* vcID) {
    HA_TRACE();
    if (name == nullptr || vcID == nullptr)
        return uFalse;
    if (!HA_SCAN_READY(mVClustArray, mMaxVClustNum, mVClustArraySize, "mGetVClustIDByName"))
        return uFalse;
    for (xui32 s = 0; s < scanEnd8(mVClustArray); ++s) {
        HaVClust* r = mGetVClust((xVClustID)s, nullptr);
        if (r != nullptr && textEq(r->mName, sizeof(r->mName), name)) {
            *vcID = r->mID;
            return uTrue;
        }
    }
    return uFalse;
}

// Returns uFalse when no cluster has the type, but vcNum is then still set to 0. Only null
// arguments leave it unwritten. The room needed in vcID is one byte per matching cluster.
Boolean HaShm::mGetVClustIDByType(const xc8* type, xui8* vcID, xui32* vcNum) {
    HA_TRACE();
    if (type == nullptr || vcID == nullptr || vcNum == nullptr)
        return uFalse;
    xui32 n = 0;
    if (HA_SCAN_READY(mVClustArray, mMaxVClustNum, mVClustArraySize, "mGetVClustIDByType")) {
        for (xui32 s = 0; s < scanEnd8(mVClustArray); ++s) {
            HaVClust* r = mGetVClust((xVClustID)s, nullptr);
            if (r != nullptr && textEq(r->mType, sizeof(r->mType), type))
                vcID[n++] = r->mID;
        }
    }
    *vcNum = n;
    return n > 0 ? uTrue : uFalse;
}

Boolean HaShm::mGetVClustNameByID(xVClustID vcID, xc8* name) {
    HA_TRACE();
    if (name == nullptr) {
        HAAPPLOG(LOG_MIN, "mGetVClustNameByID : input parameter is NULL(%p)",
                 static_cast<void*>(name));
        return uFalse;
    }
    // The name is measured and copied from a local record, so a change in the segment between the
    // two steps cannot upset the length.
    HaVClust vc;
    if (mGetVClust(vcID, &vc) == nullptr) {
        HAAPPLOG(LOG_MIN, "mGetVClustNameByID : can not get VClust by vcID(%d)", vcID);
        return uFalse;
    }
    // The caller's room is 64 bytes: an unterminated name is cut to 63.
    const int n = ha::fieldLen(vc.mName, HA_NAME_LEN - 1);
    // n is at most HA_NAME_LEN - 1, which leaves the last byte of the caller's buffer for the
    // terminator written next.
    memcpy(name, vc.mName, (size_t)n);
    name[n] = 0;
    return uTrue;
}

// Reads the status from the live record without copying the whole server. A null hsts turns the
// call into a test for registration.
Boolean HaShm::mGetHaStatus(xVServerID vsID, HaStatus* hsts) {
    HA_TRACE();
    HaVServer* vs = mGetVServer(vsID, nullptr);
    if (vs == nullptr) {
        HAAPPLOG(LOG_MIN, "mGetHaStatus : not registered vserver(%u)", vsID);
        return uFalse;
    }
    if (hsts != nullptr)
        *hsts = vs->mStatus;
    return uTrue;
}

// ------------------------------------------------------------ setters

Boolean HaShm::mSetHaStatus(xVServerID vsID, HaStatus hsts) {
    HA_TRACE();
    // Null is passed on purpose: the look-up then returns the record in the segment, so the
    // assignment below reaches the other processes. With a local copy the new status would be
    // lost.
    HaVServer* vs = mGetVServer(vsID, nullptr);
    if (vs == nullptr) {
        HAAPPLOG(LOG_MIN, "mSetHaStatus : not registered vserver(%u)", vsID);
        return uFalse;
    }
    xc8 oldText[32], newText[32];
    // The old status has to be turned into text before it is overwritten. The line is logged even
    // when the old and new status are equal.
    haStatus2Str(vs->mStatus, oldText);
    haStatus2Str(hsts, newText);
    HAAPPLOG(LOG_MIN, "HA STATUS CHANGED : vcluster(%u) vserver(%u) %s => %s", vs->mVClustID, vsID,
             oldText, newText);
    vs->mStatus = hsts;
    return uTrue;
}

// Stores the mode straight into the first word of the segment, where each attached process reads
// it through mGetHaMode. The value is not checked against the known modes.
Boolean HaShm::mSetHaMode(HaMode mode) {
    HA_TRACE();
    if (mMode == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : no segment attached", "mSetHaMode");
        return uFalse;
    }
    const HaMode old = *mMode;
    *mMode = mode;
    // Both texts are copied into local buffers, because the log line needs them together and
    // haMode2Str may reuse its storage.
    xc8 oldText[64], newText[64];
    snprintf(oldText, sizeof(oldText), "%s", haMode2Str(old));
    snprintf(newText, sizeof(newText), "%s", haMode2Str(mode));
    HAAPPLOG(LOG_MIN, "<%s> :HA MODE %s Change to %s ", "mSetHaMode", oldText, newText);
    return uTrue;
}

Boolean HaShm::mGetHaMode(HaMode* pMode) {
    HA_TRACE();
    // One message covers two cases. The printed pointer tells them apart: null means a bad
    // argument, any other value means that no segment is attached.
    if (pMode == nullptr || mMode == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : pMode(%p) is null input", "mGetHaMode",
                 static_cast<void*>(pMode));
        return uFalse;
    }
    *pMode = *mMode;
    return uTrue;
}

Boolean HaShm::mSetMcIfIdx(xui32 ifidx) {
    HA_TRACE();
    if (mMcIfIdx == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : no segment attached", "mSetMcIfIdx");
        return uFalse;
    }
    // Logged before the store, since the old index is read from the same word that is about to be
    // replaced.
    HAAPPLOG(LOG_MIN, "<%s> :HA Multicast interface index %d Change to %d ", "mSetMcIfIdx",
             (int)*mMcIfIdx, (int)ifidx);
    *mMcIfIdx = ifidx;
    return uTrue;
}

// As in mGetHaMode, a non-null pointer in the log line means the segment is missing, not the
// argument.
Boolean HaShm::mGetMcIfIdx(xui32* ifidx) {
    HA_TRACE();
    if (ifidx == nullptr || mMcIfIdx == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : ifidx(%p) is null input", "mGetMcIfIdx",
                 static_cast<void*>(ifidx));
        return uFalse;
    }
    *ifidx = *mMcIfIdx;
    return uTrue;
}

// ------------------------------------------------------------ loader

Boolean HaShm::mInitLoading() {
    // Copies the configuration into the segment: for each host its clusters and then its servers,
    // and after all hosts the virtual IPs. Nothing is rolled back on failure, so records stored
    // before an early return stay in the arrays.
    HA_TRACE();
    using hacfg::clampCount;
    using hacfg::copyText;
    // Needs a handle whose setup succeeded, because mISet below is called on the array pointers
    // without another test.
    if (!mIsValid)
        return uFalse;
    mCfg->Open();
    // Zeroed: a source may leave fields as it found them (a server that no
    // cluster lists keeps the cluster id the array held).
    HaCfgHost* hosts = new (std::nothrow) HaCfgHost[HA_CFG_MAX_HOST]();
    HaCfgVIP* vips = new (std::nothrow) HaCfgVIP[HA_CFG_MAX_VIP]();
    HaCfgVClust* vcs = new (std::nothrow) HaCfgVClust[HA_CFG_MAX_VCLUST]();
    HaCfgVServer* vss = new (std::nothrow) HaCfgVServer[HA_CFG_MAX_VSERVER]();
    // Releases the four lists on each way out of the function. It is set up before the null test,
    // so when one allocation fails the others are still freed; delete[] on null does nothing.
    struct Free {
        HaCfgHost* h;
        HaCfgVIP* v;
        HaCfgVClust* c;
        HaCfgVServer* s;
        ~Free() {
            delete[] h;
            delete[] v;
            delete[] c;
            delete[] s;
        }
    } release{hosts, vips, vcs, vss};
    if (hosts == nullptr || vips == nullptr || vcs == nullptr || vss == nullptr) {
        HALOG(LOG_MIN, "mInitConfig : out of memory");
        return uFalse;
    }
    xui32 hostNum = mCfg->GetHostList(hosts);
    // The counts come from the configuration source and are limited to the size of the arrays
    // before a loop uses them as a bound.
    hostNum = clampCount(hostNum, HA_CFG_MAX_HOST, "mInitConfig", "host count", 0, LOG_LIBHA);
    xui32 vipNum = mCfg->GetVIPList(vips);
    vipNum = clampCount(vipNum, HA_CFG_MAX_VIP, "mInitConfig", "virtual ip count", 0, LOG_LIBHA);

    xc8 text[HA_VIP_STR_LEN];
    for (xui32 h = 0; h < hostNum; ++h) {
        // vcs and vss are filled again for each host, so entries left by the previous host may lie
        // beyond the new count and must not be read.
        xui32 vcNum = mCfg->GetVClustList(hosts[h].mHostID, vcs);
        vcNum = clampCount(vcNum, HA_CFG_MAX_VCLUST, "mInitConfig", "cluster count", h, LOG_LIBHA);
        xui32 vsNum = mCfg->GetVServerList(hosts[h].mHostID, vss);
        vsNum = clampCount(vsNum, HA_CFG_MAX_VSERVER, "mInitConfig", "server count", h, LOG_LIBHA);
        HALOG(LOG_DEB3, "Host[%u] : vclustNum[%u] vserverNum[%u]", hosts[h].mHostID, vcNum, vsNum);

        HALOG(LOG_DEB3, "mInitConfig : try registration virtual cluster num[%u]", vcNum);
        for (xui32 i = 0; i < vcNum; ++i) {
            const HaCfgVClust& c = vcs[i];
            HALOG(LOG_DEB3, "mInitConfig : try %s", haCfgVClust2Str(&c));
            HaVClust r;
            // Clearing the record also sets mVIPNum to 0, and the loop that appends virtual IP ids
            // starts counting from there.
            memset(&r, 0, sizeof(r));
            r.mID = c.mVCID;
            copyText(r.mName, sizeof(r.mName), c.mName, sizeof(c.mName), "mInitConfig",
                     "cluster name", c.mVCID, LOG_LIBHA);
            copyText(r.mType, sizeof(r.mType), c.mType, sizeof(c.mType), "mInitConfig",
                     "cluster type", c.mVCID, LOG_LIBHA);
            r.mVServerNum = clampCount(c.mVServerNum, HA_MAX_VSERVER_PER_VCLUST, "mInitConfig",
                                       "server count of cluster", c.mVCID, LOG_LIBHA);
            for (xui32 k = 0; k < r.mVServerNum; ++k)
                r.mVServerID[k] = c.mVServer[k];
            bool warned = false;
            // The cluster's configuration entry is not asked for its addresses; they are gathered
            // by searching the full virtual IP list for this cluster id. That is why the list is
            // fetched before the host loop.
            for (xui32 v = 0; v < vipNum; ++v) {
                if (vips[v].mVCID != c.mVCID)
                    continue;
                // Surplus addresses are left out of the cluster's list while the cluster itself is
                // still registered. The flag limits the message to one per cluster, naming the
                // first address dropped.
                if (r.mVIPNum >= HA_MAX_VIP_PER_VCLUST) {
                    if (!warned)
                        HALOG(LOG_MIN,
                              "mInitConfig : virtual cluster[%u] has more than %u virtual ips, "
                              "vip[%u] and later left out",
                              c.mVCID, HA_MAX_VIP_PER_VCLUST, vips[v].mVIPID);
                    warned = true;
                    continue;
                }
                r.mVIPID[r.mVIPNum++] = vips[v].mVIPID;
            }
            // The cluster id is also the slot, which lets mGetVClust find it by index. A failed
            // cluster is skipped and loading goes on, unlike a failed server or virtual IP, which
            // ends it.
            if (mVClustArray->mISet(&r, c.mVCID, nullptr, uFalse) == nullptr) {
                HALOG(LOG_MIN, "mInitConfig : registration virtual cluter[%u] fail. err(%s)",
                      c.mVCID, errorData.string);
                continue;
            }
            HALOG(LOG_MIN, "mInitConfig : registration virtual cluster OK\n%s",
                  haVClust2Str(&r, text));
        }

        HALOG(LOG_DEB3, "mInitConfig : try registration virtual server num[%u]", vsNum);
        for (xui32 i = 0; i < vsNum; ++i) {
            const HaCfgVServer& s = vss[i];
            HALOG(LOG_DEB3, "mInitConfig : try %s", haCfgVServer2Str(&s));
            // A server is stored only if its cluster is already registered, so the cluster loop
            // has to run first. Servers of a cluster that failed above are dropped here without a
            // log line.
            if (mGetVClust(s.mVCID, nullptr) == nullptr)
                continue;
            HaVServer r;
            memset(&r, 0, sizeof(r));
            r.mID = s.mVSID;
            copyText(r.mName, sizeof(r.mName), s.mName, sizeof(s.mName), "mInitConfig",
                     "server name", s.mVSID, LOG_LIBHA);
            r.mVClustID = s.mVCID;
            // The configuration knows no run-time state, so a server starts as unknown until a
            // status is set, for example through mSetHaStatus.
            r.mStatus = haStatus_UNKNOWN;
            r.mHostID = s.mHostID;
            r.mBlockNum = clampCount(s.mBlockNum, HA_MAX_BLOCK_PER_VSERVER, "mInitConfig",
                                     "block count of server", s.mVSID, LOG_LIBHA);
            // The count serves as the byte length here, which holds only while a block id is one
            // byte wide.
            memcpy(r.mBlockID, s.mBlockID, r.mBlockNum);
            if (mVServerArray->mISet(&r, s.mVSID, nullptr, uFalse) == nullptr) {
                HALOG(LOG_MIN, "mInitConfig : registration viertuals server[%u] fail. err(%s)",
                      s.mVSID, errorData.string);
                // Ends the whole load: the remaining hosts are not processed and no virtual IP is
                // registered, since those come last.
                return uFalse;
            }
            HALOG(LOG_MIN, "mInitConifg : registration virtual server OK\n%s",
                  haVServer2Str(&r, text));
        }
    }

    HALOG(LOG_DEB3, "mInitConfig : try registration virtual ip num[%u]", vipNum);
    // Every virtual IP in the list is stored under its own id, including those left out of a full
    // cluster's list. No check is made that its cluster exists, so a reader of mVClustID must be
    // ready for a failed look-up.
    for (xui32 i = 0; i < vipNum; ++i) {
        const HaCfgVIP& v = vips[i];
        HALOG(LOG_DEB3, "mInitConfig : try %s", haCfgVIP2Str(&v));
        HaVIP r;
        memset(&r, 0, sizeof(r));
        r.mID = v.mVIPID;
        copyText(r.mName, sizeof(r.mName), v.mName, sizeof(v.mName), "mInitConfig", "vip name",
                 v.mVIPID, LOG_LIBHA);
        copyText(r.mIP, sizeof(r.mIP), v.mIP, sizeof(v.mIP), "mInitConfig", "vip address", v.mVIPID,
                 LOG_LIBHA);
        copyText(r.mNetmask, sizeof(r.mNetmask), v.mNetmask, sizeof(v.mNetmask), "mInitConfig",
                 "vip netmask", v.mVIPID, LOG_LIBHA);
        r.mIPvMode = v.mIPvMode;
        r.mVClustID = v.mVCID;
        r.mLinkSetNum = clampCount(v.mLinkSetNum, HA_MAX_LINKSET_PER_VIP, "mInitConfig",
                                   "link-set count of vip", v.mVIPID, LOG_LIBHA);
        // mLinkSetNum has been limited to HA_MAX_LINKSET_PER_VIP just before, so the copy stays
        // inside mLinkSetID.
        for (xui32 k = 0; k < r.mLinkSetNum; ++k)
            r.mLinkSetID[k] = v.mLinkSetID[k];
        if (mVIPArray->mISet(&r, v.mVIPID, nullptr, uFalse) == nullptr) {
            HALOG(LOG_MIN, "mInitConifg : registration virtual ip[%u] fail. err(%s)", v.mVIPID,
                  errorData.string);
            return uFalse;
        }
        HALOG(LOG_MIN, "mInitConfig : registration virtual ip OK\n%s", haVIP2Str(&r, text));
    }

    // Taken again because the configuration was opened after the constructor first read this id.
    // An early return above leaves the constructor's value in place.
    mMyHostID = mCfg->mMyHostID;
    HALOG(LOG_DEB3, "mInitInfo : myHostID[%u]", mMyHostID);
    return uTrue;
}
