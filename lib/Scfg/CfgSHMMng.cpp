// The configuration segment's manager: open, layout, verification, close,
// the information pages and every accessor of the thirteen lists.
#include "CfgSHMMng.h"
#include "ScfgLog.h"

#include "GenType.h"
#include "ULog.h"
#include "UShm.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

// Lays one shared segment out as two information pages and thirteen lists, and gives processes
// private copies of the records. mOpenSHM creates or attaches the segment, mBuildCfgShm places the
// lists in a fixed order, and an application then compares its own layout size with the one stored
// by the creator. Getters find a record by slot, name or id through shared templates and bound the
// copy they hand out; setters store at the record's id, at a matching slot, or wherever the list
// chooses. The accessors refuse to work until sIsShmOpen is set, which is the last step of a
// successful open.
CfgSHMMng gShmMng;

// Key of the current open: 0x5001, or 0x5002 in the tool mode.
static key_t gShmKey = CFGSHM_KEY;

// The system's own text has "%08p" (a flag that -Wformat questions on %p);
// handed over through a function so the line stays as it is.
static const xc8* ptrNullFmt() {
    // Callers pass the address of their own pointer parameter, so the address in the log is that
    // of the parameter and not the null value it holds.
    return "[ERR][%s]PTR IS NULL!! (ptr addr: %08p)";
}
#define kPtrNullFmt ptrNullFmt()

// ------------------------------------------------------------ bounded texts

void scfgCopyText(xc8* dst, xsize_t dstSize, const xc8* src, xsize_t srcWidth) {
    if (dst == nullptr || dstSize == 0)
        return;
    // strnlen stops at srcWidth, so a field without a terminator is not read beyond its end. A
    // null source gives an empty text.
    xsize_t n = src == nullptr ? 0 : strnlen(src, srcWidth);
    // One byte stays reserved for the terminator: with dstSize 8 and a source of 12 characters, n
    // becomes 7 and dst[7] is set to 0.
    if (n > dstSize - 1)
        n = dstSize - 1;
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = 0;
}

// One of the words anywhere in the name is enough, so DB_PASSWD_OLD prints as ****. The match is
// case sensitive, and a null name leaves the value readable. Only the returned pointer differs;
// the stored value is not changed.
const xc8* scfgParamDumpValue(const xc8* name, const xc8* value) {
    // Passwords and the IPC handshake key; shared-memory and semaphore keys
    // are addresses, not secrets, and stay readable.
    if (name != nullptr &&
        (strstr(name, "PASSWD") != nullptr || strstr(name, "ACCESS_KEY") != nullptr ||
         strstr(name, "SECRET") != nullptr))
        return "****";
    return value;
}

// A text that fills the whole field loses its last character; a shorter one is unchanged. The
// width comes from the array type, so this cannot be called with a plain pointer.
template <xsize_t W> static void term(xc8 (&f)[W]) {
    f[W - 1] = 0;
}

// C is the count field's own type, which differs between lists; cap has to fit into it, because it
// is cast back.
template <class C> static void clampCnt(C& cnt, xui32 cap) {
    if (cnt > cap)
        cnt = (C)cap;
}

// A name in the segment equals `name` only when it is terminated within its
// field; an unterminated field matches nothing.
template <xsize_t W> static bool nameIs(const xc8 (&f)[W], const xc8* name) {
    // memchr has to come first: it proves that strcmp will meet a terminator within the W bytes.
    return memchr(f, 0, W) != nullptr && strcmp(f, name) == 0;
}

// Copies handed out are bounded: texts terminated within their fields, id
// counts within their lists' capacities.
static void fixRec(HostInfo& r) {
    term(r.mName);
    clampCnt(r.mSubsysIDList.mCnt, SCFG_MAX_SUBSYS_ID_LIST);
    clampCnt(r.mBlkIDList.mCnt, SCFG_MAX_BLK_ID_LIST);
    clampCnt(r.mIpcIDList.mCnt, SCFG_MAX_IPC_ID_LIST);
}
static void fixRec(SubsysInfo& r) {
    term(r.mName);
    clampCnt(r.mBlkIDList.mCnt, SCFG_MAX_BLK_ID_LIST);
}
static void fixRec(BlkInfo& r) {
    term(r.mName);
    term(r.mFileName);
}
// Nothing is bounded for this record; the overload exists because copyOut calls fixRec for each
// type it copies.
static void fixRec(BFProc&) {}
static void fixRec(BIInfo& r) {
    term(r.mArg);
}
static void fixRec(ShmKeyInfo& r) {
    term(r.mName);
}
static void fixRec(SemKeyInfo& r) {
    term(r.mName);
}
static void fixRec(VClusInfo& r) {
    term(r.mName);
    term(r.mType);
    clampCnt(r.mVServIDList.mCnt, SCFG_MAX_VSERV_ID_LIST);
}
static void fixRec(VServInfo& r) {
    term(r.mName);
    clampCnt(r.mSubsysIDList.mCnt, SCFG_MAX_SUBSYS_ID_LIST);
}
static void fixRec(VClusIP& r) {
    term(r.mName);
    term(r.mVCIPAddr);
    term(r.mVCIPMask);
    clampCnt(r.mLinkSetIDList.mCnt, SCFG_MAX_LINKSET_ID_LIST);
}
static void fixRec(LinkSet& r) {
    term(r.mName);
    term(r.mHostIP);
    term(r.mHostIPMask);
    clampCnt(r.mLinkList.mCnt, SCFG_MAX_LINK_STR);
    // Terminates the whole array and not just the first mCnt entries, so a reader that goes past
    // the count still finds ended texts.
    for (auto& l : r.mLinkList.mList)
        term(l);
}
static void fixRec(SysParam& r) {
    term(r.mName);
    term(r.mValue);
}
static void fixRec(BlkSts& r) {
    term(r.mName);
    term(r.mExecCmd);
    term(r.mVersion);
    term(r.mCompileTime);
}

// The bounds are applied to the private copy after memcpy. Checking the shared record first would
// leave a moment in which another process could change a count between check and copy, and
// repairing it in place would write to the segment from a getter.
template <class T> static void copyOut(T* out, const T* rec) {
    memcpy(static_cast<void*>(out), rec, sizeof(T));
    fixRec(*out);
}

// Scan bound of a list: one past the highest used slot, never past capacity.
template <class L> static xui32 scanEnd(L* list) {
    // Both numbers come from the segment head. With mMaxEleId 5 and capacity 128 the scan ends at
    // 5; with mMaxEleId 5000 it ends at 128.
    return list->mMaxEleId < list->mMaxEleNum ? list->mMaxEleId : list->mMaxEleNum;
}

// ------------------------------------------------------------ page step

void* rodaGetNextShmPage(void* basePtr, size_t offset) {
    if (basePtr == nullptr) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]basePtr is null!!!", "rodaGetNextShmPage");
        return nullptr;
    }
    // Gives the first 1024-byte boundary strictly above basePtr + offset. From 4096, offsets 0 and
    // 1000 both give 5120, while offset 1024 gives 6144: data that ends exactly on a boundary is
    // followed by one whole spare page. pageSpan has to count in the same way.
    uintptr_t a = reinterpret_cast<uintptr_t>(basePtr) + offset + 1024;
    return reinterpret_cast<void*>(a & ~(uintptr_t)1023);
}

// ------------------------------------------------------------ life cycle

static void setDefBFP(BFProc& b) {
    // Cleared first, so that a field not assigned below reads as 0 in the record that mGetDefBFP
    // hands out.
    memset(static_cast<void*>(&b), 0, sizeof(b));
    b.mID = 0;
    b.mAct = BFP_SWITCH_OVER;
    b.mStby = BFP_SYSTEM_DOWN;
    b.mActAlone = BFP_SYSTEM_RESTART;
    b.mStbyAlone = BFP_SYSTEM_DOWN;
}

// Starts closed: CFGDA_UNKOWN_MODE is the value that mOpenSHM requires before it opens anything,
// and the list pointers get their values in mBuildCfgShm.
CfgSHMMng::CfgSHMMng()
    : sShmID(0), sIsShmOpen(uFalse), sShmMode(CFGDA_UNKOWN_MODE), sBSPtr(nullptr),
      sLibInfo(nullptr), mRodaInfo(nullptr), mBIList(nullptr), mBIIList(nullptr), mBFPList(nullptr),
      mSIList(nullptr), mHIList(nullptr), mVCList(nullptr), mVSList(nullptr), mShmKeyList(nullptr),
      mSemKeyList(nullptr), mBSList(nullptr), mVCIPList(nullptr), mLSList(nullptr),
      mSPList(nullptr), mHasShmId(uFalse) {
    setDefBFP(sDefBFP);
}

CfgSHMMng::~CfgSHMMng() {
    // In the RODA and tool modes closing also deletes the segment, so a normal exit of the
    // creating process, which destroys the global gShmMng, removes the configuration segment as
    // well.
    if (sIsShmOpen)
        mCloseSeq();
}

