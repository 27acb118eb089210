// The data-house entity and its segment: construction in both modes, the
// hub's creation or reuse of the segment, instance 1's attachment (and its
// attachment anew once the hub serves another segment), and the
// parameters in the segment. Whenever a table object is made (mInitTables,
// mBindTables, mWaitTables) a synchronised table is bound to the
// synchronisation client's change notice, gssAppSync with mGss; its
// writers call it (GenShmHash2.cpp), so every change of such a table
// reaches ZOZU without its callers doing anything.
#include "DhEntity.h"
#include "BkClock.h"
#include "DhLog.h"
#include "GenUtil.h"
#include "GssApi.h"
#include "Scfg.h"
#include "UShm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

xi32 g_FuncStkCnt = 0;
xui32 DhEntity::sPublishWaitMs = 60000;

namespace {

const xui32 kEntPerBucket = 4;
const xui32 kAttachRetry = 11; // looks at the segment and at each table
const xui32 kAllClusters = 0xffff;
const xui32 kSidBase = 0xEEC6D620u;

// Key lengths of the six tables, in table order.
const xui32 kKeyLen[DH_TABLE_NUM] = {52, 52, 128, 128, 46, 194};

const xc8* const kInitFail[DH_TABLE_NUM] = {
    "FAIL! mTrspHash->mInit() [%s]",  "FAIL! uTcmHash->mInit() [%s]",
    "FAIL! mUidHash->mInit() [%s]",   "FAIL! mUidWcHash->mInit() [%s]",
    "FAIL! mWhiteHash->mInit() [%s]", "FAIL! mBcmCallHash->mInit() [%s]"};
const xc8* const kHubBind[DH_TABLE_NUM] = {"trspHash",  "tcmHash",   "uidHash",
                                           "uidWcHash", "whiteHash", "bcmCallHash"};
const xc8* const kSpokeName[DH_TABLE_NUM] = {"TrspHash",  "TcmHash",   "UidHash",
                                             "UidWcHash", "WhiteHash", "BcmCallHash"};

void pauseMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// A decimal number as atoi reads it (white space and a sign, then digits),
// cut to its low 16 bits.
xui32 cut16(const xc8* text) {
    return (xui32)(xui16)atoi(text);
}

// A system parameter read as a number; dflt when it does not exist.
xui32 sysParamNum(const xc8* name, xui32 dflt) {
    xc8 value[64];
    memset(value, 0, sizeof(value));
    if (scfgGetSysParamValue(name, value, sizeof(value)) != scfgRtnSucc)
        return dflt;
    value[sizeof(value) - 1] = 0;
    DHLOG(LOG_DEB3, "scfgGetSysParamValue(%s) = %s", name, value);
    return cut16(value);
}

// Applies op to the table object of idx, whatever its record type.
template <class F> void forTable(DhEntity* e, xui32 idx, F op) {
    switch (idx) {
    case dhTblTrsp:
        op(e->mGetTrspHash());
        break;
    case dhTblTcm:
        op(e->mGetTcmHash());
        break;
    case dhTblUid:
        op(e->mGetUidHash());
        break;
    case dhTblUidWc:
        op(e->mGetUidWcHash());
        break;
    case dhTblWhite:
        op(e->mGetWhiteHash());
        break;
    default:
        op(e->mGetBcmCallHash());
        break;
    }
}

bool isSynced(xui32 idx) {
    return idx == dhTblUid || idx == dhTblUidWc || idx == dhTblBcmCall;
}

} // namespace

// ------------------------------------------------------------ layout

