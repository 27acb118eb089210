// The configuration segment's manager. The platform's supervisor creates the
// segment (key 0x5001, 16 MiB), lays out thirteen fixed-capacity lists in it
// and fills them; every process attaches it, checks that the supervisor's
// layout size equals its own, and copies whole records out of it. The only
// write of an application process is its own block-status record.
//
// One manager per process, gShmMng, built before main and closed at exit.
// Every accessor copies records into the caller's memory (texts bounded by
// their field widths and terminated, id-list counts clamped to their
// capacities) and leaves the output untouched on failure. No accessor locks
// for reading; setters hold the list's process-shared lock while they store.
#ifndef VORM_CFGSHMMNG_H
#define VORM_CFGSHMMNG_H

#include "GenShmArray.h"
#include "ScfgType.h"

#include <sys/types.h>

#define CFGSHM_KEY 0x5001      // supervisor and application modes
#define CFGSHM_TOOL_KEY 0x5002 // tool mode
#define CFGSHM_SIZE 0x1000000  // 16 MiB requested in every mode
#define CFGSHM_LAYOUT_SIZE 0x9F3000
#define CFGSHM_LIB_VERSION 3
#define CFGSHM_LIB_VERSION_STR "0.0.3"

enum CFGDA_ACCESS_MODE : xi32 {
    CFGDA_UNKOWN_MODE = 0,
    CFGDA_RODA_MODE = 1, // the supervisor: creates and lays out
    CFGDA_APP_MODE = 2,  // a process that attaches and verifies
    CFGDA_TOOL_MODE = 3, // a tool: creates its own segment under 0x5002
    CFGDA_MODE_MAX = 4,
};

GEN_SHM_ARRAY_DECLARE(HostInfoList, HostInfo);
GEN_SHM_ARRAY_DECLARE(ShmKeyList, ShmKeyInfo);
GEN_SHM_ARRAY_DECLARE(SemKeyList, SemKeyInfo);
GEN_SHM_ARRAY_DECLARE(SubsysInfoList, SubsysInfo);
GEN_SHM_ARRAY_DECLARE(BlkInfoList, BlkInfo);
GEN_SHM_ARRAY_DECLARE(BFPList, BFProc);
GEN_SHM_ARRAY_DECLARE(BIIList, BIInfo);
GEN_SHM_ARRAY_DECLARE(VClusInfoList, VClusInfo);
GEN_SHM_ARRAY_DECLARE(VClusIPList, VClusIP);
GEN_SHM_ARRAY_DECLARE(LinkSetList, LinkSet);
GEN_SHM_ARRAY_DECLARE(SysParamShmHash, SysParam); // an array, despite its name
GEN_SHM_ARRAY_DECLARE(VServInfoList, VServInfo);
GEN_SHM_ARRAY_DECLARE(BlkStsList, BlkSts);

// Slot sizes are part of the segment format.
static_assert(sizeof(HostInfoListEle) == 16764 && sizeof(ShmKeyListEle) == 76 &&
                  sizeof(SemKeyListEle) == 76 && sizeof(SubsysInfoListEle) == 336 &&
                  sizeof(BlkInfoListEle) == 676 && sizeof(BFPListEle) == 28 &&
                  sizeof(BIIListEle) == 1036 && sizeof(VClusInfoListEle) == 148 &&
                  sizeof(VClusIPListEle) == 1236 && sizeof(LinkSetListEle) == 952 &&
                  sizeof(SysParamShmHashEle) == 136 && sizeof(VServInfoListEle) == 112 &&
                  sizeof(BlkStsListEle) == 1376,
              "segment format");
static_assert(offsetof(BlkInfoListEle, mObj) == 4 && offsetof(BlkInfoListEle, mUserIdx) == 672 &&
                  offsetof(SysParamShmHashEle, mUserIdx) == 132 &&
                  offsetof(BlkStsListEle, mObj) == 8 && offsetof(BlkStsListEle, mUserIdx) == 1368,
              "segment format");
