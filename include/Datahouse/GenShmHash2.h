// GenShmHash2: the data house's two-level hash table in shared memory. A
// table of fixed capacity lies wholly in a System V segment that several
// processes attach at their own addresses: a 264-byte table head, then one
// region per virtual cluster (at most 10), each with its own lock, counts,
// buckets, entries and key areas. Every position inside is an offset, and
// nothing grows or moves once the table is laid out.
//
// Three classes per record type: the table object of a process
// (GenShmHash2), its view of one region (GenShmHash2View, the "_2_" class)
// and one entry of a region (GenShmHash2Entry). Only the objects live in the
// process; the heads, buckets and entries are the segment's bytes.
//
// Writers (insert, reserve, placement, update, delete, clean, rebuild) hold the
// region's process-shared lock while they change it and call the view's
// change-notice function after releasing it. Readers (look-ups, walks,
// access by index, counts) take no lock and make no system call: a writer
// fills an entry before the release store of its bucket head makes it
// reachable, and unlinks an entry with one store before clearing it, so a
// lock-free reader always stands on complete entries inside the region.
// Records are handed out as pointers into the segment; an update copies
// over a record that readers may be reading.
//
// An insert takes the first idle entry after the last one taken, in a circle
// over the region. A placement (mPlaceAt) instead puts a key at the entry its
// caller names, when that entry is idle, so that a row stored with its
// entry's index (a database load, a mate's synchronisation) finds its entry
// again; it then counts as the last one taken. The region offers only the
// entries' used flags to find the idle entry, a pass that grows with the
// fill; a process that is for a time the only writer of a table may keep a
// process-local index of the idle entries instead (mIdleIndexRenew), which
// gives the same entry in a few word reads. The view keeps the index in step
// with its own inserts, placements, deletes and cleans under the lock; a lock
// repair, a rebuild and every mIdleIndexRenew make it rebuild from the used
// flags at the next insert, unless it is built in slices before
// (mIdleIndexBuild, a slice under the lock at a time, off any request's
// path): an insert meanwhile takes the circle's first idle entry from a
// scan of a few thousand flags, and only where they hold none builds the
// rest at once. Each locked change first compares the region
// head's hold count and last entry taken with what this process left there:
// a difference means another writer, and inserts scan until a rebuild, which
// comes at once when E / 16 inserts have passed since the last one and
// otherwise after them; a build in slices that it cuts short begins again
// at the first slice asked for after the change was found, unless an
// insert has rebuilt the index by then. An entry the index offers is taken
// only when its used flag says idle.
//
// The lock is GenShmLock. A writer that finds the holder before it dead
// repairs the region first (used entries that no chain reaches become idle,
// mHoldNum counts the reachable ones), sends no change notice for it and
// leaves one notice for the log. Failures leave their reason in
// errorData.string and return 0, uFalse or null; nothing else here logs. The
// six instances used by the data house are declared at the end.
#ifndef VORM_GENSHMHASH2_H
#define VORM_GENSHMHASH2_H

#include "DhType.h"
#include "GenKeyFn.h"
#include "GenShmType.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define MAX_VCLUSTER_PER_TBL 10

// A writer's entry point compiled into one body, and the parts it is made
// of (GenShmHash2.cpp says why).
#define GEN_SHM_HASH2_WRITER __attribute__((flatten))
#define GEN_SHM_HASH2_PART __attribute__((always_inline)) inline

class GenShmIdleIndex;

// What a region's process-local index of idle entries is worth to the next
// insert (mIdleIndexState).
enum GenShmIdleState : xui32 {
    genShmIdle_Off,      // no index: inserts scan the region's used flags
    genShmIdle_Stale,    // rebuilt from the used flags at the next insert
    genShmIdle_Ready,    // inserts take their entry from the index
    genShmIdle_Foreign,  // another writer was seen: inserts scan until a rebuild
    genShmIdle_Building, // built in slices: inserts scan a few entries meanwhile
};

// The outcome of placing a key at a chosen entry.
enum GenShmPlace : xi32 {
    genShmPlace_Done = 0,    // the entry took the key and record
    genShmPlace_Taken = 1,   // the entry is in use (by another key): nothing changed
    genShmPlace_Present = 2, // the key is in the region already: nothing changed; *rIdx its entry
    genShmPlace_Refused = 3  // index out of range, region full, key too long or null,
                             // no lock: errorData says why
};