void DhEntity::sComputeLayout(xui32 maxUid, xui32 maxUidWc, xui32 bcmBuckets, Boolean withBcm,
                              DhShmLayout* lay) {
    memset(lay, 0, sizeof(*lay));
    lay->mTblNum = withBcm == uTrue ? 6 : 5;
    const xui32 buckets[DH_TABLE_NUM] = {26,  257,       maxUid / 4 + 1, maxUidWc / 4 + 1,
                                         257, bcmBuckets};
    xsize_t off = DH_OFF_TABLES;
    for (xui32 i = 0; i < lay->mTblNum; ++i) {
        lay->mBuckets[i] = buckets[i];
        lay->mKeyLen[i] = kKeyLen[i];
        xsize_t size = 0;
        switch (i) {
        case dhTblTrsp:
            size = SldTrspHash::mGetRequiredSize(1, kKeyLen[i], buckets[i], kEntPerBucket);
            break;
        case dhTblTcm:
            size = SldTcmHash::mGetRequiredSize(1, kKeyLen[i], buckets[i], kEntPerBucket);
            break;
        case dhTblUid:
            size = SldUidHash::mGetRequiredSize(1, kKeyLen[i], buckets[i], kEntPerBucket);
            break;
        case dhTblUidWc:
            size = SldUidWcHash::mGetRequiredSize(1, kKeyLen[i], buckets[i], kEntPerBucket);
            break;
        case dhTblWhite:
            size = SldWhiteHash::mGetRequiredSize(1, kKeyLen[i], buckets[i], kEntPerBucket);
            break;
        default:
            size = SldBcmCallHash::mGetRequiredSize(1, kKeyLen[i], buckets[i], kEntPerBucket);
            break;
        }
        lay->mRegSize[i] = size;
        lay->mOffset[i] = off;
        off += size;
    }
    lay->mDataSize = off;
}

Boolean DhEntity::sCheckSeg(const UShmHead* uh, const DhShmHead* head, xsize_t segSize,
                            Boolean withBcm, DhShmLayout* lay) {
    const xui64 size = __atomic_load_n(&uh->mSize, __ATOMIC_ACQUIRE);
    const xui64 tot = __atomic_load_n(&head->mTotShmSize, __ATOMIC_ACQUIRE);
    if (tot == 0 || size != tot || size > segSize || segSize - size < sizeof(UShmHead))
        return uFalse;
    const xui32 bcm = withBcm == uTrue ? head->mMaxBcmCallNum : 0;
    // The hub never asks more buckets: no prime search over a hostile count.
    if (bcm > DH_MAX_BCM_BUCKETS)
        return uFalse;
    sComputeLayout(head->mMaxUidNum, head->mMaxUidWcNum, bcm, withBcm, lay);
    return lay->mDataSize == tot ? uTrue : uFalse;
}

Boolean DhEntity::sTblHeadFits(const GenTableInfo* head, xsize_t regSize) {
    const xsize_t headSize = sizeof(GenTableInfo);
    return head != nullptr && regSize > headSize && head->mVClusterCnt == 1 &&
                   head->mVClusterInfo[0].mOffset == (xptrdiff_t)headSize &&
                   head->mVClusterInfo[0].mSize == regSize - headSize
               ? uTrue
               : uFalse;
}

const xc8* DhEntity::sTblName(xui32 idx) {
    static const xc8* const names[DH_TABLE_NUM] = {"SldTrspHash",  "SldTcmHash",
                                                   "SldUidHash",   "SldUidWcHash",
                                                   "SldWhiteHash", "SldBcmCallHash"};
    return idx < DH_TABLE_NUM ? names[idx] : "";
}

xi32 DhEntity::mTblId(xui32 idx) const {
    switch (idx) {
    case dhTblUid:
        return (xi32)(mSidBase + 1);
    case dhTblUidWc:
        return (xi32)(mSidBase + 2);
    case dhTblBcmCall:
        return (xi32)(mSidBase + 3);
    default:
        return -1;
    }
}

// ------------------------------------------------------------ construction

void DhEntity::sReadBcmCallOpt(SldBcmCallOpt* o) {
    o->mCps = sysParamNum("MSCS_CALL_CPS", 1);
    o->mAht = sysParamNum("MSCS_CALL_AHT", 1);
    o->mHashDelDiffTime = 60;
    o->mHashChkTermTime = 10;
    o->mHashMaxNum = (xui32)((double)(xui32)(o->mCps * 600u) * 1.2);
    DHLOG(LOG_MAJ, "BcmCallOpt Cps=%u, AHT=%u, DelDiffTime=%u, ChkTermTime=%u, MaxNum=%u", o->mCps,
          o->mAht, o->mHashDelDiffTime, o->mHashChkTermTime, o->mHashMaxNum);
}