static_assert(offsetof(BlkStsList, mSizeOfGenBase) == 116 &&
                  offsetof(BlkStsList, mMaxEleNum) == 120 &&
                  offsetof(BlkStsList, mMinEmptyId) == 124 &&
                  offsetof(BlkStsList, mMaxEleId) == 128 && offsetof(BlkStsList, mHoldNum) == 132 &&
                  offsetof(BlkStsList, mIsValid) == 136 &&
                  offsetof(BlkStsList, mArrayOffset) == 144 &&
                  offsetof(BlkStsList, mObjOffset) == 152 &&
                  offsetof(BlkStsList, mRewindIdx) == 160 && offsetof(BlkStsList, mUserArg) == 164,
              "segment format");

// The first 1 KiB boundary strictly above basePtr + offset; null for a null base.
void* rodaGetNextShmPage(void* basePtr, size_t offset);

class CfgSHMMng {
  public:
    CfgSHMMng();
    ~CfgSHMMng();
    CfgSHMMng(const CfgSHMMng&) = delete;
    CfgSHMMng& operator=(const CfgSHMMng&) = delete;

    Boolean mOpenSHM(CFGDA_ACCESS_MODE mode);
    Boolean mCloseSHM();
    Boolean mIsOpen() { return sIsShmOpen; }
    // mIsOpen, with a line naming the caller when it is not.
    Boolean mReady(const xc8* fn);
    Boolean mBuildCfgShm(void* ptr);
    Boolean mCalcCfgSize(xsize_t* cfgSize);
    Boolean mSetLibInfo();
    Boolean mIsRightScfgLib();
    Boolean mGetLibInfo(LibInfo* info);
    Boolean mSetSignature(xui64 signature);
    Boolean mGetSignature(xui64* pSignature);
    Boolean mSetLoadingStatus(Boolean isComplete);
    Boolean mGetLoadingStatus(Boolean* isComplete);

    // List counters.
    Boolean mGetMaxEleID(CFGSHM_DATA_TYPE type, xui32* maxEleID);
    Boolean mGetMaxHoldNum(CFGSHM_DATA_TYPE type, xui32* holdNum);

    // Getters by slot.
    Boolean mGetVClusInfo(xVClustID id, VClusInfo* vClusInfo);
    Boolean mGetVServInfo(xVServerID id, VServInfo* vsInfo);
    Boolean mGetHostInfo(xHostID id, HostInfo* hostInfo);
    Boolean mGetSubsysInfo(xSubID id, SubsysInfo* subInfo);
    Boolean mGetBlkInfo(xBlockID id, BlkInfo* blkInfo);
    Boolean mGetShmKeyInfo(xui32 id, ShmKeyInfo* pShmKeyInfo);
    Boolean mGetSemKeyInfo(xui32 id, SemKeyInfo* pSemKeyInfo);
    Boolean mGetBIIIDX(xui32 idx, BIInfo* bii);
    Boolean mGetBFPIDX(xui32 idx, BFProc* bfp);
    Boolean mGetLinkSet(xLinkSetID id, LinkSet* linkSet);
    Boolean mGetVClusIP(xVClustIPID id, VClusIP* vClusIP);

    // Getters by name: the lowest used slot whose name equals exactly.
    Boolean mGetVClusInfo(const xc8* name, VClusInfo* vClusInfo);
    Boolean mGetVServInfo(const xc8* name, VServInfo* vsInfo);
    Boolean mGetHostInfo(const xc8* name, HostInfo* hostInfo);
    Boolean mGetSubsysInfo(const xc8* name, SubsysInfo* subInfo);
    Boolean mGetBlkInfo(const xc8* name, BlkInfo* blkInfo);
    Boolean mGetShmKeyInfo(const xc8* name, ShmKeyInfo* pShmKeyInfo);
    Boolean mGetSemKeyInfo(const xc8* name, SemKeyInfo* pSemKeyInfo);
    Boolean mGetLinkSet(const xc8* name, LinkSet* linkSet);
    Boolean mGetVClusIP(const xc8* name, VClusIP* vClusIP);

    // Scans and derived look-ups.
    Boolean mGetBII(xui16 blkInstID, BIInfo* bii);
    Boolean mGetBFP(xBlockID id, BFProc* bfp);
    Boolean mGetDefBFP(BFProc* bfp);
    Boolean mGetSubsysInfoByBlock(xBlockID blkID, SubsysInfo* subInfo);
    Boolean mGetHostVservIDList(xHostID id, VServIDList* idList);
    Boolean mGetHostLinkSetIDList(xHostID id, LinkSetIDList* idList);
    Boolean mGetMyHostID(xHostID* hostID);