// Change notice of a region: chgInfo is the view's own GenShmChgInfo, valid
// during the call. The result is ignored.
typedef Boolean (*GenShmChgdNotifyFn)(void* syncUserPtr, void* chgInfo);
// Registers a table that has become usable (segment key, size, table offset).
typedef Boolean (*GenShmAddTblFn)(void* userPtr, key_t shmKey, xsize_t shmSize,
                                  xptrdiff_t tblOffset);

// Head of a table, at its offset 0 in the segment.
struct GenTableInfo {
    xui64 mReserved;
    xui32 mTblId; // all ones for a table without change notices
    xui32 mVClusterCnt;
    VClusterInfo mVClusterInfo[MAX_VCLUSTER_PER_TBL];
    Boolean mIsComplete; // written last, with release order
    GenShmType mShmType;
};

struct GenShmHashBucket {
    xui32 mNextID; // first entry of the chain; all ones when empty
    xui32 mReserved;
};

// Describes a table for sInitObj (process-local).
struct GenShmSyncInfo {
    Boolean mIsCreated; // uTrue: lay the table out; uFalse: attach
    xui32 mMaxRetryCnt; // attach: further completion tests, 1 ms apart
    xc8* mShmPtr;       // segment start
    key_t mShmKey;
    xsize_t mShmSize;
    xui32 mClustCnt;
    xui32* mClustIds;
    xptrdiff_t mTblOffset; // table start within the segment
    void* mGssEntity;      // user pointer of the notices and of mShmAddTblFn
    xui32 mTblId;
    xui32 mTuMax;
    xsize_t mTblSize;
    xui32 mHashKeyLen;
    GenKeyMethodChoice mHashKeyMetChoice;
    xui32 mHashNumBucket;
    xui32 mHashMaxEperB;
    GenShmChgdNotifyFn mShmChgNtfyFn;
    GenShmAddTblFn mShmAddTblFn;
    void* mUserArg;
};

static_assert(std::is_standard_layout<GenTableInfo>::value && sizeof(GenTableInfo) == 264,
              "GenTableInfo is a segment format");
static_assert(offsetof(GenTableInfo, mTblId) == 8 && offsetof(GenTableInfo, mVClusterCnt) == 12 &&
                  offsetof(GenTableInfo, mVClusterInfo) == 16 &&
                  offsetof(GenTableInfo, mIsComplete) == 256 &&
                  offsetof(GenTableInfo, mShmType) == 260,
              "GenTableInfo is a segment format");
static_assert(sizeof(GenShmHashBucket) == 8, "GenShmHashBucket is a segment format");