DhEntity::DhEntity(DhMode mode, DhInfo* info, DhHubOpt* opt)
    : mMode(mode), mShmKey(0), mVcId(0), mInstId(0), mGss(nullptr), mSidBase(0), mShmHead(nullptr),
      mLdParams(nullptr), mTraf(nullptr), mTrspHash(nullptr), mTcmHash(nullptr), mUidHash(nullptr),
      mUidWcHash(nullptr), mWhiteHash(nullptr), mBcmCallHash(nullptr),
      mLocDb(*this, mode == DhMode_Hub, info != nullptr ? info->mWorld : nullptr, mBlkName, mInstId,
             mUidTbl, mUidWcTbl) {
    DH_TRACE("DhEntity");
    memset(mBlkName, 0, sizeof(mBlkName));
    memset(&mBcmCallOpt, 0, sizeof(mBcmCallOpt));
    // Like every other member the handle starts at zero: its open then
    // bounds its waits by 10 instead of its own default.
    mShm.mMaxRetryCnt = 0;
    if (info != nullptr) {
        mShmKey = info->mShmKey;
        memcpy(mBlkName, info->mBlkName, sizeof(mBlkName));
        mBlkName[sizeof(mBlkName) - 1] = 0;
        mVcId = info->mVcId;
        mInstId = info->mInstId;
    }
    mSidBase = (xui32)mVcId + kSidBase;
    if (info != nullptr && info->mWorld != nullptr)
        mParkedMoves.mSetWorld(info->mWorld);

    if (gssAppInit(info != nullptr ? info->mWorld : nullptr, &mGss) != uTrue) {
        mGss = nullptr;
        DHLOG(LOG_MIN, "FAIL! gssAppInit()");
    }

    if (mode == DhMode_Hub) {
        if (opt == nullptr) {
            DHLOG(LOG_CRIT, "invalid DhHubOpt %X", 0u);
            exit(1);
        }
        sReadBcmCallOpt(&mBcmCallOpt);
        if (mShmCreate_mVoIP(opt->mMaxUidNum, opt->mMaxUidWcNum, mBcmCallOpt.mHashMaxNum) != uTrue)
            exit(1);
        if (mShm.mIsCreated == uTrue) {
            mShmHead->mMaxUidNum = opt->mMaxUidNum;
            mShmHead->mMaxUidWcNum = opt->mMaxUidWcNum;
            mShmHead->mUseXdi = opt->mUseXdi;
            mShmHead->mMaxBcmCallNum = mBcmCallOpt.mHashMaxNum;
            // The mark that instance 1 waits for: everything else is in place.
            __atomic_store_n(&mShmHead->mTotShmSize, (xui64)mShm.mSize, __ATOMIC_RELEASE);
        }
    } else {
        if (mShmAttatch_mVoIP() != uTrue)
            exit(1);
    }

    if (mShmHead->mUseXdi != uFalse)
        mXdiInit();
}

DhEntity::~DhEntity() {
    // Pending counts of the load gates name the load state, which the
    // segment holds: written while it is attached.
    mLocDb.mClose();
    // The table objects go first: a hub destroys the regions' locks with
    // them, which it can only do while the segment is attached.
    mFreeTables();
    mShm.mClose();
    mShmHead = nullptr;
    mLdParams = nullptr;
    mTraf = nullptr;
}

void DhEntity::mFreeTables() {
    delete mTrspHash;
    delete mTcmHash;
    delete mUidHash;
    delete mUidWcHash;
    delete mWhiteHash;
    delete mBcmCallHash;
    mTrspHash = nullptr;
    mTcmHash = nullptr;
    mUidHash = nullptr;
    mUidWcHash = nullptr;
    mWhiteHash = nullptr;
    mBcmCallHash = nullptr;
}

