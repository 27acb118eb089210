// The host's IPC segment and each process's view of it.
//
// One System V segment per host (key "IPC_SHMKEY", 61441 by default),
// 8,203,872 bytes, shared with the host's IPC manager and its relays: the
// host records (253 slots, slot = host id), the relay-channel records of this
// host (15 slots, slot = channel), the block instances of this host (a hash
// keyed by block and instance) and those of other hosts (a hash keyed by the
// physical address). The four regions follow each other in that order. Only
// the IPC manager formats the segment; every other entity opens it (creating
// it empty when absent) and only reads it.
//
// The records are a format shared with the manager and the relays, which are
// built on their own: host byte order, 4-byte enumerations and Boolean, texts
// NUL-terminated in their arrays, and every size and offset pinned below.
// Values read from the segment are checked before use: array heads and slot
// offsets against the region's layout, hash heads by the hash family, relay
// counts against their list.
#ifndef VORM_IPCSHM_H
#define VORM_IPCSHM_H

#include "GenShmArray.h"
#include "GenShmHash.h"
#include "IpcType.h"

#include <cstddef>
#include <type_traits>

#define IPC_SHM_KEY_NAME "IPC_SHMKEY"
#define IPC_SHM_DEFAULT_KEY 61441

#define IPC_SHM_MAX_HOST 253
#define IPC_SHM_MAX_RDM 15
#define IPC_SHM_MAX_LBLK 256
#define IPC_SHM_MAX_GBLK 64768

// Traffic counters of one connection, with their running sums.
struct IpcConnStat {
    xui32 mTxByte;
    xui32 mTxPkt;
    xui32 mTxQCurByte;
    xui32 mTxQMaxByte;
    xui32 mTxQCurPkt;
    xui32 mTxQMaxPkt;
    xui32 mRxByte;
    xui32 mRxPkt;
    xui32 mSendFailNum;
    xui32 mSumTxByte;
    xui32 mSumTxPkt;
    xui32 mSumTxQMaxByte;
    xui32 mSumTxQMaxPkt;
    xui32 mSumRxByte;
    xui32 mSumRxPkt;
    xui32 mSumSendFailNum;
};

// One host; slot index = mHostID.
struct IpcHostInfo {
    xui8 mHostID;
    xui8 mMaxRdmNum; // entries of mRdmPort in use, at most 15
    xc8 mHostName[17];
    xc8 mHostIPAddr[65];
    EnumIpcHostState mState;
    xui16 mSmPort;
    xui16 mRdmPort[IPC_SHM_MAX_RDM];
    xui32 mTxByte;
    xui32 mTxPkt;
    xui32 mRxByte;
    xui32 mRxPkt;
    xui32 mSumTxByte;
    xui32 mSumTxPkt;
    xui32 mSumRxByte;
    xui32 mSumRxPkt;
};

// One relay channel of this host; slot index = mChID. The lists are by
// peer host id.
struct IpcRdmInfo {
    xui8 mHostID;
    xui8 mChID;
    xui16 mReserved;
    EnumIpcBlkState mState;
    EnumIpcConnState mPeerHostRdmConnState[IPC_SHM_MAX_HOST];
    EnumIpcBlkState mPeerHostRdmBlkState[IPC_SHM_MAX_HOST];
    IpcConnStat mStat[IPC_SHM_MAX_HOST];
};

// A block instance on another host.
struct IpcGBlkInfo {
    IpcPhysicalID mPhID;
    xui16 mPort;
    xui16 mReserved;
    EnumIpcBlkState mState;
    EnumIpcConnState mRdmChState[IPC_SHM_MAX_RDM];
};

// A block instance on this host: the same 72 bytes and its counters.
struct IpcLBlkInfo {
    IpcPhysicalID mPhID;
    xui16 mPort;
    xui16 mReserved;
    EnumIpcBlkState mState;
    EnumIpcConnState mRdmChState[IPC_SHM_MAX_RDM];
    IpcConnStat mStat;
};

// Key of the local-block hash: bytes 1 and 0 of the record's mPhID.
struct IpcLBlkInfoKey {
    xui8 mBlkID;
    xui8 mInstID;
};