// One entry: the record follows mKeySize at its own alignment (20, or 24 for
// records aligned to 8); the key area follows the entry at mKeyOffset.
template <class T, class N> struct GenShmHash2Entry {
    Boolean mIsUsed;
    xi32 mNextID; // next entry of the chain, -1 at its end and when idle
    xptrdiff_t mKeyOffset;
    xui32 mKeySize;
    T mObj;
    xi32 mID; // own index, fixed at layout
    xui32 mUserIdx;

    xc8* mGetKeyPtr() { return reinterpret_cast<xc8*>(this) + mKeyOffset; }
    void mClean() {}
    // Take the entry for a key (the caller has refused over-long keys).
    void mInit(void* key, xui32 keyLen, xi32 next);
    void mInit(void* key, xui32 keyLen, T* base, xi32 next);
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

// A process's view of one region. The fields up to mPosOfEntry are the
// view's state; the ones after it cache the region's checked geometry.
template <class T, class N> class GenShmHash2View {
  public:
    typedef GenShmHash2Entry<T, N> Entry;

    GenShmHash2View(xc8* shmAddr, key_t semKey);
    // Closes the semaphore registration or destroys the mutex only in the
    // process that set the lock up (mIsLockOwner); see GenShmHash2.
    ~GenShmHash2View();
    GenShmHash2View(const GenShmHash2View&) = delete;
    GenShmHash2View& operator=(const GenShmHash2View&) = delete;

    static xsize_t mGetRequiredSize(xui32 keyLen, xui32 numBucket, xui32 maxEperB);

    Boolean mInit(xsize_t shmSize, void* userArg, xsize_t* usedSize, xui32 keyLen,
                  GenKeyMethodChoice method, xui32 numBucket, xui32 maxEperB,
                  GenShmChgdNotifyFn shmChgNtfyFn, xi32 tblId, xui32 vClusterId, void* syncUserPtr,
                  Boolean useNtfyFn);
    Boolean mInitBase(xsize_t shmSize, xsize_t* usedSize, xui32 keyLen, GenKeyMethodChoice method,
                      xui32 numBucket, xui32 maxEperB);
    // Binds the notice function; ids come from the region head.
    void mChgNtfyUser(GenShmChgdNotifyFn shmChgNtfyFn, void* syncUserPtr, void* userArg);

    Boolean mMutexLock();
    Boolean mMutexUnlock();

    GEN_SHM_HASH2_WRITER T* mInsert(void* key, xui32 keySize, T* base, xui32* userIdx, xui32* rIdx);
    // mInsert of a key that the caller knows to be absent (taken from a
    // source whose keys are unique, into a region that held none of them):
    // the entry is linked without searching its chain for the key.
    GEN_SHM_HASH2_WRITER T* mInsertAbsent(void* key, xui32 keySize, T* base, xui32* userIdx,
                                          xui32* rIdx);
    GEN_SHM_HASH2_WRITER T* mPreInsert(void* key, xui32 keySize, T** base, xui32* userIdx,
                                       xui32* rIdx);
    // The key and its record put at entry idx, the caller's choice, when that
    // entry is idle and the key is not in the region. absent: the caller knows
    // the key is not in the region (see mInsertAbsent): its chain is not
    // searched. An entry that holds this very key already gives
    // genShmPlace_Present; a null record is refused as the inserts refuse it.
    // As with the inserts, a placement whose only failure is the release of
    // the lock stays, hands its index out and gives genShmPlace_Refused
    // without a change notice.
    GEN_SHM_HASH2_WRITER GenShmPlace mPlaceAt(xui32 idx, void* key, xui32 keySize, T* base,
                                              bool absent, xui32* rIdx);
    // Entry idx, with room for the key, and the key's bucket fetched into the
    // cache for a placement there a few rows later (mPlaceAt), so that a
    // caller placing keys at scattered entries waits for memory once for
    // several of them. Reads and changes nothing; an index past the entries,
    // a key mPlaceAt refuses or a view whose geometry is not checked yet
    // fetch nothing.
    void mPrefetchAt(xui32 idx, const void* key, xui32 keySize) const;
    GEN_SHM_HASH2_WRITER Boolean mUpdate(void* key, xui32 keySize, T* base, xui32* userIdx,
                                         xui32* rIdx);
    GEN_SHM_HASH2_WRITER Boolean mDelete(void* key, xui32 keySize, xui32* rIdx);
    // mDelete of an entry that accept (called under the lock with the stored
    // record) agrees to remove; a refusal changes nothing.
    GEN_SHM_HASH2_WRITER Boolean mDeleteIf(void* key, xui32 keySize, Boolean (*accept)(T*, void*),
                                           void* arg, xui32* rIdx);
    Boolean mLookup(void* key, xui32 keySize, T** base, xui32* userIdx, xui32* rIdx,
                    Boolean errNotify);
    Boolean mSync(void* key, xui32 keySize);
    Boolean mSyncByRIdx(xui32 rIdx);

    void mRewind(void* key, xui32 keySize);
    Boolean mNext(void** key, xui32* keySize, T** base, xui32* userIdx, xui32* rIdx);
    Boolean mNext(Entry** ent);

    Entry* mGetEntry(xui32 rIdx);
    GenShmHashBucket* mGetBucket(xui32 bId);
    Boolean mGetIdleEntry(Entry** ent);
    T* mGetGenBasePtrByIdx(xui32 idx);
    Boolean mGetKeyByIdx(xui32 idx, void** key, xui32* keySize);

    void mClean();
    Boolean mCleanChk(); // mClean with its result (the table form gives it)
    Boolean mRebuild();
    xui32 mGetHoldEleNum();
    xui32 mGetMaxEleNum();
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);

    // The process-local index of idle entries (see the head of this file):
    // made when absent (without it, when memory is short, inserts scan) and
    // rebuilt at the next insert; dropped again by mIdleIndexDrop.
    void mIdleIndexRenew();
    void mIdleIndexDrop();
    GenShmIdleState mIdleIndexState() const;
    // One slice of the build of a stale index: at least `entries` used
    // flags read under the lock. uTrue while the build goes on; uFalse from
    // the slice that finds another writer's change, after which the next
    // call begins the build again.
    Boolean mIdleIndexBuild(xui32 entries);

    GenShmHash2Head* mHead;
    xc8* mShmStart;
    key_t mSemKey;
    Boolean mIsValid;
    void* mUserArg;
    GenShmChgInfo mShmChgInfo;
    GenShmChgdNotifyFn mShmChgNtfyFn;
    void* mSyncUserPtr;
    xi32 mIterEntry;
    Boolean mIsOnKey;
    xui32 mPosOfBucket;
    xui32 mPosOfEntry;

    // Process-local: the geometry, checked once against the region head
    // (mBindGeo) so that no index or offset read later leaves the region.
    Boolean mGeoReady;
    Boolean mIsLockOwner; // this process set up the region's lock
    xui32 mGeoP;          // buckets
    xui32 mGeoE;          // entries
    xui32 mGeoKeyLen;
    xui32 mGeoEntrySize;
    xi32 mGeoMethod;
    xui64 mGeoModMul; // remainder by mGeoP without a division (mBucketOf)
    xui32 mWalkCnt;   // entries returned since mRewind: bounds a walk
    GenShmHashBucket* mGeoBuckets;
    xc8* mGeoEntries;
    GenShmIdleIndex* mIdle; // null: inserts scan

    // Checks the laid-out region against its head and caches its geometry.
    __attribute__((noinline)) Boolean mBindGeo();
    Boolean mLayout(xsize_t shmSize, xui32 keyLen, GenKeyMethodChoice method, xui32 numBucket,
                    xui32 maxEperB);
    Entry* mEnt(xui32 i) {
        return reinterpret_cast<Entry*>(mGeoEntries + (xsize_t)i * mGeoEntrySize);
    }
    xui32 mBucketOf(const void* key, xui32 keySize) const;
    xui32 mBucketOfOther(const void* key, xui32 keySize) const; // methods 1 and 2
    // Chain search; returns the entry index or -1; *prev the entry before it
    // (-1: the bucket); *guard uTrue when a link was refused.
    GEN_SHM_HASH2_PART xi32 mSearchLocked(const void* key, xui32 keySize, xui32 bucket, xi32* prev,
                                          Boolean* guard);
    xi32 mSearchFree(const void* key, xui32 keySize, Boolean* guard);
    // The insert entry points' one course: a record copied in, the same for a
    // key known to be absent, or an entry reserved (GenShmHash2.cpp).
    enum AddKind { kAddCopy, kAddAbsent, kAddReserve };
    GEN_SHM_HASH2_PART T* mInsertAs(AddKind kind, void* key, xui32 keySize, T* base, T** placed,
                                    xui32* userIdx, xui32* rIdx);
    GEN_SHM_HASH2_PART T* mAddLocked(void* key, xui32 keySize, xui32 bucket, T* base,
                                     xui32* userIdx, xui32* rIdx, bool absent = false);
    // mPlaceAt under the lock; bucket is the key's.
    GEN_SHM_HASH2_PART GenShmPlace mPlaceLocked(xui32 idx, void* key, xui32 keySize, xui32 bucket,
                                                T* base, bool absent, xui32* rIdx);
    // Under the lock, for the inserts and the placement: idle entry idx takes
    // the key and record (base null: the record is left as it is) and is
    // published at the head of the bucket's chain; the hold count (hold
    // before it), the last entry taken and the index follow.
    GEN_SHM_HASH2_PART Entry* mLinkLocked(xui32 idx, void* key, xui32 keySize, xui32 bucket,
                                          T* base, xui32 hold);
    void mNotify(GenShmOp op, xui32 idx);
    // The idle-entry search: where it starts, the pass over the used flags,
    // and the index's answer (kept or not by the used flag).
    xui32 mIdleStart();
    __attribute__((noinline)) xui32 mScanIdle(xui32 start);
    GEN_SHM_HASH2_PART xui32 mIndexIdle(xui32 start);
    __attribute__((noinline)) xui32 mScanBuilding(xui32 start);
    // Under the lock, before a change: the index distrusted when the head
    // is not as this process left it; for an insert also rebuilt when due.
    // uTrue when an insert may take the index's answer.
    GEN_SHM_HASH2_PART Boolean mIdleTrustLocked(bool forInsert);
    // Under the lock, after this process's change.
    GEN_SHM_HASH2_PART void mIdleNoteLocked();
    __attribute__((noinline)) void mIdleRebuildLocked();
    // mMutexLock and mMutexUnlock, inline in the writers (GenShmHash2.cpp).
    GEN_SHM_HASH2_PART Boolean mTakeLock();
    GEN_SHM_HASH2_PART Boolean mReleaseLock();
};