void DhEntity::mTableControlTaken() {
    if (mUidHash != nullptr)
        mUidHash->mIdleIndexRenew();
    if (mUidWcHash != nullptr)
        mUidWcHash->mIdleIndexRenew();
    // Another process may have parked rows, or inserted a key deleted here,
    // since this one last executed table control.
    mLocTablesRows.mLocParked().mForget();
    if (mTakenFn != nullptr)
        mTakenFn(mTakenArg);
}

void DhEntity::mCommitSync() {
    gssAppCommit(mGss);
}

void DhEntity::mSetRegions() {
    mShmHead = reinterpret_cast<DhShmHead*>(mShm.mShmPtr);
    mLdParams = reinterpret_cast<LdParams*>(mShm.mShmPtr + DH_OFF_LDPARAMS);
    mTraf = reinterpret_cast<SldTrafStatus*>(mShm.mShmPtr + DH_OFF_TRAF);
}

// Creates the table objects on their regions and registers the synchronised
// ones. uFalse only when an object cannot be allocated.
Boolean DhEntity::mMakeTables(const DhShmLayout& lay) {
    mFreeTables();
    for (xui32 i = 0; i < lay.mTblNum; ++i) {
        xc8* at = mShm.mShmPtr + lay.mOffset[i];
        bool made = false;
        switch (i) {
        case dhTblTrsp:
            made = (mTrspHash = new (std::nothrow) SldTrspHash(at, 0)) != nullptr;
            break;
        case dhTblTcm:
            made = (mTcmHash = new (std::nothrow) SldTcmHash(at, 0)) != nullptr;
            break;
        case dhTblUid:
            made = (mUidHash = new (std::nothrow) SldUidHash(at, 0)) != nullptr;
            break;
        case dhTblUidWc:
            made = (mUidWcHash = new (std::nothrow) SldUidWcHash(at, 0)) != nullptr;
            break;
        case dhTblWhite:
            made = (mWhiteHash = new (std::nothrow) SldWhiteHash(at, 0)) != nullptr;
            break;
        default:
            made = (mBcmCallHash = new (std::nothrow) SldBcmCallHash(at, 0)) != nullptr;
            break;
        }
        if (!made) {
            DHLOG(LOG_CRIT, "FAIL! new %s", sTblName(i));
            return uFalse;
        }
        if (!isSynced(i))
            continue;
        if (gssAppAddTbl(mGss, (int)mShmKey, (unsigned long)lay.mDataSize, (long)lay.mOffset[i]) !=
            uTrue) {
            if (i == dhTblBcmCall)
                DHLOG(LOG_MIN, "FAIL! gssAppAddTbl() [GssEntity=0x%x][offset=%lu]",
                      (unsigned)(uintptr_t)mGss, (unsigned long)lay.mOffset[i]);
            else
                DHLOG(LOG_MIN, "FAIL! gssAppAddTbl() [GssEntity=0x%X][offset=%lu]",
                      (unsigned)(uintptr_t)mGss, (unsigned long)lay.mOffset[i]);
        }
    }
    return uTrue;
}

Boolean DhEntity::mInitTables(const DhShmLayout& lay) {
    xui32 vc = mVcId;
    for (xui32 i = 0; i < lay.mTblNum; ++i) {
        const bool sync = isSynced(i);
        GenShmChgdNotifyFn fn = sync ? gssAppSync : nullptr;
        void* user = sync ? static_cast<void*>(mGss) : nullptr;
        Boolean ok = uFalse;
        forTable(this, i, [&](auto* t) {
            ok = t->mInit(lay.mRegSize[i], lay.mKeyLen[i], genKeyMethodChoiceUnDetermined,
                          lay.mBuckets[i], kEntPerBucket, nullptr, nullptr, fn, mTblId(i), 1, &vc,
                          user, uTrue);
        });
        if (ok != uTrue) {
            DHLOG(LOG_CRIT, kInitFail[i], errorData.string);
            return uFalse;
        }
    }
    return uTrue;
}