// The gate that accessors pass before they follow a list or page pointer; fn serves just for the
// log line.
Boolean CfgSHMMng::mReady(const xc8* fn) {
    if (!sIsShmOpen) {
        CFGSHMLOG(LOG_MIN, "[%s]cfg manager is not inited!!!", fn);
        return uFalse;
    }
    return uTrue;
}

// The close sequence where its result is not wanted (destructor, failed open).
void CfgSHMMng::mCloseSeq() {
    (void)mCloseSHM();
}

// Cleans up according to the mode: the RODA and tool modes unmap and delete, an application only
// unmaps. The state is reset even when a step fails, so the close is not repeated; a second call
// finds no mode, takes the default branch and returns uFalse.
Boolean CfgSHMMng::mCloseSHM() {
    Boolean rc = uTrue;
    switch (sShmMode) {
    case CFGDA_RODA_MODE:
    case CFGDA_TOOL_MODE:
        // Removal only marks the segment; the mapping would stay for the
        // life of the process.
        if (sBSPtr != nullptr && uShmClose(sBSPtr) != 0) {
            CFGSHMLOG(LOG_CRIT, "cfg uShmClose() fail\n");
            rc = uFalse;
        }
        // mHasShmId is asked because 0 can be a real segment id, so sShmID alone cannot tell
        // whether there is something to delete.
        if (mHasShmId && uShmDelete(sShmID) != 0) {
            CFGSHMLOG(LOG_CRIT, "[ERR][%s]cfg uShmDelete() fail\n", "mCloseSHM");
            rc = uFalse;
        } else {
            CFGSHMLOG(LOG_CRIT, "[SETUP][%s]DELETE SHM MEMORY !!!!!!!!!!!!!!", "mCloseSHM");
        }
        break;
    case CFGDA_APP_MODE:
        if (sBSPtr != nullptr && uShmClose(sBSPtr) != 0) {
            CFGSHMLOG(LOG_CRIT, "cfg uShmClose() fail\n");
            rc = uFalse;
        } else {
            CFGSHMLOG(LOG_CRIT, "[SETUP][%s]CLOSE SHM MEMORY !!!!!!!!!!!!!!", "mCloseSHM");
        }
        break;
    default:
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]invailed scfg access mode (%d)", "mCloseSHM", (int)sShmMode);
        rc = uFalse;
        break;
    }
    sShmMode = CFGDA_UNKOWN_MODE;
    // The list and page pointers keep their old values after the close. This flag is what stops
    // the accessors from following them into memory that is no longer mapped.
    sIsShmOpen = uFalse;
    sShmID = 0;
    mHasShmId = uFalse;
    sBSPtr = nullptr;
    return rc;
}

// The steps run in a fixed order: record the mode, create the segment where the mode asks for it,
// attach, clear, lay out, then write or check the library information. sIsShmOpen is set at the
// very end, so the accessors stay refused during a half-done open. Failures from the attach
// onwards go through mCloseSeq, which undoes what the mode requires.
Boolean CfgSHMMng::mOpenSHM(CFGDA_ACCESS_MODE mode) {
    static const xc8* fn = "mOpenSHM";
    if (mode <= CFGDA_UNKOWN_MODE || mode >= CFGDA_MODE_MAX) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]invailed scfg access mode (%d)", fn, (int)mode);
        return uFalse;
    }
    // A second open keeps the first one and reports success, even when it asks for another mode.
    // Changing the mode needs mCloseSHM first.
    if (sShmMode != CFGDA_UNKOWN_MODE) {
        CFGSHMAPPLOG(LOG_MIN, "mOpenSHM : already opened shared memory(%p) mode(%u)",
                     static_cast<void*>(this), (unsigned)sShmMode);
        return uTrue;
    }
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]START OPEN SHM WITH MODE %d", fn, (int)mode);
    // Has to be set before anything can fail, because mCloseSHM chooses its clean-up by it and
    // mBuildCfgShm refuses to run without it.
    sShmMode = mode;
    sShmID = 0;
    mHasShmId = uFalse;
    sBSPtr = nullptr;

    switch (mode) {
    case CFGDA_RODA_MODE: {
        gShmKey = CFGSHM_KEY;
        xi32 id = uShmCreate(gShmKey, CFGSHM_SIZE);
        if (id < 0) {
            CFGSHMLOG(LOG_CRIT, "[ERR][%s]cfg uShmCreate() fail\n", fn);
            // Nothing exists yet at this point, so the mode is simply reset without a run through
            // the close sequence.
            sShmMode = CFGDA_UNKOWN_MODE;
            sIsShmOpen = uFalse;
            return uFalse;
        }
        sShmID = id;
        mHasShmId = uTrue;
        CFGSHMLOG(LOG_CRIT, "[SETUP][%s]OK CFGDA_RODA_MODE SHM CREATRE: id (%d)", fn, id);
        break;
    }
    case CFGDA_TOOL_MODE: {
        gShmKey = CFGSHM_TOOL_KEY;
        xi32 id = uShmCreate(gShmKey, CFGSHM_SIZE);
        if (id < 0) {
            // In the tool mode a failed create is only logged, and the attach below decides
            // whether the open goes on. mHasShmId is still uFalse then, so a failed attach deletes
            // nothing.
            CFGSHMLOG(LOG_CRIT, "[ERR][%s]cfg uShmCreate() fail\n", fn);
        } else {
            sShmID = id;
            mHasShmId = uTrue;
            CFGSHMLOG(LOG_CRIT, "[SETUP][%s]OK CFGDA_TOOL_MODE SHM CREATRE: id (%d)", fn, id);
        }
        break;
    }
    default:
        // An application uses the same key as the RODA mode and creates nothing, so it can open
        // only after a segment with that key exists.
        gShmKey = CFGSHM_KEY;
        break;
    }

    void* addr = nullptr;
    xi32 id = uShmAttach(gShmKey, CFGSHM_SIZE, &addr);
    // Three signs of failure are tested: a negative id, an address left at null, and the address
    // -1, which is how shmat reports an error.
    if (id < 0 || addr == nullptr || addr == reinterpret_cast<void*>(-1)) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]fail uShmAttach() \n", fn);
        // Nothing is attached: only a segment that this open created is removed.
        mCloseSeq();
        return uFalse;
    }
    sShmID = id;
    mHasShmId = uTrue;
    // Only the creating modes clear the segment. An application doing so would wipe the
    // configuration that the running system has filled in.
    if (mode != CFGDA_APP_MODE)
        memset(addr, 0, CFGSHM_SIZE);
    // Stored before the layout is built, so that the close sequence can unmap the segment if
    // mBuildCfgShm fails.
    sBSPtr = addr;
    if (!mBuildCfgShm(addr)) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]FAIL BUILD SHM MEMORY !!!!", fn);
        mCloseSeq();
        return uFalse;
    }
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]OK BUILD SHM LAYOUT", fn);
    if (mode == CFGDA_RODA_MODE) {
        // Written once the layout stands; applications compare their own size with this page. The
        // tool mode neither writes nor checks it, so its page stays zero after the open.
        mSetLibInfo();
    } else if (mode == CFGDA_APP_MODE) {
        if (!mIsRightScfgLib()) {
            CFGSHMLOG(LOG_CRIT,
                      "[ERR][%s]This Scfg Lib is not supported version(%s) by the running RODA!!!!",
                      fn, CFGSHM_LIB_VERSION_STR);
            mCloseSeq();
            return uFalse;
        }
    }
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]Success Open Cfg Shm Manager", fn);
    setDefBFP(sDefBFP);
    sIsShmOpen = uTrue;
    return uTrue;
}

// ------------------------------------------------------------ layout

// A process-local list of capacity 0: what a list whose head fails the check
// reads as (every count 0, every look-up a miss, every store refused).
template <class L> static L* emptyList() {
    // Static inside a template, so each list type has its own head, made at the first use and kept
    // until the process ends. A byte array alone has alignment 1, hence alignas.
    alignas(8) static xc8 mem[L::kHeadSize];
    static bool made = false;
    L* l = reinterpret_cast<L*>(mem);
    if (!made) {
        made = true;
        (void)l->mInit(sizeof(mem), 0, 0, nullptr);
    }
    return l;
}