// The table object of a process.
template <class T, class N> class GenShmHash2 {
  public:
    typedef GenShmHash2View<T, N> View;
    typedef GenShmHash2Entry<T, N> Entry;

    GenShmHash2(xc8* shmAddr, key_t semKey);
    // Frees the views. The shared locks are destroyed only when this object
    // owns the segment (mSetShmOwner): a process that merely attached never
    // destroys a mutex that other processes use.
    ~GenShmHash2();
    GenShmHash2(const GenShmHash2&) = delete;
    GenShmHash2& operator=(const GenShmHash2&) = delete;

    static xsize_t mGetRequiredSize(xui32 vClusterCnt, xui32 keyLen, xui32 numBucket,
                                    xui32 maxEperB);

    Boolean mInit(xsize_t initSize, xui32 keyLen, GenKeyMethodChoice method, xui32 numBucket,
                  xui32 maxEperB, void* userArg, xsize_t* usedSize, GenShmChgdNotifyFn shmChgNtfyFn,
                  xi32 tblId, xui32 vClusterCnt, xui32* vClusterIdList, void* syncUserPtr,
                  Boolean useNtfyFn);
    Boolean mChkInitCompleted(xi32 tblId);
    Boolean mChgNtfyUser(xi32 tblId, GenShmChgdNotifyFn shmChgNtfyFn, void* syncUserPtr,
                         xui32 vClusterId, void* userArg);
    Boolean mChgNtfyUser(xui32 vClusterId, GenShmChgdNotifyFn shmChgNtfyFn, void* syncUserPtr,
                         void* userArg);
    static Boolean sInitObj(GenShmHash2** ppNewObj, GenShmSyncInfo* syncInfo);

    // The owner of the segment (the process that removes it) also destroys
    // the regions' locks with the table object. mInit makes its caller owner.
    void mSetShmOwner(Boolean isOwner);

    Boolean mMutexLock(xui32 vClusterId);
    Boolean mMutexUnlock(xui32 vClusterId);

    GEN_SHM_HASH2_WRITER T* mInsert(xui32 vClusterId, void* key, xui32 keySize, T* base,
                                    xui32* userIdx, xui32* rIdx);
    GEN_SHM_HASH2_WRITER T* mInsertAbsent(xui32 vClusterId, void* key, xui32 keySize, T* base,
                                          xui32* userIdx, xui32* rIdx);
    GEN_SHM_HASH2_WRITER T* mPreInsert(xui32 vClusterId, void* key, xui32 keySize, T** base,
                                       xui32* userIdx, xui32* rIdx);
    GEN_SHM_HASH2_WRITER GenShmPlace mPlaceAt(xui32 vClusterId, xui32 idx, void* key, xui32 keySize,
                                              T* base, bool absent, xui32* rIdx);
    // The view's mPrefetchAt; a cluster the table does not hold fetches nothing.
    void mPrefetchAt(xui32 vClusterId, xui32 idx, const void* key, xui32 keySize) const {
        if (const View* v = mFindView(vClusterId))
            v->mPrefetchAt(idx, key, keySize);
    }
    GEN_SHM_HASH2_WRITER Boolean mUpdate(xui32 vClusterId, void* key, xui32 keySize, T* base,
                                         xui32* userIdx, xui32* rIdx);
    GEN_SHM_HASH2_WRITER Boolean mDelete(xui32 vClusterId, void* key, xui32 keySize, xui32* rIdx);
    GEN_SHM_HASH2_WRITER Boolean mDeleteIf(xui32 vClusterId, void* key, xui32 keySize,
                                           Boolean (*accept)(T*, void*), void* arg, xui32* rIdx);
    Boolean mLookup(xui32 vClusterId, void* key, xui32 keySize, T** base, xui32* userIdx,
                    xui32* rIdx, Boolean errNotify);
    Boolean mSync(xui32 vClusterId, void* key, xui32 keySize);
    Boolean mSyncByRIdx(xui32 vClusterId, xui32 rIdx);
    Boolean mRewind(xui32 vClusterId, void* key, xui32 keySize);
    Boolean mNext(xui32 vClusterId, xc8** ppKey, xui32* pKeySize, T** ppBase, xui32* userIdx,
                  xui32* rIdx);
    T* mGetGenBasePtrByIdx(xui32 vClusterId, xui32 idx);
    Boolean mGetKeyByIdx(xui32 vClusterId, xui32 idx, void** key, xui32* keySize);
    Boolean mClean(xui32 vClusterId);
    Boolean mRebuild(xui32 vClusterId);
    xui32 mGetHoldEleNum(xui32 vClusterId);
    xui32 mGetMaxEleNum();
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);

    // This process is from now on the table's only writer, and stays so
    // until another process may write it again: every region keeps a
    // process-local index of its idle entries, rebuilt at its next insert
    // (views made later get one too). Call it again each time the process
    // becomes the only writer once more; mIdleIndexDrop goes back to the
    // scan.
    void mIdleIndexRenew();
    void mIdleIndexDrop();
    // A slice of the build of every region's stale index (at least
    // `entries` used flags each, under its lock), so that no insert
    // rebuilds one: uTrue while a build goes on. A build another writer cut
    // short begins again at the call after the one that found it.
    Boolean mIdleIndexBuild(xui32 entries);

    GenTableInfo* mHead;
    xc8* mShmStart;
    key_t mSemKey;
    View* mShmVC[MAX_VCLUSTER_PER_TBL];
    Boolean mIsShmOwner;
    Boolean mIdleWanted; // mIdleIndexRenew was called, and no drop since

    // The view of a cluster, or null with "%s> mGetVClusterIdx(%d) fail.".
    View* mViewOf(xui32 vClusterId, const xc8* caller);
    // The same without the text (null when the table does not hold it).
    View* mFindView(xui32 vClusterId) const {
        xui32 cnt = mHead->mVClusterCnt;
        if (cnt > MAX_VCLUSTER_PER_TBL)
            cnt = MAX_VCLUSTER_PER_TBL;
        for (xui32 i = 0; i < cnt; ++i)
            if (mHead->mVClusterInfo[i].mVClusterId == vClusterId)
                return mShmVC[i];
        return nullptr;
    }
    Boolean mAttachViews();
};