// The hub's binding of a reused segment's tables; it owns their locks, as
// it does when it creates them.
void DhEntity::mBindTables(const DhShmLayout& lay) {
    for (xui32 i = 0; i < lay.mTblNum; ++i) {
        const bool sync = isSynced(i);
        GenShmChgdNotifyFn fn = sync ? gssAppSync : nullptr;
        void* user = sync ? static_cast<void*>(mGss) : nullptr;
        Boolean ok = uFalse;
        forTable(this, i, [&](auto* t) {
            t->mSetShmOwner(uTrue);
            if (sTblHeadFits(t->mHead, lay.mRegSize[i]) != uTrue)
                genErrSet("<%s> table head does not match its region", kHubBind[i]);
            else
                ok = t->mChgNtfyUser(mTblId(i), fn, user, kAllClusters, nullptr);
        });
        if (ok != uTrue)
            DHLOG(LOG_MIN, "FAIL! %s mChgNtfyUser() [%s]", kHubBind[i], errorData.string);
    }
}

Boolean DhEntity::mWaitTables(const DhShmLayout& lay, const xc8** cause) {
    for (xui32 i = 0; i < lay.mTblNum; ++i) {
        const xi32 id = mTblId(i);
        Boolean ready = uFalse;
        for (xui32 look = 1; look <= kAttachRetry; ++look) {
            forTable(this, i, [&](auto* t) { ready = t->mChkInitCompleted(id); });
            if (ready == uTrue)
                break;
            if (look == kAttachRetry)
                break;
            DHLOG(LOG_INFO, "waiting %s init [try=%d/%d]", kSpokeName[i], (int)look,
                  (int)(kAttachRetry - 1));
            pauseMs(1);
        }
        if (ready != uTrue) {
            if (cause != nullptr)
                *cause = "a table of the segment is not initialised";
            else
                DHLOG(LOG_CRIT, "FAIL! %s init [retry=%d]", kSpokeName[i], (int)kAttachRetry);
            return uFalse;
        }
        Boolean fits = uFalse;
        forTable(this, i, [&](auto* t) { fits = sTblHeadFits(t->mHead, lay.mRegSize[i]); });
        if (fits != uTrue) {
            if (cause != nullptr)
                *cause = "a table head of the segment does not match its region";
            else
                DHLOG(LOG_CRIT, "FAIL! %s head does not match its region [size=%lu]", kSpokeName[i],
                      (unsigned long)lay.mRegSize[i]);
            return uFalse;
        }
        const bool sync = isSynced(i);
        GenShmChgdNotifyFn fn = sync ? gssAppSync : nullptr;
        void* user = sync ? static_cast<void*>(mGss) : nullptr;
        Boolean ok = uFalse;
        forTable(this, i,
                 [&](auto* t) { ok = t->mChgNtfyUser(id, fn, user, kAllClusters, nullptr); });
        if (ok != uTrue)
            DHLOG(LOG_MIN, "FAIL! %s mChgNtfyUser() [%s]", kSpokeName[i], errorData.string);
    }
    return uTrue;
}

// ------------------------------------------------------------ the hub

Boolean DhEntity::mShmCreate_mVoIP(xui32 maxUid, xui32 maxUidWc, xui32 bcmBuckets) {
    DH_TRACE("mShmCreate_mVoIP");
    return mCreateSeg(maxUid, maxUidWc, bcmBuckets, uTrue);
}

Boolean DhEntity::mShmCreate(xui32 maxUid, xui32 maxUidWc) {
    DH_TRACE("mShmCreate");
    return mCreateSeg(maxUid, maxUidWc, 0, uFalse);
}

// The process that created a segment no longer exists (a pid that is not
// ours and that no process holds; one we may not signal still exists).
static bool sCreatorGone(pid_t cpid) {
    if (cpid <= 0 || cpid == getpid())
        return false;
    return kill(cpid, 0) != 0 && errno == ESRCH;
}