#define IPC_SHM_ASSERT(T, size)                                                                    \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&     \
                      sizeof(T) == (size) && alignof(T) == 4,                                      \
                  #T " is a segment format")
IPC_SHM_ASSERT(IpcConnStat, 64);
IPC_SHM_ASSERT(IpcHostInfo, 152);
IPC_SHM_ASSERT(IpcRdmInfo, 18224);
IPC_SHM_ASSERT(IpcGBlkInfo, 72);
IPC_SHM_ASSERT(IpcLBlkInfo, 136);
static_assert(sizeof(IpcLBlkInfoKey) == 2 && offsetof(IpcLBlkInfoKey, mInstID) == 1,
              "local-block key is a segment format");
static_assert(offsetof(IpcConnStat, mRxByte) == 24 && offsetof(IpcConnStat, mSendFailNum) == 32 &&
                  offsetof(IpcConnStat, mSumTxByte) == 36 &&
                  offsetof(IpcConnStat, mSumSendFailNum) == 60,
              "IpcConnStat is a segment format");
static_assert(offsetof(IpcHostInfo, mMaxRdmNum) == 1 && offsetof(IpcHostInfo, mHostName) == 2 &&
                  offsetof(IpcHostInfo, mHostIPAddr) == 19 && offsetof(IpcHostInfo, mState) == 84 &&
                  offsetof(IpcHostInfo, mSmPort) == 88 && offsetof(IpcHostInfo, mRdmPort) == 90 &&
                  offsetof(IpcHostInfo, mTxByte) == 120 && offsetof(IpcHostInfo, mTxPkt) == 124 &&
                  offsetof(IpcHostInfo, mRxByte) == 128 && offsetof(IpcHostInfo, mRxPkt) == 132 &&
                  offsetof(IpcHostInfo, mSumTxByte) == 136 &&
                  offsetof(IpcHostInfo, mSumRxPkt) == 148,
              "IpcHostInfo is a segment format");
static_assert(offsetof(IpcRdmInfo, mChID) == 1 && offsetof(IpcRdmInfo, mState) == 4 &&
                  offsetof(IpcRdmInfo, mPeerHostRdmConnState) == 8 &&
                  offsetof(IpcRdmInfo, mPeerHostRdmBlkState) == 1020 &&
                  offsetof(IpcRdmInfo, mStat) == 2032,
              "IpcRdmInfo is a segment format");
static_assert(offsetof(IpcGBlkInfo, mPort) == 4 && offsetof(IpcGBlkInfo, mState) == 8 &&
                  offsetof(IpcGBlkInfo, mRdmChState) == 12,
              "IpcGBlkInfo is a segment format");
static_assert(offsetof(IpcLBlkInfo, mPort) == 4 && offsetof(IpcLBlkInfo, mState) == 8 &&
                  offsetof(IpcLBlkInfo, mRdmChState) == 12 && offsetof(IpcLBlkInfo, mStat) == 72,
              "IpcLBlkInfo is a segment format");

GEN_SHM_ARRAY_DECLARE(IpcHostInfoShmArray, IpcHostInfo);
GEN_SHM_ARRAY_DECLARE(IpcRdmInfoShmArray, IpcRdmInfo);
GEN_SHM_HASH_DECLARE(IpcLBlkInfoShmHash, IpcLBlkInfo);
GEN_SHM_HASH_DECLARE(IpcGBlkInfoShmHash, IpcGBlkInfo);

static_assert(sizeof(IpcHostInfoShmArrayEle) == 160 &&
                  offsetof(IpcHostInfoShmArrayEle, mObj) == 4 &&
                  offsetof(IpcHostInfoShmArrayEle, mUserIdx) == 156,
              "host slot is a segment format");
static_assert(sizeof(IpcRdmInfoShmArrayEle) == 18232 &&
                  offsetof(IpcRdmInfoShmArrayEle, mObj) == 4 &&
                  offsetof(IpcRdmInfoShmArrayEle, mUserIdx) == 18228,
              "relay slot is a segment format");
static_assert(sizeof(IpcLBlkInfoShmHashEntry) == 168 && sizeof(IpcGBlkInfoShmHashEntry) == 104,
              "hash entries are a segment format");