// Sets member to the list at cur and moves cur to the page behind it. A creator initialises head
// and lock; an application checks what it finds. A refused head is not a failure: member becomes
// the local empty list, uTrue is returned, and the other lists stay usable. uFalse comes only from
// a failed initialisation.
template <class L> static Boolean placeList(xc8*& cur, L*& member, xui32 cap, Boolean create) {
    static const xc8* fn = "mBuildCfgShm";
    // The size is computed from this build's capacity and not from the head in the segment, so a
    // damaged head cannot shift the lists behind it.
    const xsize_t s = L::mGetRequiredSize(cap);
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]PTR: %p SIZE: 0x%08x", fn, static_cast<void*>(cur), (unsigned)s);
    member = reinterpret_cast<L*>(cur);
    if (create) {
        if (!member->mInitBase(s, cap, (xui32)gShmKey, nullptr) || !member->mInitLock()) {
            CFGSHMLOG(LOG_CRIT, "[ERR][%s]fail to init shm array!!", fn);
            return uFalse;
        }
    } else {
        // Another process wrote this head: a list that does not check out is
        // never followed, and reads as empty.
        bool ok = member->mCheckHead(s);
        // The capacity must match exactly, because all offsets were worked out from cap. With 64
        // expected and 32 found, the list is refused although its head passed the check before.
        if (ok && member->mMaxEleNum != cap) {
            genErrSet("<%s> capacity %u, expected %u", L::Names::kList, member->mMaxEleNum, cap);
            ok = false;
        }
        // These lists lock with the head's mutex; a head that names a
        // semaphore set would send every writer to a set of its choosing.
        if (ok && (member->mMutex.mIsValid != uTrue || member->mSem.mIsValid != uFalse)) {
            genErrSet("<%s> lock is not the head's mutex: mMutex.mIsValid(%u) mSem.mIsValid(%u)",
                      L::Names::kList, (unsigned)member->mMutex.mIsValid,
                      (unsigned)member->mSem.mIsValid);
            ok = false;
        }
        if (!ok) {
            CFGSHMLOG(
                LOG_CRIT,
                "[ERR][%s]segment key(0x%x) list %s head refused: %s; the list counts as empty", fn,
                (unsigned)gShmKey, L::Names::kList, errorData.string);
            member = emptyList<L>();
        }
    }
    // Moves on from the list's place in the segment even if member now points to the empty list;
    // the next list would otherwise be looked for at the wrong address.
    cur = static_cast<xc8*>(rodaGetNextShmPage(cur, s));
    return uTrue;
}

// Sets the page and list pointers for a segment starting at ptr. It needs sShmMode to be set
// already, because the mode decides whether heads are written or checked. It returns uFalse if a
// list cannot be initialised or the space used differs from the calculated size.
Boolean CfgSHMMng::mBuildCfgShm(void* ptr) {
    static const xc8* fn = "mBuildCfgShm";
    if (sShmMode == CFGDA_UNKOWN_MODE || ptr == nullptr) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]NOT SUPPORTED MODE (%d)", fn, (int)sShmMode);
        return uFalse;
    }
    const Boolean create = sShmMode == CFGDA_APP_MODE ? uFalse : uTrue;
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]SCFG SHM START ADDR: %p", fn, ptr);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]TOTAL ALLOCATED SHM SIZE: 0x%08x", fn, (unsigned)CFGSHM_SIZE);
    sLibInfo = static_cast<LibInfo*>(ptr);
    {
        // In an application this text was written by another process, so it is copied with bounds
        // before it is printed.
        xc8 ver[SCFG_NAME_LEN];
        scfgCopyText(ver, sizeof(ver), sLibInfo->mVersionStr, sizeof(sLibInfo->mVersionStr));
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s]RODA LIB VER: %s SIZE: 0x%08x", fn, ver, sLibInfo->mRSize);
    }
    mRodaInfo = static_cast<RodaInfo*>(rodaGetNextShmPage(ptr, 0));
    xc8* cur = static_cast<xc8*>(rodaGetNextShmPage(mRodaInfo, 0));
    // This order is the layout itself: creator and applications must place the same lists in the
    // same sequence, and moving one entry changes the address of those behind it. The chain of ||
    // also guarantees that each call finds cur as the previous one left it, and stops at the first
    // failure.
    if (!placeList(cur, mHIList, SCFG_MAX_HOST, create) ||
        !placeList(cur, mShmKeyList, SCFG_MAX_SHMKEY, create) ||
        !placeList(cur, mSemKeyList, SCFG_MAX_SEMKEY, create) ||
        !placeList(cur, mSIList, SCFG_MAX_SUBSYS, create) ||
        !placeList(cur, mBIList, SCFG_MAX_BLOCK, create) ||
        !placeList(cur, mBFPList, SCFG_MAX_BFP, create) ||
        !placeList(cur, mBIIList, SCFG_MAX_BII, create) ||
        !placeList(cur, mVCList, SCFG_MAX_VCLUST, create) ||
        !placeList(cur, mVCIPList, SCFG_MAX_VCLUSTIP, create) ||
        !placeList(cur, mLSList, SCFG_MAX_LINKSET, create) ||
        !placeList(cur, mSPList, SCFG_MAX_SYSPARAM, create) ||
        !placeList(cur, mVSList, SCFG_MAX_VSERVER, create) ||
        !placeList(cur, mBSList, SCFG_MAX_BLKSTS, create))
        return uFalse;
    xsize_t calc = 0;
    mCalcCfgSize(&calc);
    // Compares the distance really walked with the sum from mCalcCfgSize, which catches a list or
    // capacity changed in just one of the two places. The two agree only if ptr lies on a
    // 1024-byte boundary, since rodaGetNextShmPage rounds absolute addresses.
    const xsize_t used = (xsize_t)(cur - static_cast<xc8*>(ptr));
    if (used != calc) {
        CFGSHMAPPLOG(LOG_CRIT, "<%s> : UsedLen(%u) != CalcLen(%u)", fn, (unsigned)used,
                     (unsigned)calc);
        return uFalse;
    }
    return uTrue;
}

template <class L> static xsize_t pageSpan(xui32 cap) {
    // The space a list takes up to the start of the next one. A size of 3000 gives 2048 + 1024 =
    // 3072, and a size of exactly 2048 also gives 3072, matching the step made by
    // rodaGetNextShmPage from a page start.
    return (L::mGetRequiredSize(cap) & ~(xsize_t)1023) + 1024;
}

// Works from compile-time capacities alone, so it needs no open segment, and an application can
// compute its own size to compare with the stored one. A list added to mBuildCfgShm must be added
// here too, or every open fails.
Boolean CfgSHMMng::mCalcCfgSize(xsize_t* cfgSize) {
    if (cfgSize == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, "mCalcCfgSize", static_cast<void*>(&cfgSize));
        return uFalse;
    }
    // The two pages in front of the lists, one for LibInfo and one for RodaInfo.
    xsize_t s = 2 * 1024;
    s += pageSpan<HostInfoList>(SCFG_MAX_HOST) + pageSpan<ShmKeyList>(SCFG_MAX_SHMKEY) +
         pageSpan<SemKeyList>(SCFG_MAX_SEMKEY) + pageSpan<SubsysInfoList>(SCFG_MAX_SUBSYS) +
         pageSpan<BlkInfoList>(SCFG_MAX_BLOCK) + pageSpan<BFPList>(SCFG_MAX_BFP) +
         pageSpan<BIIList>(SCFG_MAX_BII) + pageSpan<VClusInfoList>(SCFG_MAX_VCLUST) +
         pageSpan<VClusIPList>(SCFG_MAX_VCLUSTIP) + pageSpan<LinkSetList>(SCFG_MAX_LINKSET) +
         pageSpan<SysParamShmHash>(SCFG_MAX_SYSPARAM) + pageSpan<VServInfoList>(SCFG_MAX_VSERVER) +
         pageSpan<BlkStsList>(SCFG_MAX_BLKSTS);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]SHM CALC SIZE: 0x%08x", "mCalcCfgSize", (unsigned)s);
    *cfgSize = s;
    return uTrue;
}

static const xc8* ownCrtTime() {
    // The macros are replaced when this source is compiled, so the text names the build of the
    // library and not the moment at which the segment was created.
    return __DATE__ " " __TIME__;
}

// Fills the page that mIsRightScfgLib reads in the applications. mRSize is the field that decides
// there; the version number can only cause a warning, and the texts serve the log.
Boolean CfgSHMMng::mSetLibInfo() {
    static const xc8* fn = "mSetLibInfo";
    if (sLibInfo == nullptr)
        return uFalse;
    xsize_t s = 0;
    mCalcCfgSize(&s);
    sLibInfo->mVersion = CFGSHM_LIB_VERSION;
    scfgCopyText(sLibInfo->mVersionStr, sizeof(sLibInfo->mVersionStr), CFGSHM_LIB_VERSION_STR,
                 SCFG_NAME_LEN);
    sLibInfo->mRSize = (xui32)s;
    scfgCopyText(sLibInfo->mCrtTimeStr, sizeof(sLibInfo->mCrtTimeStr), ownCrtTime(), SCFG_NAME_LEN);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]SCFG LIB VERSION: %s", fn, sLibInfo->mVersionStr);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]SCFG LIB DATA SIZE: 0x%08x", fn, sLibInfo->mRSize);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s]SCFG LIB CREATED DATE: %s", fn, sLibInfo->mCrtTimeStr);
    return uTrue;
}