Boolean DhEntity::mCreateSeg(xui32 maxUid, xui32 maxUidWc, xui32 bcmBuckets, Boolean withBcm) {
    mWithBcm = withBcm;
    DhShmLayout lay;
    sComputeLayout(maxUid, maxUidWc, bcmBuckets, withBcm, &lay);
    if (withBcm == uTrue)
        DHLOG(LOG_MAJ,
              "SHM SIZE : DhShmHead(%u) LdParams(%u) SldTrafStatus(%u) SldTrspHash(%u) "
              "SldTcmHash(%u) SldUidHash(%u) SldUidWcHash(%u) SldWhiteHash(%u) "
              "SldBcmCallHash(%u) => total(%u)",
              (unsigned)sizeof(DhShmHead), (unsigned)sizeof(LdParams),
              (unsigned)sizeof(SldTrafStatus), (unsigned)lay.mRegSize[0], (unsigned)lay.mRegSize[1],
              (unsigned)lay.mRegSize[2], (unsigned)lay.mRegSize[3], (unsigned)lay.mRegSize[4],
              (unsigned)lay.mRegSize[5], (unsigned)lay.mDataSize);

    // Key 0 is IPC_PRIVATE: every open would make a new segment that no other
    // process can find and that nothing removes.
    if (mShmKey == IPC_PRIVATE)
        DHLOG(LOG_CRIT, "shmKey 0x%X names no shared segment", mShmKey);
    if (mShmKey == IPC_PRIVATE || mShm.mOpen((xi32)mShmKey, lay.mDataSize, uTrue) != uTrue) {
        if (withBcm == uTrue)
            DHLOG(LOG_CRIT, "FAIL! mShm.mOpen [shmKey=0x%X][shmSize=%u]", mShmKey,
                  (unsigned)lay.mDataSize);
        else
            DHLOG(LOG_CRIT, "FAIL! mShm.mOpen [shmKey=0x%X][shmSize=%d]", mShmKey,
                  (int)lay.mDataSize);
        return uFalse;
    }
    if (withBcm == uTrue)
        DHLOG(LOG_INFO, "datahouse shm [key=0x%X][size=%u]", mShmKey, (unsigned)lay.mDataSize);
    else
        DHLOG(LOG_INFO, "datahouse shm [key=0x%X][size=%d]", mShmKey, (int)lay.mDataSize);
    mSetRegions();

    // A hub that died while creating the segment left it unpublished; with
    // the System V size of these capacities it is set up afresh instead of
    // refusing every later start. While its creator still lives the segment
    // is being laid out right now and is left alone.
    if (mShm.mIsCreated != uTrue &&
        __atomic_load_n(&mShmHead->mTotShmSize, __ATOMIC_ACQUIRE) == 0) {
        struct shmid_ds ds;
        if (shmctl(mShm.mShmID, IPC_STAT, &ds) == 0 &&
            (xsize_t)ds.shm_segsz == lay.mDataSize + sizeof(UShmHead) &&
            sCreatorGone(ds.shm_cpid)) {
            DHLOG(LOG_MAJ, "unpublished datahouse shm [key=0x%X][size=%lu]: initialised as new",
                  mShmKey, (unsigned long)lay.mDataSize);
            memset(mShm.mShmPtr, 0, lay.mDataSize);
            mShm.mIsCreated = uTrue;
        }
    }

    if (mMakeTables(lay) != uTrue)
        return uFalse;

    if (mShm.mIsCreated == uTrue) {
        memset(mLdParams, 0, sizeof(*mLdParams));
        memset(mTraf, 0, sizeof(*mTraf));
        return mInitTables(lay);
    }
    const xui64 stored = __atomic_load_n(&mShmHead->mTotShmSize, __ATOMIC_ACQUIRE);
    if (stored != lay.mDataSize) {
        DHLOG(LOG_CRIT, "different shm. size [%d:%d]", (int)lay.mDataSize, (int)stored);
        return uFalse;
    }
    mBindTables(lay);
    return uTrue;
}

// ------------------------------------------------------------ instance 1

Boolean DhEntity::mShmAttatch_mVoIP() {
    DH_TRACE("mShmAttatch_mVoIP");
    return mAttachSeg(uTrue);
}

Boolean DhEntity::mShmAttatch() {
    DH_TRACE("mShmAttatch");
    return mAttachSeg(uFalse);
}