// Key of the global-block hash: the physical address with relay field 15.
inline xui32 ipcShmGBlkKey(IpcPhysicalID phid) {
    phid.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    return phid.value;
}

class IpcEntity;

// The per-process view of the segment (not shared).
class IpcShm {
  public:
    // The view of an entity of kind `choice` on host `myHostID`: the IPC
    // manager creates and formats the segment, every other kind opens it.
    IpcShm(IpcEntity* entity, EnumIpcEntityChoice choice, xHostID myHostID);
    // The view of an entity: its kind and its own host.
    explicit IpcShm(IpcEntity* entity);
    // A view without an entity: opens the segment, never formats it.
    IpcShm();
    // Detaches; never removes the segment.
    ~IpcShm();
    IpcShm(const IpcShm&) = delete;
    IpcShm& operator=(const IpcShm&) = delete;

    Boolean mReadShmKeys();
    Boolean mGetShmMaxENums();
    Boolean mGetShmSizes();
    Boolean mCreateShms();
    Boolean mOpenShms();
    Boolean mInitShms();
    Boolean mInitHostInfoArray();
    Boolean mInitRdmInfoArray();
    Boolean mInitLBlkInfoHash();
    Boolean mInitGBlkInfoHash();
    Boolean mDeleteShms();

    // Checked reads of the two arrays: the slot is found through the array
    // only when the array's head and the slot's offset match the region's
    // layout (a region nobody formatted has no slots).
    Boolean mFindHostInfo(xui32 hostID, IpcHostInfo** info);
    Boolean mFindRdmInfo(xui32 chID, IpcRdmInfo** info);
    // Look-ups in the two hashes by block and instance, or by address.
    Boolean mLookupLBlkInfo(xui8 blkID, xui8 instID, IpcLBlkInfo** info);
    Boolean mLookupGBlkInfo(IpcPhysicalID phid, IpcGBlkInfo** info);

    IpcEntity* mEntity;
    xc8* mShm;
    IpcHostInfoShmArray* mShmHostInfoArray;
    IpcRdmInfoShmArray* mShmRdmInfoArray;
    IpcLBlkInfoShmHash* mShmLBlkInfoHash;
    IpcGBlkInfoShmHash* mShmGBlkInfoHash;
    xui32 mKey;
    xi32 mShmID;
    xui32 mMaxENumOfHostInfoArray;
    xui32 mMaxENumOfRdmInfoArray;
    xui32 mMaxENumOfLBlkInfoHash;
    xui32 mMaxENumOfGBlkInfoHash;
    xsize_t mTotalShmSize;
    xsize_t mSizeShmHostInfo;
    xsize_t mSizeShmRdmInfo;
    xsize_t mSizeShmLBlkInfo;
    xsize_t mSizeShmGBlkInfo;
    Boolean mAllOpenOK;
    xui32 mRetryTimerID;
    Boolean mIsValid;
    // Of the owning entity: its kind (IpcEntityChoice_LAST_VAL for a view
    // without one) and its own host.
    EnumIpcEntityChoice mChoice;
    xHostID mMyHostID;

  private:
    void mBuild();
    bool mFormats() const { return mChoice == IpcEntityChoice_IPCSM; }
};

// Texts of the records, each in a static buffer of its own that the next
// call overwrites (bounded: a text that would not fit is cut).
xc8* ipcUtilPrintShmHostInfo(IpcHostInfo* info);
xc8* ipcUtilPrintShmRdmInfo(IpcRdmInfo* info);
xc8* ipcUtilPrintShmLBlkInfo(IpcLBlkInfo* info);
xc8* ipcUtilPrintShmGBlkInfo(IpcGBlkInfo* info);

// Log the host array, the relay array and a check of the local-block hash.
void ipcUtilPrintShmHostInfoArray(IpcShm* shm);
void ipcUtilPrintShmRdmInfoArray(IpcShm* shm);
void ipcUtilPrintShmLBlkInfoHash(IpcShm* shm);
// The same for an entity's view (nothing without one).
void ipcUtilPrintShmHostInfoArray(IpcEntity* entity);
void ipcUtilPrintShmRdmInfoArray(IpcEntity* entity);
void ipcUtilPrintShmLBlkInfoHash(IpcEntity* entity);

#endif