// Accepts a segment when its stored size equals the size this build computes. A different size
// means that the lists lie at other offsets, so the open is refused; a different version number
// with the same size is only logged as a warning.
Boolean CfgSHMMng::mIsRightScfgLib() {
    static const xc8* fn = "mIsRightScfgLib";
    if (sLibInfo == nullptr)
        return uFalse;
    xsize_t own = 0;
    mCalcCfgSize(&own);
    LibInfo seg;
    // Works on a copy, so that the value compared is also the one logged, and so that the texts
    // can be terminated without writing to the segment.
    memcpy(static_cast<void*>(&seg), sLibInfo, sizeof(seg));
    term(seg.mVersionStr);
    term(seg.mCrtTimeStr);
    if (seg.mRSize != own) {
        CFGSHMLOG(
            LOG_CRIT,
            "[ERR][%s][DIFF DATA SIZE][RODA SCFG DATA SIZE: 0x%08x][APP SCFG DATA SIZE: 0x%08x]",
            fn, seg.mRSize, (unsigned)own);
        CFGSHMLOG(LOG_CRIT, "[ERR][%s][RODA SCFG VERSION: %s][APP SCFG VERSION: %s]", fn,
                  seg.mVersionStr, CFGSHM_LIB_VERSION_STR);
        CFGSHMLOG(LOG_CRIT, "[ERR][%s][RODA SCFG CREATE TIME: %s][APP SCFG CREATE TIME: %s]", fn,
                  seg.mCrtTimeStr, ownCrtTime());
        return uFalse;
    }
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s][SCFG LIB VERIOSN OK]", fn);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s][RODA SCFG VERSION: %s][APP SCFG VERSION: %s]", fn,
              seg.mVersionStr, CFGSHM_LIB_VERSION_STR);
    CFGSHMLOG(LOG_CRIT, "[SETUP][%s][RODA SCFG CREATE TIME: %s][APP SCFG CREATE TIME: %s]", fn,
              seg.mCrtTimeStr, ownCrtTime());
    if (seg.mVersion != CFGSHM_LIB_VERSION) {
        CFGSHMLOG(LOG_CRIT, "[SETUP][%s][WARN][DIFF VERISON][RODA VERSION: %s][SCFG VERSION: %s]",
                  fn, seg.mVersionStr, CFGSHM_LIB_VERSION_STR);
        CFGSHMLOG(LOG_CRIT, "[SETUP][%s][RODA SCFG CREATE TIME: %s][APP SCFG CREATE TIME: %s]", fn,
                  seg.mCrtTimeStr, ownCrtTime());
    }
    return uTrue;
}

// ------------------------------------------------------------ information pages

Boolean CfgSHMMng::mGetLibInfo(LibInfo* info) {
    static const xc8* fn = "mGetLibInfo";
    if (!mReady(fn))
        return uFalse;
    if (info == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&info));
        return uFalse;
    }
    // sLibInfo needs no null test here: mBuildCfgShm sets it before sIsShmOpen can become true,
    // and mReady has checked that flag.
    memcpy(static_cast<void*>(info), sLibInfo, sizeof(*info));
    term(info->mVersionStr);
    term(info->mCrtTimeStr);
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]LIB VER: %s, DATA SIZE: 0x%08X (%d)", fn, info->mVersionStr,
              info->mRSize, (int)info->mRSize);
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]LIB CREATED TIME: %s", fn, info->mCrtTimeStr);
    return uTrue;
}

// A direct store into the RodaInfo page, so other processes attached to the same segment read the
// new value through mGetSignature. The manager gives the number no meaning of its own.
Boolean CfgSHMMng::mSetSignature(xui64 signature) {
    static const xc8* fn = "mSetSignature";
    if (!mReady(fn))
        return uFalse;
    if (mRodaInfo == nullptr) {
        CFGSHMAPPLOG(LOG_MIN, "<%s> : mRodaInfo is null", fn);
        return uFalse;
    }
    mRodaInfo->mSignature = signature;
    CFGSHMAPPLOG(LOG_DEB0, "<%s> : Signature(%llu) Set OK", fn, (unsigned long long)signature);
    return uTrue;
}

// On failure the caller's variable is left as it was, so the return value must be checked before
// the signature is used.
Boolean CfgSHMMng::mGetSignature(xui64* pSignature) {
    static const xc8* fn = "mGetSignature";
    if (!mReady(fn))
        return uFalse;
    if (pSignature == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&pSignature));
        return uFalse;
    }
    if (mRodaInfo == nullptr) {
        CFGSHMAPPLOG(LOG_MIN, "<%s> : mRodaInfo is null", fn);
        return uFalse;
    }
    *pSignature = mRodaInfo->mSignature;
    CFGSHMAPPLOG(LOG_DEB0, "<%s> : Signature(%llu)", fn, (unsigned long long)*pSignature);
    return uTrue;
}

// Just stores the flag. The other accessors do not test it, so a process that must wait for
// complete data has to ask mGetLoadingStatus itself.
Boolean CfgSHMMng::mSetLoadingStatus(Boolean isComplete) {
    static const xc8* fn = "mSetLoadingStatus";
    if (!mReady(fn))
        return uFalse;
    if (mRodaInfo == nullptr) {
        CFGSHMAPPLOG(LOG_MIN, "<%s> : mRodaInfo is null", fn);
        return uFalse;
    }
    mRodaInfo->mLoadingComplete = isComplete;
    CFGSHMAPPLOG(LOG_DEB0, "<%s> : loadingComplete(%u) Set OK", fn, (unsigned)isComplete);
    return uTrue;
}

// The creator clears the segment at open, so this reads 0 until mSetLoadingStatus has been called.
Boolean CfgSHMMng::mGetLoadingStatus(Boolean* isComplete) {
    static const xc8* fn = "mGetLoadingStatus";
    if (!mReady(fn))
        return uFalse;
    if (isComplete == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&isComplete));
        return uFalse;
    }
    if (mRodaInfo == nullptr) {
        CFGSHMAPPLOG(LOG_MIN, "<%s> : mRodaInfo is null", fn);
        return uFalse;
    }
    *isComplete = mRodaInfo->mLoadingComplete;
    return uTrue;
}

// ------------------------------------------------------------ list counters

Boolean CfgSHMMng::mGetMaxEleID(CFGSHM_DATA_TYPE type, xui32* maxEleID) {
    static const xc8* fn = "mGetMaxEleID";
    if (!mReady(fn))
        return uFalse;
    if (maxEleID == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&maxEleID));
        return uFalse;
    }
    xui32 v;
    // Hands out mMaxEleId as it stands in the head, one past the highest used slot, without the
    // capacity limit that scanEnd applies. Slots below it can be free, so a caller walking the
    // list must expect single look-ups to fail.
    switch (type) {
    case CFGSHM_BLK_INFO:
        v = mBIList->mMaxEleId;
        break;
    case CFGSHM_BII:
        v = mBIIList->mMaxEleId;
        break;
    case CFGSHM_BFP:
        v = mBFPList->mMaxEleId;
        break;
    case CFGSHM_SUB_INFO:
        v = mSIList->mMaxEleId;
        break;
    case CFGSHM_HOST_INFO:
        v = mHIList->mMaxEleId;
        break;
    case CFGSHM_SHMKEY_INFO:
        v = mShmKeyList->mMaxEleId;
        break;
    case CFGSHM_SEMKEY_INFO:
        v = mSemKeyList->mMaxEleId;
        break;
    case CFGSHM_VCLUST_INFO:
        v = mVCList->mMaxEleId;
        break;
    case CFGSHM_VSERV_INFO:
        v = mVSList->mMaxEleId;
        break;
    case CFGSHM_VCLUTIP:
        v = mVCIPList->mMaxEleId;
        break;
    case CFGSHM_LINKSET:
        v = mLSList->mMaxEleId;
        break;
    case CFGSHM_SYSPARAM:
        v = mSPList->mMaxEleId;
        break;
    case CFGSHM_BLK_STS:
        v = mBSList->mMaxEleId;
        break;
    // For an unknown type the output stays untouched; v has no value at this point and must not be
    // used.
    default:
        CFGSHMLOG(LOG_WARN, "[WARN][%s]UNKOWN DATA TYPE: %d", fn, (int)type);
        return uFalse;
    }
    *maxEleID = v;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]TYPE: %d, maxEleID: %d", fn, (int)type, (int)v);
    return uTrue;
}

Boolean CfgSHMMng::mGetMaxHoldNum(CFGSHM_DATA_TYPE type, xui32* holdNum) {
    static const xc8* fn = "mGetMaxHoldNum";
    if (!mReady(fn))
        return uFalse;
    if (holdNum == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&holdNum));
        return uFalse;
    }
    xui32 v;
    // mHoldNum is a separate counter from mMaxEleId. The scans here are bounded by mMaxEleId, so a
    // caller that loops over slots takes its end from mGetMaxEleID and not from this number.
    switch (type) {
    case CFGSHM_BLK_INFO:
        v = mBIList->mHoldNum;
        break;
    case CFGSHM_BII:
        v = mBIIList->mHoldNum;
        break;
    case CFGSHM_BFP:
        v = mBFPList->mHoldNum;
        break;
    case CFGSHM_SUB_INFO:
        v = mSIList->mHoldNum;
        break;
    case CFGSHM_HOST_INFO:
        v = mHIList->mHoldNum;
        break;
    case CFGSHM_SHMKEY_INFO:
        v = mShmKeyList->mHoldNum;
        break;
    case CFGSHM_SEMKEY_INFO:
        v = mSemKeyList->mHoldNum;
        break;
    case CFGSHM_VCLUST_INFO:
        v = mVCList->mHoldNum;
        break;
    case CFGSHM_VSERV_INFO:
        v = mVSList->mHoldNum;
        break;
    case CFGSHM_VCLUTIP:
        v = mVCIPList->mHoldNum;
        break;
    case CFGSHM_LINKSET:
        v = mLSList->mHoldNum;
        break;
    case CFGSHM_SYSPARAM:
        v = mSPList->mHoldNum;
        break;
    case CFGSHM_BLK_STS:
        v = mBSList->mHoldNum;
        break;
    default:
        CFGSHMLOG(LOG_WARN, "[WARN][%s]UNKOWN DATA TYPE: %d", fn, (int)type);
        return uFalse;
    }
    *holdNum = v;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]TYPE: %d, holdNum: %d", fn, (int)type, (int)v);
    return uTrue;
}