// cause: where given, a failure is not logged but named there (a fixed
// text), for a caller that logs once per cause.
Boolean DhEntity::mAttachSeg(Boolean withBcm, const xc8** cause) {
    mWithBcm = withBcm;
    const xsize_t viewSize = sizeof(DhShmHead);
    void* view = nullptr;
    // Key 0 is IPC_PRIVATE: an attach by it would make a private segment.
    if (mShmKey == IPC_PRIVATE) {
        if (cause != nullptr)
            *cause = "its key names no shared segment";
        else
            DHLOG(LOG_CRIT, "FAIL! uShmAttach [shmKey=0x%X names no shared segment]", mShmKey);
        return uFalse;
    }
    for (xui32 n = 1;; ++n) {
        if (uShmAttach((key_t)mShmKey, viewSize, &view) != USHM_FAIL)
            break;
        pauseMs(1);
        if (n == kAttachRetry) {
            if (cause != nullptr)
                *cause = "no segment of its key could be attached";
            else
                DHLOG(LOG_CRIT, "FAIL! uShmAttach [retry=%d]", (int)kAttachRetry);
            return uFalse;
        }
    }

    // The hub publishes the segment by writing mTotShmSize last. A hub that
    // died before that would hold this start forever: the wait is bounded.
    DhShmHead* vHead = reinterpret_cast<DhShmHead*>(static_cast<xc8*>(view) + sizeof(UShmHead));
    const xi64 start = bkClockRealMs();
    xui64 tot;
    while ((tot = __atomic_load_n(&vHead->mTotShmSize, __ATOMIC_ACQUIRE)) == 0) {
        const xi64 waited = bkClockRealMs() - start;
        if (waited >= (xi64)sPublishWaitMs) {
            if (cause != nullptr)
                *cause = "the segment was not published in time";
            else
                DHLOG(LOG_CRIT, "FAIL! wait DhShmHead published [%d ms]", (int)waited);
            uShmClose(view);
            return uFalse;
        }
        pauseMs(1);
    }
    uShmClose(view);

    if (mShm.mOpen((xi32)mShmKey, tot, uFalse) != uTrue) {
        if (cause != nullptr)
            *cause = "the segment could not be opened at its published size";
        else
            DHLOG(LOG_CRIT, "FAIL! mShm.mOpen [shmKey=0x%X][shmSize=%d]", mShmKey, (int)tot);
        return uFalse;
    }
    mSetRegions();

    // Capacities, published size and the segment's own size must agree
    // before any offset is derived from them.
    struct shmid_ds ds;
    DhShmLayout lay;
    if (shmctl(mShm.mShmID, IPC_STAT, &ds) != 0 ||
        sCheckSeg(mShm.mShmHead, mShmHead, ds.shm_segsz, withBcm, &lay) != uTrue) {
        if (cause != nullptr)
            *cause = "the segment's head does not match its size";
        else
            DHLOG(LOG_CRIT,
                  "FAIL! DhShmHead [uid=%u][uidWc=%u][bcm=%u] does not match "
                  "[mTotShmSize=%lu][shmSize=%lu]",
                  mShmHead->mMaxUidNum, mShmHead->mMaxUidWcNum,
                  withBcm == uTrue ? mShmHead->mMaxBcmCallNum : 0u, (unsigned long)tot,
                  (unsigned long)mShm.mShmHead->mSize);
        return uFalse;
    }

    if (mMakeTables(lay) != uTrue) {
        if (cause != nullptr)
            *cause = "a table object could not be made";
        return uFalse;
    }
    return mWaitTables(lay, cause);
}

// The key naming the attached segment's id is the whole check: a segment
// marked removed loses its key (the system makes it private) and a segment
// made anew under the key has another id, so one shmget tells both.
Boolean DhEntity::mSegCurrent(const xc8** why) const {
    const xc8* cause = nullptr;
    if (mShm.mShmHead == nullptr || mShm.mShmID == USHM_FAIL) {
        cause = "no segment attached";
    } else {
        const int id = shmget((key_t)mShmKey, 0, 0);
        if (id < 0)
            cause = "no segment of its key: it was removed";
        else if (id != mShm.mShmID)
            cause = "its key names another segment: it was removed and made anew";
    }
    if (why != nullptr)
        *why = cause;
    return cause == nullptr ? uTrue : uFalse;
}