    // System parameters. The value forms copy the value with its NUL; the
    // sized form refuses a buffer that cannot hold both, and the unsized one
    // assumes 64 bytes (prefer the sized form).
    Boolean mGetSysParam(const xc8* name, xc8* value, xsize_t size);
    Boolean mGetSysParam(const xc8* name, xc8* value);
    Boolean mGetSysParam(const xc8* name, SysParam* oparam);
    // The sized form for this system's own optional settings, whose absence
    // is the usual case: a parameter that is not set gives uFalse without a
    // line (every other failure is logged as above).
    Boolean mGetOptSysParam(const xc8* name, xc8* value, xsize_t size);
    Boolean mGetSysParam(xui32 idx, SysParam* oparam);
    Boolean mSetSysParam(SysParam param, Boolean isForced);

    // Block-status records.
    Boolean mSetBlkSts(BlkSts blkSts, Boolean isForced);
    Boolean mGetBlkSts(pid_t pid, BlkSts* blkSts);
    Boolean mGetBlkSts(xui32 idx, BlkSts* blkSts);
    Boolean mGetBlkSts(IpcID ipcID, BlkSts* blkSts);

    // Setters (the creating side: the supervisor and its stand-in tool).
    Boolean mSetVClusInfo(VClusInfo vClusInfo, Boolean isForced);
    Boolean mSetVServInfo(VServInfo vsInfo, Boolean isForced);
    Boolean mSetHostInfo(HostInfo hostInfo, Boolean isForced);
    Boolean mSetSubsysInfo(SubsysInfo subInfo, Boolean isForced);
    Boolean mSetBlkInfo(BlkInfo blkInfo, Boolean isForced);
    Boolean mSetLinkSet(LinkSet linkSet, Boolean isForced);
    Boolean mSetVClusIP(VClusIP vcip, Boolean isForced);
    Boolean mSetShmKeyInfo(ShmKeyInfo keyInfo, Boolean isForced);
    Boolean mSetSemKeyInfo(SemKeyInfo keyInfo, Boolean isForced);
    Boolean mSetBFP(BFProc bfp, Boolean isForced);
    Boolean mSetBII(BIInfo bii, Boolean isForced);

    xi32 sShmID;
    Boolean sIsShmOpen;
    CFGDA_ACCESS_MODE sShmMode;
    void* sBSPtr;
    LibInfo* sLibInfo;
    RodaInfo* mRodaInfo;
    BFProc sDefBFP;
    BlkInfoList* mBIList;
    BIIList* mBIIList;
    BFPList* mBFPList;
    SubsysInfoList* mSIList;
    HostInfoList* mHIList;
    VClusInfoList* mVCList;
    VServInfoList* mVSList;
    ShmKeyList* mShmKeyList;
    SemKeyList* mSemKeyList;
    BlkStsList* mBSList;
    VClusIPList* mVCIPList;
    LinkSetList* mLSList;
    SysParamShmHash* mSPList;

  private:
    // sShmID holds a segment id (0 is a valid id in a fresh IPC namespace).
    Boolean mHasShmId;
    void mCloseSeq();
    // The look-up behind the named getters; an absent parameter is logged
    // unless quiet.
    Boolean mFindSysParam(const xc8* name, SysParam* oparam, Boolean quiet);
    Boolean mCopySysParam(const xc8* name, xc8* value, xsize_t size, Boolean quiet);
};

extern CfgSHMMng gShmMng;

// Bounded helpers that the public functions share with the manager.
// A copy of a segment text: at most dstSize - 1 bytes, always terminated.
void scfgCopyText(xc8* dst, xsize_t dstSize, const xc8* src, xsize_t srcWidth);
// The value as a DUMP line may show it: "****" for a parameter whose name
// contains "PASSWD", "ACCESS_KEY" or "SECRET".
const xc8* scfgParamDumpValue(const xc8* name, const xc8* value);

#endif