// ---- The look-up, inline. It is the data house's most frequent call (every
// request that names a user, a transport or a call), so the cluster's view,
// the checks, the bucket and the chain walk compile into the caller without
// a call between them; failures leave through the cold functions below.

// Texts of the look-up's failures (GenShmHash2.cpp).
__attribute__((cold)) bool genShmHash2KeyRefused(const void* key, xui32 keySize, xui32 keyLen);
__attribute__((cold)) void genShmHash2NoData(const void* key, xui32 keySize);
__attribute__((cold)) void genShmHash2ChainFault(xui32 cur, xui32 E, xui32 bucket);

namespace genshmhash2 {

// h % P for every 32-bit h and P >= 1 from the multiplier ~0 / P + 1
// (Lemire, Kaser, Kurz 2019): the same bucket as the division gives.
inline xui32 modByMul(xui32 h, xui64 mul, xui32 P) {
    const xui64 low = mul * h;
    return (xui32)(((unsigned __int128)low * P) >> 64);
}

// n key bytes equal, reading neither key beyond its n bytes (the caller's
// key ends there).
inline bool keyEq(const xc8* a, const void* key, xui32 n) {
    const xc8* b = static_cast<const xc8*>(key);
    if (n >= 8) {
        if (n > 64)
            return memcmp(a, b, n) == 0;
        xui64 x, y;
        for (xui32 i = 0; i + 8 < n; i += 8) {
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y)
                return false;
        }
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        xui32 x, y, u, v;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(&u, a + n - 4, 4);
        memcpy(&v, b + n - 4, 4);
        return x == y && u == v;
    }
    return n == 0 || (a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1]);
}

