// The HA segment: the System V segment in which the node's HA daemon
// publishes the HA mode, the multicast interface index and three arrays of
// virtual clusters, virtual servers and virtual IPs (HaType.h), each record
// at the slot equal to its id. HaShm is one process's handle on it.
//
// Layout (bytes from the segment's start; NC, NS, NV the capacities that the
// configuration source's GetMaxCapa reports):
//    0  HaMode (4) and 4 reserved      8  multicast interface index (4), 4 reserved
//   16  clusters  (168 + 176*NC)       then servers (168 + 352*NS), then VIPs (168 + 200*NV)
// Every process derives the region offsets from its own capacities, so the
// creator and all readers must see the same configuration.
//
// Readers take no lock. Every look-up first checks the array it reads (head
// valid, capacity equal to this process's, highest used slot within the
// capacity, the offset word of each slot it reads inside the region) and
// finds nothing, with a log line, when the check fails: the segment may be
// attached before the daemon lays it out, and a daemon restart lays the
// arrays out again in place. Look-ups that return lists write into the
// caller's arrays (room for 256 records or ids) and use the handle's two
// scratch arrays, which the next such look-up overwrites.
//
// The creating form, the loader and the setters are the daemon's side; the
// platform stand-in of the daemon uses them.
#ifndef VORM_HASHM_H
#define VORM_HASHM_H

#include "HaCfg.h"
#include "HaType.h"

#include <sys/types.h>

#define HA_SHM_KEY_NAME "HA_SHMKEY"
#define HA_SHM_DEF_KEY 0x3001
// Cluster and server ids are 8-bit: no scan goes above this slot count.
#define HA_SHM_MAX_ID8 256

// The HA segment's key: the named key "HA_SHMKEY" of the configuration
// segment, else (logged) 0x3001. A null output does nothing.
void haUtilGetShmKey(key_t* shmKey);

// About 430 KB (the two scratch arrays): allocate it on the heap.
class HaShm {
  public:
    // Attaches (the non-creating form) or creates and lays out the segment
    // under the key. cfg names the configuration source; null means the
    // process's own, haUtilConfig().
    HaShm(Boolean create, int shmKey, HaConfigBase* cfg = nullptr);
    // The non-creating form under haUtilGetShmKey's key.
    HaShm();
    // Detaches; the creating form also removes the segment.
    ~HaShm();
    HaShm(const HaShm&) = delete;
    HaShm& operator=(const HaShm&) = delete;

    // The construction's steps.
    Boolean mInitShmInfo();
    Boolean mCreate(int shmKey);
    Boolean mOpen(int shmKey);
    Boolean mInitShm();
    // Daemon side: fills the arrays from the configuration source.
    Boolean mInitLoading();

    // By id: a copy into the output when one is given (and the output is
    // returned), else the record in the segment; null when not found.
    HaVClust* mGetVClust(xVClustID vcid, HaVClust* vc);
    HaVServer* mGetVServer(xVServerID vsid, HaVServer* vs);
    HaVIP* mGetVIP(xui32 id, HaVIP* vip);

    Boolean mGetVServerByIpcID(IpcID* ipcID, HaVServer* vs, xui32* vsNum);
    // One cluster per matching server, duplicates kept.
    Boolean mGetVClustByIpcID(IpcID* ipcID, HaVClust* vc, xui32* vcNum);
    Boolean mGetVServerByBlockID(xBlockID blockID, HaVServer* vs, xui32* vsNum);
    Boolean mGetVServerIDByBlockID(xBlockID blockID, xui8* vs, xui32* vsNum);
    // Distinct clusters; uFalse (count unwritten) when one is missing.
    Boolean mGetVClustByBlockID(xBlockID blockID, HaVClust* vc, xui32* vcNum);
    Boolean mGetVClustIDByBlockID(xBlockID blockID, xui8* vc, xui32* vcNum);
    Boolean mGetVServerByHostID(xHostID hostID, HaVServer* vs, xui32* vsNum);
    Boolean mGetVServerIDByHostID(xHostID hostID, xui8* vs, xui32* vsNum);
    Boolean mGetVClustByHostID(xHostID hostID, HaVClust* vc, xui32* vcNum);
    Boolean mGetVClustIDByHostID(xHostID hostID, xui8* vc, xui32* vcNum);
    Boolean mGetVClustIDByVServerID(xVServerID vsid, xVClustID* vcid);
    Boolean mGetMyVServerIDByVClust(xVClustID vcID, xVServerID* vsID);
    Boolean mGetVClustIDByVIP(const xc8* vip, xVClustID* vcID);
    Boolean mGetVServerIDByName(const xc8* name, xVServerID* vsID);
    Boolean mGetVClustIDByName(const xc8* name, xVClustID* vcID);
    Boolean mGetVClustIDByType(const xc8* type, xui8* vcID, xui32* vcNum);
    // name must hold 64 bytes.
    Boolean mGetVClustNameByID(xVClustID vcID, xc8* name);
    Boolean mGetHaStatus(xVServerID vsID, HaStatus* hsts);

    Boolean mSetHaStatus(xVServerID vsID, HaStatus hsts);
    Boolean mSetHaMode(HaMode mode);
    Boolean mGetHaMode(HaMode* pMode);
    Boolean mSetMcIfIdx(xui32 ifidx);
    Boolean mGetMcIfIdx(xui32* ifidx);

    xsize_t mShmSize;
    xc8* mShm;
    xi32 mShmID;
    Boolean mIsCreated;
    xHostID mMyHostID;
    HaVClust mVClust[512];
    HaVServer mVServer[1024];
    xui32 mMaxVClustNum;
    xui32 mMaxVServerNum;
    xui32 mMaxVIPNum;
    xptrdiff_t mMcIfIdxOffset;
    xptrdiff_t mVClustArrayOffset;
    xptrdiff_t mVServerArrayOffset;
    xptrdiff_t mVIPArrayOffset;
    xsize_t mVClustArraySize;
    xsize_t mVServerArraySize;
    xsize_t mVIPArraySize;
    Boolean mIsValid;
    HaMode* mMode;
    xui32* mMcIfIdx;
    HaShmVClustArray* mVClustArray;
    HaShmVServerArray* mVServerArray;
    HaShmVIPArray* mVIPArray;

    // The region size of an array of capacity n with elements of eleSize
    // bytes, and the segment size for the three capacities.
    static xsize_t mRegionSize(xui32 n, xsize_t eleSize);
    static xsize_t mSegmentSize(xui32 nc, xui32 ns, xui32 nv);

  private:
    void mConstruct(Boolean create, int shmKey, HaConfigBase* cfg);
    HaConfigBase* mCfg;
    // Whether the array can be read now (see the head of this file); logs
    // the reason when not. tblOut takes the offset of the checked table.
    template <class A>
    bool mArrayOk(A* arr, xui32 cap, xsize_t regionSize, const xc8* who,
                  xptrdiff_t* tblOut = nullptr);
    template <class A, class T>
    T* mFindIn(A* arr, xui32 cap, xsize_t regionSize, xui32 id, T* out, const xc8* who,
               const xc8* failFmt);
    // Servers matching (by block or by host) collected into mVServer.
    xui32 mCollectVServer(bool byBlock, xui8 key);
};

// Whether vcID is among the first num clusters (or cluster ids).
Boolean haShmIsInList(xVClustID vcID, HaVClust* vc, xui32 num);
Boolean haShmIsInList(xVClustID vcID, xui8* vc, xui32 num);

#endif