// ------------------------------------------------------------ generic accessors

// Getter by slot. `bound` 0: no bound of the member's own.
template <class L, class T>
static Boolean getBySlot(CfgSHMMng* m, const xc8* fn, const xc8* label, L* list, xui32 id,
                         xui32 bound, T* out) {
    // Has to be the first test: before an open, list may be null, and after a close it may point
    // to unmapped memory. Callers pass the pointer on without looking at it.
    if (!m->mReady(fn))
        return uFalse;
    // With a bound of 64, id 63 passes and id 64 is refused. When bound is 0 the range is left to
    // mFind, whose failure is logged as a missing record.
    if (bound != 0 && id >= bound) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INVAILD IDX: %d (MAX: %d)", fn, (int)id, (int)bound);
        return uFalse;
    }
    if (out == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&out));
        return uFalse;
    }
    T* rec = nullptr;
    if (!list->mFind(id, &rec)) {
        CFGSHMLOG(LOG_WARN, "[WARN][%s][FAIL][ID %d(0x%08x) %s GET]", fn, (int)id, id, label);
        return uFalse;
    }
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][ID %d(0x%08x) %s GET]", fn, (int)id, id, label);
    // rec points into the list itself, so the caller receives a bounded copy and no pointer into
    // the segment.
    copyOut(out, rec);
    return uTrue;
}

// Getter by name: the lowest used slot whose name equals `name` exactly.
template <class L, class T>
static Boolean getByName(CfgSHMMng* m, const xc8* fn, const xc8* label, L* list, const xc8* name,
                         T* out) {
    if (!m->mReady(fn))
        return uFalse;
    if (name == nullptr || name[0] == 0) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INPUT STRING IS INVAILD (null or len is 0)", fn);
        return uFalse;
    }
    if (out == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&out));
        return uFalse;
    }
    // The end is read once, so records added behind it during the scan are not seen by this call.
    const xui32 end = scanEnd(list);
    for (xui32 k = 0; k < end; ++k) {
        T* rec = nullptr;
        // A free slot is a gap and not the end of the list, so the scan goes on.
        if (!list->mFind(k, &rec))
            continue;
        if (nameIs(rec->mName, name)) {
            // The log shows the caller's text and not rec->mName, which could still be changed by
            // another process.
            CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][NAME %s %s GET]", fn, name, label);
            copyOut(out, rec);
            return uTrue;
        }
    }
    CFGSHMLOG(LOG_CRIT, "[ERR][%s]name %s %s is not exsit!!!", fn, name, label);
    return uFalse;
}

// Getter by scan: the lowest used slot whose record carries `id`.
template <class L, class T, class Id>
static Boolean getById(CfgSHMMng* m, const xc8* fn, const xc8* label, L* list, Id id, T* out) {
    // Serves lists in which the slot does not follow from the id, so a direct look-up as in
    // getBySlot would find the wrong record or none. Id keeps the caller's own type: a 16-bit
    // instance number in mGetBII, a block id in mGetBFP.
    if (!m->mReady(fn))
        return uFalse;
    if (out == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&out));
        return uFalse;
    }
    const xui32 end = scanEnd(list);
    for (xui32 k = 0; k < end; ++k) {
        T* rec = nullptr;
        if (list->mFind(k, &rec) && rec->mID == id) {
            CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][GET][%s][%d:0x%08x]", fn, label, id, id);
            copyOut(out, rec);
            return uTrue;
        }
    }
    CFGSHMLOG(LOG_WARN, "[WARN][%s][FAIL][%s][%d is not exsit!!]", fn, label, id);
    return uFalse;
}

// Setter at the slot named by the record's id.
template <class L, class T>
static Boolean setById(CfgSHMMng* m, const xc8* fn, const xc8* label, L* list, T* rec, xui32 id,
                       xui32 bound, Boolean isForced) {
    // Stores the record at the slot with its own id as number, which is what lets getBySlot use an
    // id directly as a slot. A record with id 7 goes to slot 7 and is read back with 7.
    if (!m->mReady(fn))
        return uFalse;
    if (bound != 0 && id >= bound) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INVAILD IDX: %d (MAX: %d)", fn, (int)id, (int)bound);
        return uFalse;
    }
    // A null result means that the list refused the record, and errorData.string is logged as the
    // reason. Texts and counts go in as the caller gave them; the getters bound them on the way
    // out through copyOut.
    if (list->mISet(rec, id, nullptr, isForced) == nullptr) {
        CFGSHMLOG(LOG_WARN, "[WARN][%s]>> %s", fn, errorData.string);
        CFGSHMLOG(LOG_WARN, "[WARN][%s][FAIL][ID %d(0x%08x) %s SET]", fn, (int)id, id, label);
        return uFalse;
    }
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][ID %d(0x%08x) %s SET]", fn, (int)id, id, label);
    return uTrue;
}

// The list chooses the slot here, so a record's slot says nothing about its id, and look-ups need
// a name or a scan. There is no mReady test although list is followed at once: callers must have
// made it before.
template <class L, class T>
static Boolean setAppend(CfgSHMMng* m, const xc8* fn, const xc8* label, L* list, T* rec) {
    if (list->mSet(rec) == nullptr) {
        CFGSHMLOG(LOG_WARN, "[WARN][%s][FAIL][SET][%s]", fn, label);
        return uFalse;
    }
    (void)m;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][SET][%s]", fn, label);
    return uTrue;
}

// ------------------------------------------------------------ getters by slot

Boolean CfgSHMMng::mGetVClusInfo(xVClustID id, VClusInfo* vClusInfo) {
    return getBySlot(this, "mGetVClusInfo", "VCLUSTER INFO", mVCList, id, 0, vClusInfo);
}

Boolean CfgSHMMng::mGetVServInfo(xVServerID id, VServInfo* vsInfo) {
    // The extra log line reads vsInfo, so it may run only after the look-up has succeeded; that
    // success also proves the pointer is not null.
    if (!getBySlot(this, "mGetVServInfo", "VSERVER INFO", mVSList, id, 0, vsInfo))
        return uFalse;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][GET CHECK][VID; %d HID: %d NAME: %s]", "mGetVServInfo",
              vsInfo->mID, vsInfo->mHostID, vsInfo->mName);
    return uTrue;
}

Boolean CfgSHMMng::mGetHostInfo(xHostID id, HostInfo* hostInfo) {
    // This list has a fixed limit, so an id of SCFG_MAX_HOST or more is reported as a bad index
    // and not as a missing record.
    return getBySlot(this, "mGetHostInfo", "HOST INFO", mHIList, id, SCFG_MAX_HOST, hostInfo);
}

Boolean CfgSHMMng::mGetSubsysInfo(xSubID id, SubsysInfo* subInfo) {
    return getBySlot(this, "mGetSubsysInfo", "SUBSYS INFO", mSIList, id, 0, subInfo);
}

Boolean CfgSHMMng::mGetBlkInfo(xBlockID id, BlkInfo* blkInfo) {
    return getBySlot(this, "mGetBlkInfo", "BLK INFO", mBIList, id, 0, blkInfo);
}

Boolean CfgSHMMng::mGetShmKeyInfo(xui32 id, ShmKeyInfo* pShmKeyInfo) {
    // id is a slot number and not the key. mSetShmKeyInfo lets the list choose that slot, so this
    // form suits walking through the list; a particular key is found by name.
    return getBySlot(this, "mGetShmKeyInfo", "SHM KEY INFO", mShmKeyList, id, SCFG_MAX_SHMKEY,
                     pShmKeyInfo);
}

Boolean CfgSHMMng::mGetSemKeyInfo(xui32 id, SemKeyInfo* pSemKeyInfo) {
    // As with the shared-memory keys, the number is the slot the list chose when the key was
    // added.
    return getBySlot(this, "mGetSemKeyInfo", "SEM KEY INFO", mSemKeyList, id, SCFG_MAX_SEMKEY,
                     pSemKeyInfo);
}

Boolean CfgSHMMng::mGetBIIIDX(xui32 idx, BIInfo* bii) {
    // idx is a slot, meant for a walk up to the value of mGetMaxEleID; an instance number belongs
    // in mGetBII.
    return getBySlot(this, "mGetBIIIDX", "Block Instance Info.", mBIIList, idx, 0, bii);
}