// n key bytes into a key area, reading and writing none beyond them.
inline void keyCopy(xc8* to, const void* key, xui32 n) {
    const xc8* from = static_cast<const xc8*>(key);
    if (n < 8 || n > 64) {
        // An empty key may come without a pointer.
        if (n != 0)
            memcpy(to, from, n);
        return;
    }
    xui64 w;
    for (xui32 i = 0; i + 8 < n; i += 8) {
        memcpy(&w, from + i, 8);
        memcpy(to + i, &w, 8);
    }
    memcpy(&w, from + n - 8, 8);
    memcpy(to + n - 8, &w, 8);
}

} // namespace genshmhash2

template <class T, class N>
inline xui32 GenShmHash2View<T, N>::mBucketOf(const void* key, xui32 keySize) const {
    // Method 3, every table of the data house, without the function switch
    // and the division.
    if (__builtin_expect(mGeoMethod == genKeyMethodChoiceDefOver16Byte, 1))
        return genshmhash2::modByMul((xui32)MurmurHash64AInline(key, (int)keySize, 0x12345678),
                                     mGeoModMul, mGeoP);
    return mBucketOfOther(key, keySize);
}

// Write prefetches: the placement writes the bucket head and every line of
// the entry it fills. The key area follows the entry (sizeof(Entry)), and
// the lines are fetched from the entry's first to the key's last.
template <class T, class N>
inline void GenShmHash2View<T, N>::mPrefetchAt(xui32 idx, const void* key, xui32 keySize) const {
    if (mGeoReady != uTrue || idx >= mGeoE || keySize > mGeoKeyLen ||
        (key == nullptr && keySize != 0))
        return;
    __builtin_prefetch(&mGeoBuckets[mBucketOf(key, keySize)], 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(mGeoEntries + (xsize_t)idx * mGeoEntrySize);
    const uintptr_t end = e + sizeof(Entry) + keySize;
    for (uintptr_t line = e & ~(uintptr_t)63; line < end; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
}

// Without the lock, while a writer of any process may change the chain.
// Entries reached through an acquire load are complete. An entry deleted
// under the reader ends its chain early (link -1, no longer used): the
// search then starts again from the bucket head, a few times at most. A
// link that leaves the region, or a chain longer than the region holds (a
// loop), ends the search with its text and *guard set.
template <class T, class N>
inline xi32 GenShmHash2View<T, N>::mSearchFree(const void* key, xui32 keySize, Boolean* guard) {
    *guard = uFalse;
    const xui32 E = mGeoE;
    xc8* const ents = mGeoEntries;
    const xsize_t esz = mGeoEntrySize;
    const xui32 bucket = mBucketOf(key, keySize);
    const xui32* head = &mGeoBuckets[bucket].mNextID;
    for (int attempt = 0; attempt < 3; ++attempt) {
        xui32 cur = __atomic_load_n(head, __ATOMIC_ACQUIRE);
        for (xui32 budget = E; cur != 0xFFFFFFFFu; --budget) {
            if (__builtin_expect(cur >= E || budget == 0, 0)) {
                genShmHash2ChainFault(cur, E, bucket);
                *guard = uTrue;
                return -1;
            }
            Entry* e = reinterpret_cast<Entry*>(ents + cur * esz);
            // An entry and its key area span two or three cache lines, at a
            // phase the layout fixes: fetch the next line while the first
            // one arrives.
            __builtin_prefetch(reinterpret_cast<xc8*>(e) + 64);
            if (__atomic_load_n(&e->mKeySize, __ATOMIC_ACQUIRE) == keySize &&
                __atomic_load_n(&e->mIsUsed, __ATOMIC_RELAXED) == uTrue &&
                genshmhash2::keyEq(reinterpret_cast<xc8*>(e) + sizeof(Entry), key, keySize))
                return (xi32)cur;
            const xi32 next = __atomic_load_n(&e->mNextID, __ATOMIC_ACQUIRE);
            if (next == -1)
                break;
            cur = (xui32)next;
        }
        // The end of a chain is real unless the entry there was deleted.
        if (cur == 0xFFFFFFFFu ||
            __atomic_load_n(&reinterpret_cast<Entry*>(ents + cur * esz)->mIsUsed,
                            __ATOMIC_RELAXED) == uTrue)
            return -1;
    }
    return -1;
}

template <class T, class N>
inline Boolean GenShmHash2View<T, N>::mLookup(void* key, xui32 keySize, T** base, xui32* userIdx,
                                              xui32* rIdx, Boolean errNotify) {
    if (__builtin_expect(mGeoReady != uTrue, 0) && !mBindGeo())
        return uFalse;
    if (__builtin_expect(keySize > mGeoKeyLen || key == nullptr, 0) &&
        genShmHash2KeyRefused(key, keySize, mGeoKeyLen))
        return uFalse;
    Boolean guard;
    const xi32 idx = mSearchFree(key, keySize, &guard);
    if (idx < 0) {
        if (!guard && errNotify == uTrue)
            genShmHash2NoData(key, keySize);
        return uFalse;
    }
    Entry* e = mEnt((xui32)idx);
    if (base != nullptr)
        *base = &e->mObj;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (rIdx != nullptr)
        *rIdx = (xui32)idx;
    return uTrue;
}

template <class T, class N>
inline Boolean GenShmHash2<T, N>::mLookup(xui32 vClusterId, void* key, xui32 keySize, T** base,
                                          xui32* userIdx, xui32* rIdx, Boolean errNotify) {
    View* v = mFindView(vClusterId);
    if (__builtin_expect(v == nullptr, 0) && (v = mViewOf(vClusterId, "mLookup")) == nullptr)
        return uFalse;
    return v->mLookup(key, keySize, base, userIdx, rIdx, errNotify);
}

// The six instances. Each instance's texts carry its own class names.
#define GEN_SHM_HASH2_DECLARE(Name, T, ObjLabel)                                                   \
    struct Name##Names {                                                                           \
        static constexpr const xc8* kTable = #Name;                                                \
        static constexpr const xc8* kView = "name2(" #Name ",_2_)";                                \
        static constexpr const xc8* kEntry = "name2(" #Name ",_2_)Entry";                          \
        static constexpr const xc8* kObj = ObjLabel;                                               \
    };                                                                                             \
    typedef GenShmHash2<T, Name##Names> Name;                                                      \
    typedef GenShmHash2View<T, Name##Names> Name##_2_;                                             \
    typedef GenShmHash2Entry<T, Name##Names> Name##_2_Entry;                                       \
    extern template struct GenShmHash2Entry<T, Name##Names>;                                       \
    extern template class GenShmHash2View<T, Name##Names>;                                         \
    extern template class GenShmHash2<T, Name##Names>

GEN_SHM_HASH2_DECLARE(SldTrspHash, SldTrspSvr, "SldTrspSvr");
GEN_SHM_HASH2_DECLARE(SldTcmHash, SldTcm, "SldTcm");
GEN_SHM_HASH2_DECLARE(SldUidHash, SldPrcAddr, "SldPrcAddr");
GEN_SHM_HASH2_DECLARE(SldUidWcHash, SldWcData, "SldWcData");
GEN_SHM_HASH2_DECLARE(SldWhiteHash, xc8, "xc8");
GEN_SHM_HASH2_DECLARE(SldBcmCallHash, SldBcmCall, "SldBcmCall");

#define GEN_SHM_HASH2_ENTRY_ASSERT(E, size, obj, id)                                               \
    static_assert(std::is_standard_layout<E>::value && sizeof(E) == (size) &&                      \
                      offsetof(E, mNextID) == 4 && offsetof(E, mKeyOffset) == 8 &&                 \
                      offsetof(E, mKeySize) == 16 && offsetof(E, mObj) == (obj) &&                 \
                      offsetof(E, mID) == (id) && offsetof(E, mUserIdx) == (id) + 4,               \
                  #E " is a segment format")

GEN_SHM_HASH2_ENTRY_ASSERT(SldTrspHash_2_Entry, 112, 24, 104);
GEN_SHM_HASH2_ENTRY_ASSERT(SldTcmHash_2_Entry, 168, 24, 160);
GEN_SHM_HASH2_ENTRY_ASSERT(SldUidHash_2_Entry, 32, 20, 24);
GEN_SHM_HASH2_ENTRY_ASSERT(SldUidWcHash_2_Entry, 160, 20, 152);
GEN_SHM_HASH2_ENTRY_ASSERT(SldWhiteHash_2_Entry, 32, 20, 24);
GEN_SHM_HASH2_ENTRY_ASSERT(SldBcmCallHash_2_Entry, 232, 20, 220);

#endif
