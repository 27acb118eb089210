// The IPC segment: key, sizes, creation, opening, the manager's formatting,
// checked reads and the printers.
#include "IpcShm.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include "ScfgQuery.h"
#include "UShm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const xc8* const kSep = "------------------------------------------------------";

// Appends to a fixed buffer; once full, further text is cut.
struct BoundedText {
    // Between calls len is below size and buf[len] is the terminator. The constructor writes
    // buf[0], so the size must be at least 1.
    xc8* buf;
    size_t size;
    size_t len;
    BoundedText(xc8* b, size_t s) : buf(b), size(s), len(0) { buf[0] = 0; }
    // The format attribute counts the hidden this pointer as argument 1, which makes fmt number 2
    // and the first variable argument number 3.
    void add(const xc8* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        // vsnprintf returns the length the whole text would have needed, not what it wrote. With
        // size 128 and len 120, a text of 20 does not fit in the 8 bytes left, so len becomes 127
        // and later calls return at once.
        len = (size_t)n < size - len ? len + (size_t)n : size - 1;
    }
};

// A slot of an array region is used only when the head describes this
// region's layout and the slot's offset is the one the layout gives it.
template <class A> bool arraySlotOK(A* arr, xui32 k, xui32 cap, xsize_t regionSize) {
    // Checks the numbers stored in the segment before mFind uses them to form an address. True
    // does not mean that the slot is in use, only that mFind may be asked.
    if (arr == nullptr)
        return false;
    if (arr->mMaxEleNum == 0)
        return true; // not formatted: mFind refuses every index by itself
    // The order matters: the count is compared with cap before it enters the size calculation, and
    // the table offset must be right before the table is read further down.
    if (arr->mMaxEleNum > cap || arr->mArrayOffset != (xptrdiff_t)A::kHeadSize ||
        A::mGetRequiredSize(arr->mMaxEleNum) > regionSize) {
        genErrSet("array head not valid: max(%u) arrayOffset(%ld)", arr->mMaxEleNum,
                  (long)arr->mArrayOffset);
        return false;
    }
    // This test also keeps the read of tbl[k] below within the offset table.
    if (k >= arr->mMaxEleNum)
        return true; // mFind reports it
    // Slot sizes are rounded up to a multiple of 8, so an element of 20 bytes takes 24.
    const xsize_t slot = (sizeof(typename A::Ele) + 7) & ~(xsize_t)7;
    // The region is head, then one 8-byte offset per element, then the slots. With 8 elements and
    // slots of 24 bytes, slot 2 lies 64 + 48 = 112 bytes after the head.
    const xptrdiff_t want =
        (xptrdiff_t)(A::kHeadSize + ((8 * (xsize_t)arr->mMaxEleNum + 7) & ~7ul) +
                     (xsize_t)k * slot);
    const xptrdiff_t* tbl =
        reinterpret_cast<const xptrdiff_t*>(reinterpret_cast<xc8*>(arr) + arr->mArrayOffset);
    if (tbl[k] != want) {
        genErrSet("slot offset not valid: idx(%u) offset(%ld)", k, (long)tbl[k]);
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- construction

IpcShm::IpcShm(IpcEntity* entity, EnumIpcEntityChoice choice, xHostID myHostID)
    : mEntity(entity), mChoice(choice), mMyHostID(myHostID) {
    // A constructor cannot return a failure, so callers have to look at mIsValid before they use
    // the object.
    mBuild();
}

IpcShm::IpcShm() : mEntity(nullptr), mChoice(IpcEntityChoice_LAST_VAL), mMyHostID(0) {
    mBuild();
}

// Runs the whole start in a fixed order: key and capacities, then sizes, then create, open and
// format. Creating and opening need the key and the total size, and the regions can be placed only
// once the segment is attached.
void IpcShm::mBuild() {
    // The fields get defined values first, so that an early return leaves an object the destructor
    // and the checked reads can handle.
    mShm = nullptr;
    mShmHostInfoArray = nullptr;
    mShmRdmInfoArray = nullptr;
    mShmLBlkInfoHash = nullptr;
    mShmGBlkInfoHash = nullptr;
    mKey = 0;
    mShmID = USHM_FAIL;
    mMaxENumOfHostInfoArray = mMaxENumOfRdmInfoArray = 0;
    mMaxENumOfLBlkInfoHash = mMaxENumOfGBlkInfoHash = 0;
    mTotalShmSize = mSizeShmHostInfo = mSizeShmRdmInfo = 0;
    mSizeShmLBlkInfo = mSizeShmGBlkInfo = 0;
    mAllOpenOK = uFalse;
    mRetryTimerID = 0;
    mIsValid = uFalse;

    mReadShmKeys();
    mGetShmMaxENums();
    mGetShmSizes();
    // Only an object that formats the segment also creates it. The result is not looked at,
    // because the open that follows shows whether a segment is there.
    if (mFormats())
        mCreateShms();
    if (!mOpenShms()) {
        IPCLOG(LOG_MIN, "<IpcShm::IpcShm> mOpenShms() Fail");
        return;
    }
    if (!mInitShms()) {
        IPCLOG(LOG_MIN, "<IpcShm::IpcShm> mInitShms() Fail");
        return;
    }
    // Set as the last step, so the flag stands for a segment that is attached and, where this
    // object formats it, formatted as well.
    mIsValid = uTrue;
}

// Gives up this object's attachment only. Removing the segment itself is left to mDeleteShms,
// which is not called from here.
IpcShm::~IpcShm() {
    if (mAllOpenOK && mShm != nullptr)
        uShmClose(mShm);
    mShm = nullptr;
    mAllOpenOK = uFalse;
}

// A key of 0 means that none could be read, and the default takes its place, so the function never
// fails. Processes share the segment only if they arrive at the same key.
Boolean IpcShm::mReadShmKeys() {
    mKey = ipcUtilReadShmKey(IPC_SHM_KEY_NAME);
    if (mKey == 0) {
        IPCLOG(LOG_MIN, "<IpcShm::mReadShmKeys> ipcUtilReadShmKey(%s) Fail", IPC_SHM_KEY_NAME);
        IPCLOG(LOG_MIN, "<IpcShm::mReadShmKeys> Using Default SHMKEY(%u)",
               (xui32)IPC_SHM_DEFAULT_KEY);
        mKey = IPC_SHM_DEFAULT_KEY;
    }
    return uTrue;
}

// These capacities are part of the segment's layout: each process computes region sizes and
// offsets from them. If one program is built with other values, it looks for the later regions in
// the wrong place.
Boolean IpcShm::mGetShmMaxENums() {
    mMaxENumOfHostInfoArray = IPC_SHM_MAX_HOST;
    mMaxENumOfRdmInfoArray = IPC_SHM_MAX_RDM;
    mMaxENumOfLBlkInfoHash = IPC_SHM_MAX_LBLK;
    mMaxENumOfGBlkInfoHash = IPC_SHM_MAX_GBLK;
    return uTrue;
}

// Needs the capacities from mGetShmMaxENums. A hash gets a quarter of its capacity, plus one, as
// buckets of 4 entries: for a capacity of 100 that is 26 buckets with room for 104.
Boolean IpcShm::mGetShmSizes() {
    mSizeShmHostInfo = IpcHostInfoShmArray::mGetRequiredSize(mMaxENumOfHostInfoArray);
    mSizeShmRdmInfo = IpcRdmInfoShmArray::mGetRequiredSize(mMaxENumOfRdmInfoArray);
    mSizeShmLBlkInfo = IpcLBlkInfoShmHash::mRequiredSize(sizeof(IpcLBlkInfoKey),
                                                         mMaxENumOfLBlkInfoHash / 4 + 1, 4);
    mSizeShmGBlkInfo =
        IpcGBlkInfoShmHash::mRequiredSize(sizeof(xui32), mMaxENumOfGBlkInfoHash / 4 + 1, 4);
    // The sum holds for regions placed back to back with no gap, which is how mInitShms lays them
    // out.
    mTotalShmSize = mSizeShmHostInfo + mSizeShmRdmInfo + mSizeShmLBlkInfo + mSizeShmGBlkInfo;
    return uTrue;
}

Boolean IpcShm::mCreateShms() {
    const xi32 id = uShmCreate((key_t)mKey, mTotalShmSize);
    // A negative id is taken to mean that the segment exists already, for example after a restart,
    // and counts as success. If the cause was another one, mOpenShms reports it.
    if (id < 0) {
        IPCLOG(LOG_INFO, "<IpcShm::mCreateShms> mKey has already created, key(0x%x)", mKey);
        return uTrue;
    }
    mShmID = id;
    IPCAPPLOG(LOG_CRIT, "<IpcShm::mCreateShms> uShmCreate(mKeyInfo,0x%x,%d)=%d OK", mKey,
              (int)mTotalShmSize, id);
    return uTrue;
}

Boolean IpcShm::mOpenShms() {
    // A second call changes nothing, so the segment is not attached twice.
    if (mAllOpenOK)
        return uTrue;
    void* ptr = nullptr;
    const xi32 id = uShmOpen((key_t)mKey, mTotalShmSize, &ptr);
    if (id < 0 || ptr == nullptr) {
        IPCAPPLOG(LOG_MAJ, "<ipcShmOpenShms> uShmOpen(mKey0x%08x,%d) Fail", mKey,
                  (int)mTotalShmSize);
        return uFalse;
    }
    // Replaces the id from mCreateShms, if there was one. An object that only opens the segment
    // gets its id here, and mDeleteShms depends on it.
    mShmID = id;
    mShm = static_cast<xc8*>(ptr);
    mAllOpenOK = uTrue;
    IPCAPPLOG(LOG_CRIT, "<ipcShmOpenShms> uShmOpen(mKey 0x%08x,%d)=%d OK (0x%p)", mKey,
              (int)mTotalShmSize, id, ptr);
    return uTrue;
}

Boolean IpcShm::mInitShms() {
    if (mShm == nullptr)
        return uFalse;
    // The four regions follow each other as host, relay, local block and global block. With sizes
    // 1000, 2000 and 3000 for the first three, they start at 0, 1000, 3000 and 6000. The order has
    // to be the same in each program that attaches.
    mShmHostInfoArray = reinterpret_cast<IpcHostInfoShmArray*>(mShm);
    mShmRdmInfoArray = reinterpret_cast<IpcRdmInfoShmArray*>(mShm + mSizeShmHostInfo);
    mShmLBlkInfoHash =
        reinterpret_cast<IpcLBlkInfoShmHash*>(mShm + mSizeShmHostInfo + mSizeShmRdmInfo);
    mShmGBlkInfoHash = reinterpret_cast<IpcGBlkInfoShmHash*>(mShm + mSizeShmHostInfo +
                                                             mSizeShmRdmInfo + mSizeShmLBlkInfo);
    // A hash head that claims more than its region is refused.
    IpcLBlkInfoShmHash::mSetRegionLimit(mSizeShmLBlkInfo);
    // The limits belong to the hash classes and not to one object. They are set before the early
    // return below because programs that only read need them too.
    IpcGBlkInfoShmHash::mSetRegionLimit(mSizeShmGBlkInfo);
    // An object that does not format stops here and takes the contents as they are. Going on would
    // wipe tables that other processes use.
    if (!mFormats())
        return uTrue;
    if (!mInitHostInfoArray()) {
        IPCLOG(LOG_MIN, "<IpcShm::mInit> mInitHostInfoArray() Fail");
        return uFalse;
    }
    if (!mInitRdmInfoArray()) {
        IPCLOG(LOG_MIN, "<IpcShm::mInit> mInitRdmInfoArray() Fail");
        return uFalse;
    }
    if (!mInitLBlkInfoHash()) {
        IPCLOG(LOG_MIN, "<IpcShm::mInit> mInitLBlkInfoHash() Fail");
        return uFalse;
    }
    if (!mInitGBlkInfoHash()) {
        IPCLOG(LOG_MIN, "<IpcShm::mInit> mInitGBlkInfoHash() Fail");
        return uFalse;
    }
    return uTrue;
}

// Wipes and formats the host table. Afterwards the entry at mMyHostID is in the INIT state and the
// others are in the NULL state.
Boolean IpcShm::mInitHostInfoArray() {
    IpcHostInfoShmArray* arr = mShmHostInfoArray;
    if (arr == nullptr)
        return uFalse;
    arr->mIsValid = uFalse;
    memset(static_cast<void*>(arr), 0, mSizeShmHostInfo);
    // The result of mClean is not looked at; an error text left behind is the sign of failure. The
    // text is therefore emptied first, or an old message would be taken for a new error.
    errorData.string[0] = 0;
    xsize_t used = 0;
    bool ok = arr->mInit(mSizeShmHostInfo, mMaxENumOfHostInfoArray, 0, &used);
    if (ok) {
        arr->mClean();
        ok = errorData.string[0] == 0;
    }
    if (!ok) {
        IPCLOG(LOG_MIN,
               "<IpcShm::mInitHostInfoArray> mShmHostInfoArray->mInit(%d,%d)  Fail. err(%s)",
               (int)mSizeShmHostInfo, (int)mMaxENumOfHostInfoArray, errorData.string);
        return uFalse;
    }
    // The slots stay free; only their states are set.
    for (xui32 k = 0; k < mMaxENumOfHostInfoArray; ++k)
        arr->mEle(k)->mObj.mState = k == mMyHostID ? IpcHostState_INIT : IpcHostState_NULL;
    IPCAPPLOG(LOG_CRIT, "<IpcShm::mInitHostInfoArray> mShmHostInfoArray->mInit(%d,%d) OK",
              (int)mSizeShmHostInfo, (int)mMaxENumOfHostInfoArray);
    return uTrue;
}

// Formats the relay table like the host table, but sets no states, so the entries keep the zeros
// of the memset.
Boolean IpcShm::mInitRdmInfoArray() {
    IpcRdmInfoShmArray* arr = mShmRdmInfoArray;
    if (arr == nullptr)
        return uFalse;
    arr->mIsValid = uFalse;
    memset(static_cast<void*>(arr), 0, mSizeShmRdmInfo);
    xsize_t used = 0;
    if (!arr->mInit(mSizeShmRdmInfo, mMaxENumOfRdmInfoArray, 0, &used)) {
        IPCLOG(LOG_MIN, "<IpcShm::mInitRdmInfoArray> mShmRdmInfoArray->mInit(%d,%d)  Fail. err(%s)",
               (int)mSizeShmRdmInfo, (int)mMaxENumOfRdmInfoArray, errorData.string);
        return uFalse;
    }
    IPCAPPLOG(LOG_CRIT, "<IpcShm::mInitRdmInfoArray> mShmRdmInfoArray->mInit(%d,%d) OK",
              (int)mSizeShmRdmInfo, (int)mMaxENumOfRdmInfoArray);
    return uTrue;
}

Boolean IpcShm::mInitLBlkInfoHash() {
    if (mShmLBlkInfoHash == nullptr)
        return uFalse;
    // The bucket count and the 4 entries per bucket must match mGetShmSizes, since the region was
    // sized with the same formula.
    const xui32 keyLen = sizeof(IpcLBlkInfoKey), buckets = mMaxENumOfLBlkInfoHash / 4 + 1;
    xsize_t used = 0;
    if (!mShmLBlkInfoHash->mInit(mSizeShmLBlkInfo, &used, keyLen, genKeyMethodChoiceLightKey,
                                 buckets, 4)) {
        IPCLOG(LOG_MIN,
               "<IpcShm::mInitLBlkInfoHash> mShmLBlkInfoHash->mInit(%d,%d,%d,%d) Fail. err(%s)",
               (int)mSizeShmLBlkInfo, (int)keyLen, (int)buckets, 4, errorData.string);
        return uFalse;
    }
    IPCAPPLOG(LOG_CRIT, "<IpcShm::mInitLBlkInfoHash> mShmLBlkInfoHash->mInit(%d,%d,%d,%d) 1/2 OK",
              (int)mSizeShmLBlkInfo, (int)keyLen, (int)buckets, 4);
    return uTrue;
}

Boolean IpcShm::mInitGBlkInfoHash() {
    if (mShmGBlkInfoHash == nullptr)
        return uFalse;
    // The key is a single xui32 here, the type that mLookupGBlkInfo passes in.
    const xui32 keyLen = sizeof(xui32), buckets = mMaxENumOfGBlkInfoHash / 4 + 1;
    xsize_t used = 0;
    if (!mShmGBlkInfoHash->mInit(mSizeShmGBlkInfo, &used, keyLen, genKeyMethodChoiceLightKey,
                                 buckets, 4)) {
        IPCLOG(LOG_MIN,
               "<IpcShm::mInitGBlkInfoHash> mShmGBlkInfoHash->mInit(%d,%d,%d,%d) Fail. err(%s)",
               (int)mSizeShmGBlkInfo, (int)keyLen, (int)buckets, 4, errorData.string);
        return uFalse;
    }
    IPCAPPLOG(LOG_CRIT, "<IpcShm::mInitGBlkInfoHash> mShmGBlkInfoHash->mInit(%d,%d,%d,%d)OK",
              (int)mSizeShmGBlkInfo, (int)keyLen, (int)buckets, 4);
    return uTrue;
}

// Removes the segment by the id from the create or open step. mShm and mAllOpenOK keep their
// values, so the destructor still closes this object's attachment.
Boolean IpcShm::mDeleteShms() {
    if (uShmDelete(mShmID) != 0) {
        IPCLOG(LOG_MIN, "<ipcsmUtilDelShms> uShmDelete(%s,0x%x) ssize(%d) Fail", "IPC_SHM", mKey,
               (int)mTotalShmSize);
        return uFalse;
    }
    IPCLOG(LOG_MIN, "<ipcsmUtilDelShms> uShmDelete(%s,0x%x) ssize(%d) OK", "IPC_SHM", mKey,
           (int)mTotalShmSize);
    return uTrue;
}

// ---------------------------------------------------------------- checked reads

Boolean IpcShm::mFindHostInfo(xui32 hostID, IpcHostInfo** info) {
    // Host ids index the table directly. The slot is checked before mFind because the offsets
    // mFind relies on lie in shared memory, where another process can change them.
    if (mShmHostInfoArray == nullptr) {
        genErrSet("segment not attached");
        return uFalse;
    }
    if (!arraySlotOK(mShmHostInfoArray, hostID, IPC_SHM_MAX_HOST, mSizeShmHostInfo))
        return uFalse;
    return mShmHostInfoArray->mFind(hostID, info);
}

// Channel numbers index the relay table in the same way, with the relay capacity and region size
// as limits.
Boolean IpcShm::mFindRdmInfo(xui32 chID, IpcRdmInfo** info) {
    if (mShmRdmInfoArray == nullptr) {
        genErrSet("segment not attached");
        return uFalse;
    }
    if (!arraySlotOK(mShmRdmInfoArray, chID, IPC_SHM_MAX_RDM, mSizeShmRdmInfo))
        return uFalse;
    return mShmRdmInfoArray->mFind(chID, info);
}

Boolean IpcShm::mLookupLBlkInfo(xui8 blkID, xui8 instID, IpcLBlkInfo** info) {
    if (mShmLBlkInfoHash == nullptr) {
        genErrSet("segment not attached");
        return uFalse;
    }
    // The key has to be made up of the same two fields as when the record was stored. There is no
    // slot check as for the arrays; the region limit set in mInitShms covers the hash.
    IpcLBlkInfoKey key;
    key.mBlkID = blkID;
    key.mInstID = instID;
    return mShmLBlkInfoHash->mLookup(&key, sizeof(key), info, nullptr, nullptr, uTrue);
}

Boolean IpcShm::mLookupGBlkInfo(IpcPhysicalID phid, IpcGBlkInfo** info) {
    if (mShmGBlkInfoHash == nullptr) {
        genErrSet("segment not attached");
        return uFalse;
    }
    // The address is reduced to one number, so the program that stores a record has to use the
    // same ipcShmGBlkKey for it to be found.
    const xui32 key = ipcShmGBlkKey(phid);
    return mShmGBlkInfoHash->mLookup(&key, sizeof(key), info, nullptr, nullptr, uTrue);
}

// ---------------------------------------------------------------- printers

xc8* ipcUtilPrintShmHostInfo(IpcHostInfo* info) {
    // The text lies in one static buffer per function and is overwritten by the next call. Use or
    // copy it before calling again, and do not call from several threads at once.
    static xc8 buf[128];
    if (info == nullptr) {
        snprintf(buf, sizeof(buf), "NULL");
        return buf;
    }
    BoundedText t(buf, sizeof(buf));
    // Texts of the segment need not hold their terminator: print bounded.
    t.add("host_id(%d) host_name(%.*s) state(%s) maxRdmNum(%d) rdm_port[", info->mHostID,
          (int)sizeof(info->mHostName), info->mHostName, ipcUtilHostState2Str(info->mState),
          info->mMaxRdmNum);
    // The count comes from the segment, so it is limited before it indexes mRdmPort.
    const xui32 n = info->mMaxRdmNum < IPC_SHM_MAX_RDM ? info->mMaxRdmNum : IPC_SHM_MAX_RDM;
    for (xui32 k = 0; k < n; ++k)
        t.add("%d,", info->mRdmPort[k]);
    t.add("]");
    return buf;
}

xc8* ipcUtilPrintShmRdmInfo(IpcRdmInfo* info) {
    static xc8 buf[1024];
    if (info == nullptr) {
        snprintf(buf, sizeof(buf), "NULL");
        return buf;
    }
    BoundedText t(buf, sizeof(buf));
    t.add("rdm[%d,%d] mb(%s) rem(c,b) ", info->mHostID, info->mChID,
          ipcUtilBlkState2Str(info->mState));
    for (xui32 h = 0; h < IPC_SHM_MAX_HOST; ++h) {
        // Peer hosts with both states at 0 are left out, which keeps the line short when few hosts
        // are linked.
        if (info->mPeerHostRdmConnState[h] == 0 && info->mPeerHostRdmBlkState[h] == 0)
            continue;
        xc8 cs[40];
        // The first state text is copied before the second is fetched, so the line comes out right
        // even if both functions were to share a buffer.
        snprintf(cs, sizeof(cs), "%s", ipcUtilConnState2Str(info->mPeerHostRdmConnState[h]));
        t.add("[%d](%s,%s) ", (int)h, cs, ipcUtilBlkState2Str(info->mPeerHostRdmBlkState[h]));
    }
    return buf;
}

namespace {

// "[host,blk,inst,name] port(..) st(..) rc: (ch,state) ..." of both kinds.
void blkText(BoundedText& t, const IpcGBlkInfo& g, const xc8* who) {
    xc8 name[32];
    name[0] = 0;
    if (scfgGetBlkName((xBlockID)g.mPhID.u.mBlkID, name, sizeof(name)) != scfgRtnSucc) {
        // The name is emptied again because the failed call may have written part of it. The
        // record is still printed, with blanks in place of the name.
        name[0] = 0;
        IPCLOG(LOG_MIN, "<%s> xCO_BlkID2Name(%d) Fail", who, (int)g.mPhID.u.mBlkID);
    }
    t.add("[%d,%d,%d,%-5s] port(%d) st(%s) rc: ", (int)g.mPhID.u.mHostID, (int)g.mPhID.u.mBlkID,
          (int)g.mPhID.u.mInstID, name, (int)g.mPort, ipcUtilBlkState2Str(g.mState));
    // Channels still in the INIT state are not listed, so an empty list after rc means that no
    // channel has left that state.
    for (xui32 ch = 0; ch < IPC_SHM_MAX_RDM; ++ch)
        if (g.mRdmChState[ch] != IpcConnState_INIT)
            t.add("(%d,%s) ", (int)ch, ipcUtilConnState2Str(g.mRdmChState[ch]));
}

} // namespace

xc8* ipcUtilPrintShmLBlkInfo(IpcLBlkInfo* info) {
    static xc8 buf[512];
    if (info == nullptr) {
        snprintf(buf, sizeof(buf), "NULL");
        return buf;
    }
    BoundedText t(buf, sizeof(buf));
    IpcGBlkInfo g;
    // The local record is printed through the global type, so the two must agree in their first
    // sizeof(IpcGBlkInfo) bytes. A field inserted into one of them there has to go into the other
    // as well.
    memcpy(static_cast<void*>(&g), info, sizeof(g)); // the shared first 72 bytes
    blkText(t, g, "ipcUtilPrintShmLBlkInfo");
    t.add("]");
    return buf;
}

xc8* ipcUtilPrintShmGBlkInfo(IpcGBlkInfo* info) {
    static xc8 buf[512];
    if (info == nullptr) {
        snprintf(buf, sizeof(buf), "NULL");
        return buf;
    }
    BoundedText t(buf, sizeof(buf));
    blkText(t, *info, "ipcUtilPrintShmGBlkInfo");
    return buf;
}

namespace {

void frameHead(const xc8* title) {
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
    IPCAPPLOG(LOG_CRIT, "%s", title);
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
}

} // namespace

void ipcUtilPrintShmHostInfoArray(IpcShm* shm) {
    if (shm == nullptr || shm->mShmHostInfoArray == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilPrintShmHostInfoArray> Invalid NULL Input");
        return;
    }
    IpcHostInfoShmArray* arr = shm->mShmHostInfoArray;
    frameHead("\t\tIPC Hosttem Information");
    IPCAPPLOG(LOG_CRIT, "size(%d) max(%d) hold(%d)", (int)shm->mSizeShmHostInfo,
              (int)arr->mMaxEleNum, (int)arr->mHoldNum);
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
    // The end index is read from the segment and limited to the table's capacity.
    const xui32 end = arr->mMaxEleId < IPC_SHM_MAX_HOST ? arr->mMaxEleId : IPC_SHM_MAX_HOST;
    for (xui32 k = 0; k < end; ++k) {
        IpcHostInfo* info = nullptr;
        // Indexes for which the checked read fails are skipped without a message, so the rows
        // printed can be fewer than the range suggests.
        if (shm->mFindHostInfo(k, &info))
            IPCAPPLOG(LOG_CRIT, "%s", ipcUtilPrintShmHostInfo(info));
    }
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
}

void ipcUtilPrintShmRdmInfoArray(IpcShm* shm) {
    if (shm == nullptr || shm->mShmRdmInfoArray == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilPrintShmRdmInfoArray> Invalid NULL Input");
        return;
    }
    IpcRdmInfoShmArray* arr = shm->mShmRdmInfoArray;
    frameHead("\t\tIPC RDM Information");
    IPCAPPLOG(LOG_CRIT, "size(%d) max(%d) hold(%d)", (int)shm->mSizeShmRdmInfo,
              (int)arr->mMaxEleNum, (int)arr->mHoldNum);
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
    const xui32 end = arr->mMaxEleId < IPC_SHM_MAX_RDM ? arr->mMaxEleId : IPC_SHM_MAX_RDM;
    // Goes through the checked read as well, so a relay slot with a wrong offset is left out and
    // not followed.
    for (xui32 k = 0; k < end; ++k) {
        IpcRdmInfo* info = nullptr;
        if (shm->mFindRdmInfo(k, &info))
            IPCAPPLOG(LOG_CRIT, "%s", ipcUtilPrintShmRdmInfo(info));
    }
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
}

void ipcUtilPrintShmLBlkInfoHash(IpcShm* shm) {
    if (shm == nullptr || shm->mShmLBlkInfoHash == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilPrintShmLBlkInfoHash> Invalid NULL Input");
        return;
    }
    IpcLBlkInfoShmHash* h = shm->mShmLBlkInfoHash;
    frameHead("\t\tIPC Local Block Information");
    IPCAPPLOG(LOG_CRIT, "size(%d) (b,e)/(%d,%d) hold(%d)", (int)shm->mSizeShmLBlkInfo,
              (int)h->mNumBuckets, (int)h->mMaxEntPerBucket, (int)h->mHoldNum);
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
    // Every chain, read only (the iteration cursor in the head is shared
    // with the manager and the relays): each stored key must be block and
    // instance of its record.
    h->mWalkChains([](const xc8* key, xui32 keySize, const IpcLBlkInfo* rec) {
        const IpcLBlkInfoKey* k = reinterpret_cast<const IpcLBlkInfoKey*>(key);
        // A record for block 5, instance 1 must be stored under the key 5, 1. Matching records
        // print nothing, so below the header line a clean table shows no rows and only mismatches
        // appear in the log.
        if (keySize == sizeof(IpcLBlkInfoKey) && k->mBlkID == rec->mPhID.u.mBlkID &&
            k->mInstID == rec->mPhID.u.mInstID)
            return true;
        IPCLOG(LOG_MIN, "Not equal key(0x%x,%d) and my(0x%x,%d)", k->mBlkID, k->mInstID,
               (xui32)rec->mPhID.u.mBlkID, (int)rec->mPhID.u.mInstID);
        return false;
    });
    IPCAPPLOG(LOG_CRIT, "%s", kSep);
}