Boolean CfgSHMMng::mGetBFPIDX(xui32 idx, BFProc* bfp) {
    // Reads by slot as well, which need not be the block id, because mSetBFP lets the list choose
    // the place. mGetBFP searches by block id.
    if (!getBySlot(this, "mGetBFPIDX", "Block Fault Proc.", mBFPList, idx, 0, bfp))
        return uFalse;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]BFP ID: 0x%08x", "mGetBFPIDX", bfp->mID);
    return uTrue;
}

Boolean CfgSHMMng::mGetLinkSet(xLinkSetID id, LinkSet* linkSet) {
    return getBySlot(this, "mGetLinkSet", "LINKSET", mLSList, id, SCFG_MAX_LINKSET, linkSet);
}

Boolean CfgSHMMng::mGetVClusIP(xVClustIPID id, VClusIP* vClusIP) {
    return getBySlot(this, "mGetVClusIP", "VCLUSTER IP", mVCIPList, id, SCFG_MAX_VCLUSTIP, vClusIP);
}

// ------------------------------------------------------------ getters by name

Boolean CfgSHMMng::mGetVClusInfo(const xc8* name, VClusInfo* vClusInfo) {
    // The name forms return the whole record, so a caller that knows just a name can take the id
    // for later slot look-ups from the copy's mID.
    return getByName(this, "mGetVClusInfo", "VCLUSTER INFO", mVCList, name, vClusInfo);
}

Boolean CfgSHMMng::mGetVServInfo(const xc8* name, VServInfo* vsInfo) {
    return getByName(this, "mGetVServInfo", "VSERVER INFO", mVSList, name, vsInfo);
}

Boolean CfgSHMMng::mGetHostInfo(const xc8* name, HostInfo* hostInfo) {
    return getByName(this, "mGetHostInfo", "HOST INFO", mHIList, name, hostInfo);
}

Boolean CfgSHMMng::mGetSubsysInfo(const xc8* name, SubsysInfo* subInfo) {
    return getByName(this, "mGetSubsysInfo", "SUBSYS INFO", mSIList, name, subInfo);
}

Boolean CfgSHMMng::mGetBlkInfo(const xc8* name, BlkInfo* blkInfo) {
    return getByName(this, "mGetBlkInfo", "BLK INFO", mBIList, name, blkInfo);
}

Boolean CfgSHMMng::mGetShmKeyInfo(const xc8* name, ShmKeyInfo* pShmKeyInfo) {
    // The usual way to a key, since its slot depends on where the list stored it.
    return getByName(this, "mGetShmKeyInfo", "SHM KEY INFO", mShmKeyList, name, pShmKeyInfo);
}

Boolean CfgSHMMng::mGetSemKeyInfo(const xc8* name, SemKeyInfo* pSemKeyInfo) {
    return getByName(this, "mGetSemKeyInfo", "SEM KEY INFO", mSemKeyList, name, pSemKeyInfo);
}

Boolean CfgSHMMng::mGetLinkSet(const xc8* name, LinkSet* linkSet) {
    return getByName(this, "mGetLinkSet", "LINKSET", mLSList, name, linkSet);
}

Boolean CfgSHMMng::mGetVClusIP(const xc8* name, VClusIP* vClusIP) {
    return getByName(this, "mGetVClusIP", "VCLUSTER IP", mVCIPList, name, vClusIP);
}

// ------------------------------------------------------------ scans

Boolean CfgSHMMng::mGetBII(xui16 blkInstID, BIInfo* bii) {
    // Needs a scan, because mSetBII reuses the slot of an equal id or lets the list choose one;
    // the instance number is therefore not the slot.
    return getById(this, "mGetBII", "Block Instance Info.", mBIIList, blkInstID, bii);
}

Boolean CfgSHMMng::mGetBFP(xBlockID id, BFProc* bfp) {
    // Returns uFalse for a block without its own record and does not put the default in its place;
    // a caller that wants the default calls mGetDefBFP next.
    if (!getById(this, "mGetBFP", "Block Fault Info.", mBFPList, id, bfp))
        return uFalse;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]BFP ID: 0x%08x", "mGetBFP", bfp->mID);
    return uTrue;
}

// Copies the record kept in this process and reads nothing from the segment, but still requires an
// open manager. Its values are set by the constructor and again at each successful open.
Boolean CfgSHMMng::mGetDefBFP(BFProc* bfp) {
    static const xc8* fn = "mGetDefBFP";
    if (!mReady(fn))
        return uFalse;
    if (bfp == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&bfp));
        return uFalse;
    }
    *bfp = sDefBFP;
    return uTrue;
}

// Finds the subsystem through the block lists that subsystems carry, not through the block's own
// record. If several subsystems list the block, the one in the lowest slot is returned.
Boolean CfgSHMMng::mGetSubsysInfoByBlock(xBlockID blkID, SubsysInfo* subInfo) {
    static const xc8* fn = "mGetSubsysInfoByBlock";
    if (!mReady(fn))
        return uFalse;
    if (subInfo == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&subInfo));
        return uFalse;
    }
    // Refused up front, so that a 0 inside the counted part of some block list cannot pass for a
    // match.
    if (blkID == 0) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]blkID is 0 !!!!", fn);
        return uFalse;
    }
    const xui32 end = scanEnd(mSIList);
    for (xui32 k = 0; k < end; ++k) {
        SubsysInfo* rec = nullptr;
        if (!mSIList->mFind(k, &rec))
            continue;
        // The count is taken into a local and limited before the loop. Reading it from the shared
        // record on each round would let a change by another process carry i beyond mList.
        xui32 cnt = rec->mBlkIDList.mCnt;
        clampCnt(cnt, SCFG_MAX_BLK_ID_LIST);
        for (xui32 i = 0; i < cnt; ++i) {
            if (rec->mBlkIDList.mList[i] == blkID) {
                copyOut(subInfo, rec);
                return uTrue;
            }
        }
    }
    CFGSHMLOG(LOG_CRIT, "[ERR][%s]BlockID[%u] don't placed any subsystem", fn, blkID);
    return uFalse;
}

// Collects the ids of the virtual servers whose records name this host. The result depends on the
// server records alone, so a host id within range but without a host record is not an error.
Boolean CfgSHMMng::mGetHostVservIDList(xHostID id, VServIDList* idList) {
    static const xc8* fn = "mGetHostVservIDList";
    if (!mReady(fn))
        return uFalse;
    if (idList == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&idList));
        return uFalse;
    }
    if (id >= SCFG_MAX_HOST) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INVAILD IDX: %d (MAX: %d)", fn, id, SCFG_MAX_HOST);
        return uFalse;
    }
    // The caller need not prepare the list. A host without virtual servers gives uTrue with a
    // count of 0, so the count has to be looked at as well as the result.
    idList->mCnt = 0;
    const xui32 end = scanEnd(mVSList);
    for (xui32 k = 0; k < end; ++k) {
        VServInfo* rec = nullptr;
        if (!mVSList->mFind(k, &rec) || rec->mHostID != id)
            continue;
        // The list holds two ids; a host with more keeps its first two.
        if (idList->mCnt >= SCFG_MAX_VSERV_ID_LIST) {
            CFGSHMLOG(LOG_WARN,
                      "[WARN][%s]host(%d) has more than %d virtual servers; vserver(%d) not listed",
                      fn, id, SCFG_MAX_VSERV_ID_LIST, rec->mID);
            // Ends the whole scan, so just the first surplus server is named in the log.
            break;
        }
        idList->mList[idList->mCnt++] = rec->mID;
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s][IDX: %d][HOSTID: %d][VSERVID: %d]", fn, idList->mCnt, id,
                  rec->mID);
    }
    return uTrue;
}

Boolean CfgSHMMng::mGetHostLinkSetIDList(xHostID id, LinkSetIDList* idList) {
    static const xc8* fn = "mGetHostLinkSetIDList";
    if (!mReady(fn))
        return uFalse;
    if (idList == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&idList));
        return uFalse;
    }
    if (id >= SCFG_MAX_HOST) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INVAILD IDX: %d (MAX: %d)", fn, id, SCFG_MAX_HOST);
        return uFalse;
    }
    idList->mCnt = 0;
    const xui32 end = scanEnd(mLSList);
    // Starts at slot 1, unlike the scan for virtual servers. mSetLinkSet stores by id, so link set
    // 0 does not appear in the result. The scan also stops as soon as the list is full, without a
    // log line for further link sets.
    for (xui32 k = 1; k < end && idList->mCnt < SCFG_MAX_LINKSET_ID_LIST; ++k) {
        LinkSet* rec = nullptr;
        if (!mLSList->mFind(k, &rec) || rec->mHostID != id)
            continue;
        idList->mList[idList->mCnt++] = rec->mID;
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s][IDX: %d][HOSTID: %d][LSID: %d]", fn, idList->mCnt, id,
                  rec->mID);
    }
    CFGSHMLOG(LOG_INFO, "[INFO][%s]ok mGetHostLinkSetIDList", fn);
    return uTrue;
}