void DhEntity::mDetachSeg() {
    // The keys recorded are the old segment's: what the new one holds is
    // the load's and the passes'.
    mLocMirror.mDropReplay("the segment is detached");
    mFreeTables();
    mShm.mClose();
    mShmHead = nullptr;
    mLdParams = nullptr;
    mTraf = nullptr;
}

Boolean DhEntity::mReattach(const xc8** why) {
    DH_TRACE("mReattach");
    const xc8* cause = nullptr;
    if (mMode != DhMode_Spoke) {
        if (why != nullptr)
            *why = "only instance 1 attaches";
        return uFalse;
    }
    const bool usedXdi = mShmHead != nullptr && mShmHead->mUseXdi != uFalse;
    const xi32 oldId = mShm.mShmID;
    // The table objects, their notice bindings and the registrations with
    // the synchronisation client are the old segment's: made anew below.
    mDetachSeg();
    if (mGss != nullptr)
        gssAppDropTbls(mGss, (int)mShmKey);
    // Without a segment under the key the attach's tries would only log one
    // failure each.
    if (mShmKey == IPC_PRIVATE || shmget((key_t)mShmKey, 0, 0) < 0) {
        cause = "no segment of its key";
    } else if (mAttachSeg(mWithBcm, &cause) == uTrue) {
        DHLOG(LOG_MAJ, "datahouse shm attached anew [key=0x%X][shmId=%d, was %d][size=%lu]",
              mShmKey, mShm.mShmID, oldId, (unsigned long)mShm.mSize);
        if (!usedXdi && mShmHead->mUseXdi != uFalse)
            mXdiInit();
        return uTrue;
    }
    mDetachSeg();
    if (why != nullptr)
        *why = cause;
    return uFalse;
}

// ------------------------------------------------------------ parameters

Boolean DhEntity::mSetDomain(xc8* domain, xui32 fieldLen) {
    DH_TRACE("mSetDomain");
    if (domain == nullptr || mLdParams == nullptr)
        return uFalse;
    const size_t n = strnlen(domain, fieldLen);
    if (n > sizeof(mLdParams->mDomain) - 1)
        return uFalse;
    memcpy(mLdParams->mDomain, domain, n);
    mLdParams->mDomain[n] = 0;
    DHLOG(LOG_INFO, "set domain [%s]", mLdParams->mDomain);
    return uTrue;
}

Boolean DhEntity::mSetLdParams(SldSetLdParams* params) {
    DH_TRACE("mSetLdParams");
    if (params == nullptr || mLdParams == nullptr)
        return uFalse;
    mLdParams->mTcpMinKeepTime = params->mTcpMinKeepTime;
    DHLOG(LOG_INFO, "set LD params [TcpMinKeepTime=%d]", (int)params->mTcpMinKeepTime);
    return uTrue;
}

void DhEntity::mSetDozOr(const xui8* list, xui32 num, xui8 maxInst) {
    if (mShmHead == nullptr)
        return;
    if (num > sizeof(mShmHead->mDozOrVcList))
        num = sizeof(mShmHead->mDozOrVcList);
    memcpy(mShmHead->mDozOrVcList, list, num);
    mShmHead->mMaxDozOrInst = (mShmHead->mMaxDozOrInst & ~0xFFu) | maxInst;
    mShmHead->mMaxDozOrVc = num;
}

Boolean dhSetConnUserPtr(SslConn* conn, void* userPtr) {
    if (conn == nullptr || userPtr == nullptr) {
        DHLOG(LOG_MIN, "dhSetConnUserPtr : null input(%p,%p)", static_cast<void*>(conn), userPtr);
        return uFalse;
    }
    conn->mUserPtr = userPtr;
    return uTrue;
}