// Finds this machine's id by its system host name. The name is looked up anew on each call and
// nothing is cached, so a host record added later is found by the next call.
Boolean CfgSHMMng::mGetMyHostID(xHostID* hostID) {
    static const xc8* fn = "mGetMyHostID";
    if (!mReady(fn))
        return uFalse;
    if (hostID == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&hostID));
        return uFalse;
    }
    xc8 name[SCFG_NAME_LEN] = {0};
    // A failure is only logged and the look-up still runs: an empty name is refused there and a
    // cut one matches no record, so either ends in uFalse.
    if (gethostname(name, sizeof(name)) != 0)
        CFGSHMLOG(LOG_CRIT, "[ERR][%s][ERRNO: %d][Fail gethostname() syscall]", fn, errno);
    // A name of 64 bytes or more is cut by the system without a terminator;
    // it cannot equal a host record's name (at most 63 characters) anyway.
    name[sizeof(name) - 1] = 0;
    HostInfo hi;
    if (!mGetHostInfo(name, &hi)) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]Host(%s) is not registered in SCFG", fn, name);
        return uFalse;
    }
    *hostID = hi.mID;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][NAME %s HOST INFO GET]", fn, name);
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]MY HOST ID: %d", fn, hi.mID);
    return uTrue;
}

// ------------------------------------------------------------ system parameters

static const xc8* kSysParamLabel = "SYSPARAM";

Boolean CfgSHMMng::mGetSysParam(const xc8* name, SysParam* oparam) {
    // The full-record form reports a missing parameter at LOG_CRIT; for parameters that may be
    // absent there is mGetOptSysParam.
    return mFindSysParam(name, oparam, uFalse);
}

// The one search by name behind the parameter getters. quiet suppresses just the line for a name
// that was not found; a closed manager, a null pointer or a bad name is still logged.
Boolean CfgSHMMng::mFindSysParam(const xc8* name, SysParam* oparam, Boolean quiet) {
    static const xc8* fn = "mGetSysParam";
    if (!mReady(fn))
        return uFalse;
    if (oparam == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&oparam));
        return uFalse;
    }
    if (name == nullptr || name[0] == 0) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INPUT STRING IS INVAILD (null or len is 0)", fn);
        return uFalse;
    }
    const xsize_t len = strlen(name);
    // A name of SCFG_NAME_LEN characters or more cannot stand in the field together with its
    // terminator, so no record could match and the scan is spared.
    if (len >= SCFG_NAME_LEN) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s][%s][MAX: %d][LEN: %d]", fn, "SYSPARAM NAME/VAULE LEN",
                  SCFG_NAME_LEN, (int)len);
        return uFalse;
    }
    const xui32 end = scanEnd(mSPList);
    for (xui32 k = 0; k < end; ++k) {
        SysParam* rec = nullptr;
        if (!mSPList->mFind(k, &rec) || !nameIs(rec->mName, name))
            continue;
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][NAME %s SYSPARAM GET]", fn, name);
        copyOut(oparam, rec);
        // The value passes through scfgParamDumpValue, so that passwords and access keys appear as
        // **** in the log while the caller gets the real text.
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s][name:%s][value:%s]", fn, oparam->mName,
                  scfgParamDumpValue(oparam->mName, oparam->mValue));
        return uTrue;
    }
    if (!quiet)
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]name %s SYSPARAM is not exsit!!!", fn, name);
    return uFalse;
}

Boolean CfgSHMMng::mGetSysParam(const xc8* name, xc8* value, xsize_t size) {
    return mCopySysParam(name, value, size, uFalse);
}

Boolean CfgSHMMng::mGetOptSysParam(const xc8* name, xc8* value, xsize_t size) {
    // Gives the same results as mGetSysParam with a size and differs only in passing quiet, so a
    // missing optional parameter does not fill the log.
    return mCopySysParam(name, value, size, uTrue);
}

Boolean CfgSHMMng::mCopySysParam(const xc8* name, xc8* value, xsize_t size, Boolean quiet) {
    static const xc8* fn = "mGetSysParam";
    if (!mReady(fn))
        return uFalse;
    if (name == nullptr || name[0] == 0) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INPUT STRING IS INVAILD (null or len is 0)", fn);
        return uFalse;
    }
    if (value == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&value));
        return uFalse;
    }
    // The record is fetched into a local first, so the caller's buffer stays untouched unless the
    // whole value fits.
    SysParam p;
    if (!mFindSysParam(name, &p, quiet))
        return uFalse;
    const xsize_t vlen = strlen(p.mValue); // bounded: the copy is terminated
    // The terminator needs a byte too: a value of 5 characters passes with size 6 and is refused
    // with size 5. It is refused rather than cut, because a shortened setting could be taken for a
    // real one.
    if (size <= vlen) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]buf size(%d) is less then sysparam value (%d)", fn, (int)size,
                  (int)vlen);
        return uFalse;
    }
    memcpy(value, p.mValue, vlen + 1);
    return uTrue;
}

// This form cannot know the buffer's size and assumes SCFG_NAME_LEN bytes. The caller must provide
// that much; a value that does not fit is refused.
Boolean CfgSHMMng::mGetSysParam(const xc8* name, xc8* value) {
    return mGetSysParam(name, value, SCFG_NAME_LEN);
}

// idx is a slot, for walking through the parameters. A gap gives uFalse with a warning and does
// not mean that the list has ended.
Boolean CfgSHMMng::mGetSysParam(xui32 idx, SysParam* oparam) {
    static const xc8* fn = "mGetSysParam";
    if (!mReady(fn))
        return uFalse;
    if (oparam == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&oparam));
        return uFalse;
    }
    if (!getBySlot(this, fn, kSysParamLabel, mSPList, idx, SCFG_MAX_SYSPARAM, oparam))
        return uFalse;
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][name:%s][value:%s]", fn, oparam->mName,
              scfgParamDumpValue(oparam->mName, oparam->mValue));
    return uTrue;
}

Boolean CfgSHMMng::mSetSysParam(SysParam param, Boolean isForced) {
    static const xc8* fn = "mSetSysParam";
    (void)isForced;
    if (!mReady(fn))
        return uFalse;
    // The getters refuse an empty name, so a record stored without one could not be found by name
    // again.
    if (param.mName[0] == 0) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]INPUT STRING IS INVAILD (null or len is 0)", fn);
        return uFalse;
    }
    return setAppend(this, fn, kSysParamLabel, mSPList, &param);
}

// ------------------------------------------------------------ block statuses

static const xc8* kBlkStsLabel = "BLOCK STS";

static void dumpBlkSts(const xc8* fn, const BlkSts* r) {
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][IPC ID: 0x%08x GET][PID: %d][COMP: %d][ST: %d]", fn,
              r->mIpcID.ipcid_i, (int)r->mPid, (int)r->mComp, (int)r->mBlkSts);
}

// Keeps one record for each IPC id by looking for an equal id first: a match is written at its own
// slot through mISet, and a new id is left to the list to place. Without the search, repeated
// reports from one block would fill the list.
Boolean CfgSHMMng::mSetBlkSts(BlkSts blkSts, Boolean isForced) {
    static const xc8* fn = "mSetBlkSts";
    if (!mReady(fn))
        return uFalse;
    const xui32 bound = mBSList->mMaxEleId;
    // A head that claims more slots than the layout provides is refused here instead of being
    // limited as in the getters, so nothing is stored on the strength of a damaged count.
    if (bound > SCFG_MAX_BLKSTS) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]OVERFLOW MAX BLOCK INSTANCE NUMBER", fn);
        return uFalse;
    }
    // SCFG_MAX_BLKSTS stands for not found; it cannot be a real slot, because bound is at most
    // that number and k stays below it.
    xui32 found = SCFG_MAX_BLKSTS;
    for (xui32 k = 0; k < bound && k < mBSList->mMaxEleNum; ++k) {
        BlkSts* rec = nullptr;
        if (mBSList->mFind(k, &rec) && rec->mIpcID.ipcid_i == blkSts.mIpcID.ipcid_i) {
            found = k;
            break;
        }
    }
    // With the id found at slot 3, the record goes to slot 3 and isForced is passed along. If
    // nothing matched, mSet chooses the place and isForced has no influence.
    BlkSts* stored = found < SCFG_MAX_BLKSTS ? mBSList->mISet(&blkSts, found, nullptr, isForced)
                                             : mBSList->mSet(&blkSts);
    if (stored == nullptr) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s][FAIL][ID 0x%08x SET]", fn, blkSts.mIpcID.ipcid_i);
        return uFalse;
    }
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][ID 0x%08x SET]", fn, blkSts.mIpcID.ipcid_i);
    return uTrue;
}

Boolean CfgSHMMng::mGetBlkSts(IpcID ipcID, BlkSts* blkSts) {
    static const xc8* fn = "mGetBlkSts";
    if (!mReady(fn))
        return uFalse;
    if (blkSts == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&blkSts));
        return uFalse;
    }
    const xui32 end = scanEnd(mBSList);
    for (xui32 k = 0; k < end; ++k) {
        BlkSts* rec = nullptr;
        // The comparison covers the whole id as one integer, so every part of the address has to
        // agree.
        if (!mBSList->mFind(k, &rec) || rec->mIpcID.ipcid_i != ipcID.ipcid_i)
            continue;
        copyOut(blkSts, rec);
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s][OK][GET][%s][%d:0x%08x]", fn, kBlkStsLabel,
                  (int)ipcID.ipcid_i, ipcID.ipcid_i);
        dumpBlkSts(fn, blkSts);
        return uTrue;
    }
    CFGSHMLOG(LOG_WARN, "[WARN][%s][FAIL][%s][%d is not exsit!!]", fn, kBlkStsLabel,
              (int)ipcID.ipcid_i);
    return uFalse;
}

// Process numbers repeat between hosts, and the list can hold blocks of several of them, so the
// host id must match as well. The search covers just the machine on which the caller runs.
Boolean CfgSHMMng::mGetBlkSts(pid_t pid, BlkSts* blkSts) {
    static const xc8* fn = "mGetBlkSts";
    if (!mReady(fn))
        return uFalse;
    if (blkSts == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&blkSts));
        return uFalse;
    }
    // A pid of 0 would match any local record whose mPid is 0, so it is refused before the search.
    if (pid == 0) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]pid is 0 !!!!", fn);
        return uFalse;
    }
    xHostID my = 0;
    // Without the own host id a pid cannot be tied to a machine, so a host that is not registered
    // ends the call here.
    if (!mGetMyHostID(&my)) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]fail to get my hostid", fn);
        return uFalse;
    }
    const xui32 end = scanEnd(mBSList);
    for (xui32 k = 0; k < end; ++k) {
        BlkSts* rec = nullptr;
        if (!mBSList->mFind(k, &rec) || rec->mIpcID.ipcid_s.mHostID != my || rec->mPid != pid)
            continue;
        copyOut(blkSts, rec);
        dumpBlkSts(fn, blkSts);
        return uTrue;
    }
    CFGSHMLOG(LOG_CRIT, "[ERR][%s][FAIL][IPC PID: %d IS NOT EXIST]", fn, (int)pid);
    return uFalse;
}

// Shares its name with the pid form, and the argument's type selects between them: an unsigned
// index comes here, while a signed number is taken as a process number. A loop over slots
// therefore needs an xui32 counter.
Boolean CfgSHMMng::mGetBlkSts(xui32 idx, BlkSts* blkSts) {
    static const xc8* fn = "mGetBlkSts";
    if (!mReady(fn))
        return uFalse;
    if (blkSts == nullptr) {
        CFGSHMLOG(LOG_CRIT, kPtrNullFmt, fn, static_cast<void*>(&blkSts));
        return uFalse;
    }
    // Separates an index behind the used part of the list from a free slot inside it, which is
    // reported by the failed mFind below.
    if (idx >= mBSList->mMaxEleId) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s]array idx(%d) is invailed (max:%d)", fn, (int)idx,
                  (int)mBSList->mMaxEleId);
        return uFalse;
    }
    BlkSts* rec = nullptr;
    if (!mBSList->mFind(idx, &rec)) {
        CFGSHMLOG(LOG_CRIT, "[ERR][%s][IDX: %d][ DON'T FIND]", fn, (int)idx);
        return uFalse;
    }
    copyOut(blkSts, rec);
    dumpBlkSts(fn, blkSts);
    return uTrue;
}

// ------------------------------------------------------------ setters

Boolean CfgSHMMng::mSetVClusInfo(VClusInfo vClusInfo, Boolean isForced) {
    // The record arrives by value, so the address handed to the list is that of a private copy,
    // and the caller's record is not touched.
    return setById(this, "mSetVClusInfo", "VCLUSTER INFO", mVCList, &vClusInfo, vClusInfo.mID, 0,
                   isForced);
}

Boolean CfgSHMMng::mSetVServInfo(VServInfo vsInfo, Boolean isForced) {
    return setById(this, "mSetVServInfo", "VSERVER INFO", mVSList, &vsInfo, vsInfo.mID, 0,
                   isForced);
}

Boolean CfgSHMMng::mSetHostInfo(HostInfo hostInfo, Boolean isForced) {
    static const xc8* fn = "mSetHostInfo";
    // Dumps only what can still be stored; a closed manager or an id out of range is refused and
    // logged by setById below.
    if (sIsShmOpen && hostInfo.mID < SCFG_MAX_HOST) {
        xc8 name[SCFG_NAME_LEN];
        // The caller's name field might have no terminator, so it is copied with bounds before %s
        // prints it.
        scfgCopyText(name, sizeof(name), hostInfo.mName, sizeof(hostInfo.mName));
        CFGSHMLOG(LOG_DEB2, "[DUMP][%s]ID: %d, %s", fn, hostInfo.mID, name);
    }
    return setById(this, fn, "HOST INFO", mHIList, &hostInfo, hostInfo.mID, SCFG_MAX_HOST,
                   isForced);
}

Boolean CfgSHMMng::mSetSubsysInfo(SubsysInfo subInfo, Boolean isForced) {
    return setById(this, "mSetSubsysInfo", "SUBSYS INFO", mSIList, &subInfo, subInfo.mID, 0,
                   isForced);
}

Boolean CfgSHMMng::mSetBlkInfo(BlkInfo blkInfo, Boolean isForced) {
    // Bound 0 leaves the range check to mISet, so a block id that is too large shows up as a
    // refused store with the list's own reason.
    return setById(this, "mSetBlkInfo", "BLK INFO", mBIList, &blkInfo, blkInfo.mID, 0, isForced);
}

Boolean CfgSHMMng::mSetLinkSet(LinkSet linkSet, Boolean isForced) {
    // The slot equals mID, which mGetLinkSet relies on when it reads by id.
    return setById(this, "mSetLinkSet", "LinkSet", mLSList, &linkSet, linkSet.mID, SCFG_MAX_LINKSET,
                   isForced);
}

Boolean CfgSHMMng::mSetVClusIP(VClusIP vcip, Boolean isForced) {
    return setById(this, "mSetVClusIP", "VCLUSTER IP", mVCIPList, &vcip, vcip.mID,
                   SCFG_MAX_VCLUSTIP, isForced);
}

Boolean CfgSHMMng::mSetShmKeyInfo(ShmKeyInfo keyInfo, Boolean isForced) {
    static const xc8* fn = "mSetShmKeyInfo";
    (void)isForced;
    // Needed here because setAppend follows the list pointer without a test of its own.
    if (!mReady(fn))
        return uFalse;
    // The name is ended in the parameter's own copy, for the log line that prints it and for the
    // record that is stored afterwards.
    term(keyInfo.mName);
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]SHM KEY: %s, %x", fn, keyInfo.mName, keyInfo.mKey);
    return setAppend(this, fn, "SHM KEY INFO", mShmKeyList, &keyInfo);
}

Boolean CfgSHMMng::mSetSemKeyInfo(SemKeyInfo keyInfo, Boolean isForced) {
    static const xc8* fn = "mSetSemKeyInfo";
    (void)isForced;
    if (!mReady(fn))
        return uFalse;
    // Done before the log line, since %s would otherwise run on past a name that fills its field.
    term(keyInfo.mName);
    CFGSHMLOG(LOG_DEB2, "[DUMP][%s]SHM KEY: %s, %x", fn, keyInfo.mName, keyInfo.mKey);
    return setAppend(this, fn, "SEM KEY INFO", mSemKeyList, &keyInfo);
}

Boolean CfgSHMMng::mSetBFP(BFProc bfp, Boolean isForced) {
    static const xc8* fn = "mSetBFP";
    (void)isForced;
    if (!mReady(fn))
        return uFalse;
    // The list chooses the slot, which is why mGetBFP searches by mID; were two records to carry
    // the same mID, it would return the one in the lower slot.
    return setAppend(this, fn, "Block Fault Proc.", mBFPList, &bfp);
}

// Updates or adds by mID: a known instance keeps its slot and is rewritten there, a new one is
// placed by the list. mGetBII therefore finds the latest data under the same number.
Boolean CfgSHMMng::mSetBII(BIInfo bii, Boolean isForced) {
    static const xc8* fn = "mSetBII";
    if (!mReady(fn))
        return uFalse;
    const xui32 end = scanEnd(mBIIList);
    // end stands for not found, as matching slots are below it. For an empty list both are 0, the
    // test found < end fails, and the record is added through mSet.
    xui32 found = end;
    for (xui32 k = 0; k < end; ++k) {
        BIInfo* rec = nullptr;
        if (mBIIList->mFind(k, &rec) && rec->mID == bii.mID) {
            found = k;
            break;
        }
    }
    // isForced matters only for the rewrite of an existing slot; mSet does not receive it.
    BIInfo* stored =
        found < end ? mBIIList->mISet(&bii, found, nullptr, isForced) : mBIIList->mSet(&bii);
    if (stored == nullptr) {
        CFGSHMLOG(LOG_WARN, "[WARN][%s][FAIL][SET][BII]", fn);
        return uFalse;
    }
    return uTrue;
}
