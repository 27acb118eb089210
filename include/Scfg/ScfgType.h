// Types of the configuration client: result codes, the block-instance
// address IpcID, the status enumerations with their text tables, and every
// record of the platform's configuration segment.
//
// The segment is written by the supervisor and read by every process of the
// platform, each built on its own, so the records below are a frozen format:
// host byte order, natural alignment, sizes and offsets pinned by the
// static_asserts. Text fields are NUL-terminated within their arrays; counts
// of the id lists are kept within their capacities by the writer (readers
// clamp them all the same).
#ifndef VORM_SCFGTYPE_H
#define VORM_SCFGTYPE_H

#include "BkType.h"
#include "ComType.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// Host, block and instance ids are one byte each because all three must fit into the four-byte
// IpcID. Widening one would change that union and the offset of nearly everything stored after it
// in the records.
typedef xui8 xHostID;
typedef xui8 xBlockID;
typedef xui8 xInstID;
typedef xui8 xSubID;
typedef xui8 xVClustID;
typedef xui8 xVServerID;
typedef xui16 xLinkSetID;
typedef xui16 xVClustIPID;
typedef xui32 xIpcID;
// BlkSts stores this type in the segment and its asserts leave eight bytes for it, so a build with
// a 32-bit time_t stops at those asserts.
typedef time_t xTimeStamp;

// Zero is success, so a plain non-zero test catches each failure. A new code goes before
// scfgRtnEND, which is the count that sizes SCFG_RTN_STR, and needs its text at the same position
// there.
enum ScfgRtn : xi32 {
    scfgRtnSucc = 0,
    scfgRtnFail = 1,
    scfgRtnNotOpen = 2,
    scfgRtnBadArg = 3,
    scfgRtnBadVal = 4,
    scfgRtnNotExist = 5,
    scfgRtnBadState = 6,
    scfgRtnEND = 7,
};

// Indexed directly by the result code, so scfgRtnEND itself is out of range. The compiler rejects
// too many texts but not too few: a forgotten one becomes an empty string.
inline const xc8 SCFG_RTN_STR[scfgRtnEND][64] = {"SUCC",    "FAIL",      "NOT_OPEN", "BAD_ARG",
                                                 "BAD_VAL", "NOT_EXIST", "BAD_STATE"};

// Capacities of the segment's lists and of the id lists inside records.
#define SCFG_MAX_HOST 128
#define SCFG_MAX_SHMKEY 64
#define SCFG_MAX_SEMKEY 64
#define SCFG_MAX_SUBSYS 256
#define SCFG_MAX_BLOCK 256
#define SCFG_MAX_BFP 256
#define SCFG_MAX_BII 256
#define SCFG_MAX_VCLUST 512
#define SCFG_MAX_VCLUSTIP 1024
#define SCFG_MAX_LINKSET 512
#define SCFG_MAX_SYSPARAM 512
#define SCFG_MAX_VSERVER 1024
// Equal to SCFG_MAX_IPC_ID_LIST, so one IpcIDList has room for the address of every status record.
// Raise both together.
#define SCFG_MAX_BLKSTS 4096

// The capacities in this group size arrays inside segment records, so changing one moves the
// fields behind it. A subsystem list takes 32 ids although the segment has room for 256
// subsystems.
#define SCFG_MAX_SUBSYS_ID_LIST 32
#define SCFG_MAX_BLK_ID_LIST 256
#define SCFG_MAX_IPC_ID_LIST 4096
#define SCFG_MAX_HOST_ID_LIST 128
#define SCFG_MAX_VSERV_ID_LIST 2
#define SCFG_MAX_LINKSET_ID_LIST 512
#define SCFG_MAX_LINK_STR 12

#define SCFG_NAME_LEN 64
// The longest textual IPv6 address, an IPv4-mapped one, has 45 characters. With the terminator
// that is 46 bytes, which leaves one to spare.
#define SCFG_IPADDR_LEN 47
#define SCFG_BII_ARG_LEN 1024
// 1088 is 1024 + 64, the argument length plus one name length.
#define SCFG_EXEC_CMD_LEN 1088

// ---------------------------------------------------------------- IpcID

struct IpcIDStruct {
    // The instance comes first so that it lands in the lowest byte of the integer view on a
    // little-endian machine.
    xInstID mInstID;
    xBlockID mBlkID;
    xHostID mHostID;
    // Part of the integer view as well: two addresses with equal ids but different padding compare
    // unequal through ipcid_i, so it has to hold the same value, normally zero, wherever an IpcID
    // is built.
    xui8 mPadding;
};

// host << 16 | block << 8 | instance on the little-endian platform.
union IpcID {
    IpcIDStruct ipcid_s;
    // Lets an address be compared or stored as one number. Instance 2 of block 5 on host 1 with
    // zero padding is 0x00010502, that is 65536 + 1280 + 2 = 66818.
    xIpcID ipcid_i;
};
static_assert(sizeof(IpcID) == 4, "IpcID is four bytes everywhere it is stored");

// One buffer for the whole process (an inline function has one static).
inline xc8* ipcID2Str(IpcID* id) {
    // The text lasts only until the next call from anywhere in the process. Two calls within one
    // print statement yield the same pointer and so the same text; copy the first result before
    // asking for the second.
    static xc8 buf[128];
    if (id == nullptr) {
        // A null address gives an empty string rather than a null pointer, so the result can go
        // straight into a format. It also wipes the text of the previous call.
        buf[0] = 0;
        return buf;
    }
    // Each id is at most 255, so the longest text has 36 characters and is never cut.
    snprintf(buf, sizeof(buf), "HostID[%u] BlockID[%u] InstID[%u]", id->ipcid_s.mHostID,
             id->ipcid_s.mBlkID, id->ipcid_s.mInstID);
    return buf;
}

// ---------------------------------------------------------------- enumerations

enum SCFG_HOST_STS : xi32 { HOST_STS_UNKNOWN = 0, HOST_STS_DOWN = 1, HOST_STS_NORM = 2 };

// The fixed 32-bit base keeps the size stable inside the records. It also means that a value read
// from the segment can be any integer, so test it against BLK_PRIO_END before indexing the text
// table; the same holds for the other enumerations with texts.
enum SCFG_BLK_PRIO : xi32 {
    BLK_PRIO_ONES = 0,
    BLK_PRIO_NORM = 1,
    BLK_PRIO_MAJ = 2,
    BLK_PRIO_CRI = 3,
    BLK_PRIO_END = 4,
};

// The numbers are stored in the segment and index SCFG_BLK_STS_STR, so existing values cannot be
// renumbered or reordered. The queries count ALVE and NORM as running, and hand out a process id
// by address only for NORM.
enum SCFG_BLK_STS : xi32 {
    BLK_NONE_STS = 0,
    BLK_FAIL_STS = 1,
    BLK_WAIT_STS = 2,
    BLK_ALVE_STS = 3,
    BLK_NORM_STS = 4,
    BLK_STS_END = 5,
};

enum SCFG_BLK_DRSN : xi32 {
    BLK_DRSN_NONE = 0,
    BLK_DRSN_MMC = 1,
    BLK_DRSN_FAULT = 2,
    BLK_DRSN_FEXEC = 3,
    BLK_DRSN_TOUT = 4,
    BLK_DRSN_NOCOMP = 5,
    BLK_DRSN_SYSDOWN = 6,
    BLK_DRSN_MAX = 7,
};

enum SCFG_BLK_RWHO : xi32 {
    BLK_RWHO_NONE = 0,
    BLK_RWHO_MMC = 1,
    BLK_RWHO_RODA = 2,
    BLK_RWHO_MAX = 3,
};

enum SCFG_BLK_LOADED : xi32 {
    BLK_LOADED_BY_MANUAL = 0,
    BLK_LOADED_BY_RODA = 1,
    BLK_LOADED_END = 2,
};

// BFProc holds four of these for one block, one for each combination of its act or stby and alone
// or not alone fields.
enum SCFG_BFP_TYPE : xi32 {
    BFP_DONT_CARE = 0,
    BFP_SWITCH_OVER = 1,
    BFP_SYSTEM_DOWN = 2,
    BFP_SYSTEM_RESTART = 3,
    BFP_HOST_RESTART = 4,
    BFP_SWITCH_RESTART = 5,
    BFP_TYPE_MAX = 6,
};

// Selects a list of the segment in the manager's counters.
enum CFGSHM_DATA_TYPE : xi32 {
    CFGSHM_UNKOWN_TYPE = 0,
    CFGSHM_BLK_INFO = 1,
    CFGSHM_BII = 2,
    CFGSHM_BFP = 3,
    CFGSHM_SUB_INFO = 4,
    CFGSHM_HOST_INFO = 5,
    CFGSHM_SHMKEY_INFO = 6,
    CFGSHM_SEMKEY_INFO = 7,
    CFGSHM_VCLUST_INFO = 8,
    CFGSHM_VSERV_INFO = 9,
    CFGSHM_VCLUTIP = 10,
    CFGSHM_LINKSET = 11,
    CFGSHM_BLKARG = 12, // names no list
    CFGSHM_SYSPARAM = 13,
    CFGSHM_BLK_STS = 14,
    // An array indexed by this enumeration needs 15 entries, including those for 0 and
    // CFGSHM_BLKARG, which stand for no list.
    CFGSHM_TYPE_MAX = 15,
};

inline const xc8 SCFG_BLK_PRIO_STR[BLK_PRIO_END][64] = {"ONES", "NORM", "MAJ", "CRI"};
// The longest text has four characters, which is why five bytes are enough for the state queries
// that take no size. A longer text here would overrun the buffers of their callers.
inline const xc8 SCFG_BLK_STS_STR[BLK_STS_END][64] = {"-", "FAIL", "WAIT", "ALVE", "NORM"};
// The texts do not always repeat the enumerator: BLK_DRSN_FEXEC reads FAILEXEC.
inline const xc8 SCFG_BLK_DRSN_STR[BLK_DRSN_MAX][64] = {"NONE", "MMC",    "FAULT",  "FAILEXEC",
                                                        "TOUT", "NOCOMP", "SYSDOWN"};
inline const xc8 SCFG_BLK_RWHO_STR[BLK_RWHO_MAX][64] = {"NONE", "MMC", "RODA"};

// ---------------------------------------------------------------- id lists

struct SubsysIDList {
    // Only the first mCnt entries mean anything. Limit the count to the array's capacity before
    // looping, as it comes from shared memory.
    xui32 mCnt;
    xSubID mList[SCFG_MAX_SUBSYS_ID_LIST];
};
struct BlkIDList {
    xui32 mCnt;
    // Block ids are one byte and 0 is not listed, so a list without duplicates has at most 255
    // entries and cannot overflow.
    xBlockID mList[SCFG_MAX_BLK_ID_LIST];
};
struct IpcIDList {
    xui32 mCnt;
    IpcID mList[SCFG_MAX_IPC_ID_LIST];
};
// Not part of any segment record, hence no size assert: this list lives only inside a process.
struct HostIDList {
    xui32 mCnt;
    xHostID mList[SCFG_MAX_HOST_ID_LIST];
};
struct VServIDList {
    xui32 mCnt;
    // 4 + 2 bytes, rounded up to 8 by the alignment of the count.
    xVServerID mList[SCFG_MAX_VSERV_ID_LIST];
};
struct LinkSetIDList {
    xui32 mCnt;
    // Two bytes per id, because 512 link sets exceed the range of one byte.
    xLinkSetID mList[SCFG_MAX_LINKSET_ID_LIST];
};
struct LinkStrList {
    // A one-byte count leaves the whole list with an alignment of 1, so it can follow the text
    // fields of LinkSet at offset 174 without a gap.
    xui8 mCnt;
    xc8 mList[SCFG_MAX_LINK_STR][SCFG_NAME_LEN];
};

static_assert(sizeof(SubsysIDList) == 36, "segment format");
static_assert(sizeof(BlkIDList) == 260, "segment format");
static_assert(sizeof(IpcIDList) == 16388, "segment format");
static_assert(sizeof(VServIDList) == 8, "segment format");
static_assert(sizeof(LinkSetIDList) == 1028, "segment format");
static_assert(sizeof(LinkStrList) == 769, "segment format");

// ---------------------------------------------------------------- segment records
// Frozen: the supervisor and every platform process read these bytes.

struct HostInfo {
    xHostID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    // The lists are embedded rather than pointed to, so a plain copy of the record is complete and
    // reads the same in every process, wherever the segment is mapped.
    SubsysIDList mSubsysIDList;
    BlkIDList mBlkIDList;
    IpcIDList mIpcIDList;
    SCFG_HOST_STS mSts;
};
// 1 + 64 = 65 is padded to 68, then 68 + 36 = 104, 104 + 260 = 364, 364 + 16388 = 16752, and the
// state adds 4. A local copy therefore costs over 16 KB of stack.
static_assert(sizeof(HostInfo) == 16756, "segment format");
static_assert(offsetof(HostInfo, mName) == 1 && offsetof(HostInfo, mSubsysIDList) == 68 &&
                  offsetof(HostInfo, mBlkIDList) == 104 && offsetof(HostInfo, mIpcIDList) == 364 &&
                  offsetof(HostInfo, mSts) == 16752,
              "segment format");

struct ShmKeyInfo {
    xui32 mKey;
    xc8 mName[SCFG_NAME_LEN];
};
struct SemKeyInfo {
    xui32 mKey;
    xc8 mName[SCFG_NAME_LEN];
};
static_assert(sizeof(ShmKeyInfo) == 68 && offsetof(ShmKeyInfo, mName) == 4, "segment format");
static_assert(sizeof(SemKeyInfo) == 68 && offsetof(SemKeyInfo, mName) == 4, "segment format");

struct SubsysInfo {
    xSubID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    BlkIDList mBlkIDList;
};
static_assert(sizeof(SubsysInfo) == 328 && offsetof(SubsysInfo, mBlkIDList) == 68,
              "segment format");

struct BlkInfo {
    xBlockID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    Boolean mIsDurvan;
    // Wider than an instance id; the caller's view and scfgGetBlkMaxInstNum deliver one byte of
    // it. Being the highest number and not a count, it is itself a valid instance.
    xui32 mMaxInst; // highest instance number
    xui32 mMaxStamp;
    xui8 mOrder;
    SCFG_BLK_PRIO mPrio;
    SCFG_BLK_LOADED mLoading;
    xc8 mFileName[SCFG_NAME_LEN];
    // 256 entries cover the full range of the one-byte xInstID, so an instance number cannot index
    // past the end.
    xui16 mPort[256]; // by instance number
};
static_assert(sizeof(BlkInfo) == 668, "segment format");
static_assert(offsetof(BlkInfo, mIsDurvan) == 68 && offsetof(BlkInfo, mMaxInst) == 72 &&
                  offsetof(BlkInfo, mMaxStamp) == 76 && offsetof(BlkInfo, mOrder) == 80 &&
                  offsetof(BlkInfo, mPrio) == 84 && offsetof(BlkInfo, mLoading) == 88 &&
                  offsetof(BlkInfo, mFileName) == 92 && offsetof(BlkInfo, mPort) == 156,
              "segment format");

// As mID is not the position, finding a block's record means comparing mID through the list
// instead of indexing by block number.
struct BFProc {
    xBlockID mID; // the block, not the slot
    SCFG_BFP_TYPE mAct;
    SCFG_BFP_TYPE mStby;
    SCFG_BFP_TYPE mActAlone;
    SCFG_BFP_TYPE mStbyAlone;
};
static_assert(sizeof(BFProc) == 20 && offsetof(BFProc, mAct) == 4 && offsetof(BFProc, mStby) == 8 &&
                  offsetof(BFProc, mActAlone) == 12 && offsetof(BFProc, mStbyAlone) == 16,
              "segment format");

// The block and instance together tell which instance the argument text belongs to; mID identifies
// only the record.
struct BIInfo {
    xui16 mID; // the record's own id
    xBlockID mBlkID;
    xInstID mInstID;
    xc8 mArg[SCFG_BII_ARG_LEN];
};
static_assert(sizeof(BIInfo) == 1028 && offsetof(BIInfo, mBlkID) == 2 &&
                  offsetof(BIInfo, mInstID) == 3 && offsetof(BIInfo, mArg) == 4,
              "segment format");

// Relations between records are held as ids, not pointers: a cluster lists its servers, VServInfo
// names the host of each server, and VClusIP names its cluster.
struct VClusInfo {
    xVClustID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    xc8 mType[SCFG_NAME_LEN];
    VServIDList mVServIDList;
};
static_assert(sizeof(VClusInfo) == 140 && offsetof(VClusInfo, mType) == 65 &&
                  offsetof(VClusInfo, mVServIDList) == 132,
              "segment format");

struct VServInfo {
    xVServerID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    xHostID mHostID;
    SubsysIDList mSubsysIDList;
};
static_assert(sizeof(VServInfo) == 104 && offsetof(VServInfo, mHostID) == 65 &&
                  offsetof(VServInfo, mSubsysIDList) == 68,
              "segment format");

struct VClusIP {
    xVClustIPID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    xVClustID mVClusID;
    // Address and mask have 64 bytes here but 47 in LinkSet, so a copy between the two needs the
    // smaller bound.
    xc8 mVCIPAddr[SCFG_NAME_LEN];
    xc8 mVCIPMask[SCFG_NAME_LEN];
    BkIPvMode mIPvMode;
    LinkSetIDList mLinkSetIDList;
};
static_assert(sizeof(VClusIP) == 1228 && offsetof(VClusIP, mName) == 2 &&
                  offsetof(VClusIP, mVClusID) == 66 && offsetof(VClusIP, mVCIPAddr) == 67 &&
                  offsetof(VClusIP, mVCIPMask) == 131 && offsetof(VClusIP, mIPvMode) == 196 &&
                  offsetof(VClusIP, mLinkSetIDList) == 200,
              "segment format");

struct LinkSet {
    xLinkSetID mID; // = slot
    xc8 mName[SCFG_NAME_LEN];
    xui32 mType; // 0x4 host's IPC address, 0x2 its multicast-local address
    // The link between host and link set is kept only on this side. HostInfo has no such list, so
    // a host's link sets are found by scanning these records for its id.
    xHostID mHostID;
    BkIPvMode mIPvMode;
    xc8 mHostIP[SCFG_IPADDR_LEN];
    xc8 mHostIPMask[SCFG_IPADDR_LEN];
    LinkStrList mLinkList;
};
static_assert(sizeof(LinkSet) == 944 && offsetof(LinkSet, mName) == 2 &&
                  offsetof(LinkSet, mType) == 68 && offsetof(LinkSet, mHostID) == 72 &&
                  offsetof(LinkSet, mIPvMode) == 76 && offsetof(LinkSet, mHostIP) == 80 &&
                  offsetof(LinkSet, mHostIPMask) == 127 && offsetof(LinkSet, mLinkList) == 174,
              "segment format");

// Bits, not alternatives: a link set of type 0x6 serves both purposes. Test with (mType & wanted)
// == wanted; a wanted value of 0 then matches every type.
#define SCFG_LINKSET_TYPE_MCLOC 0x2
#define SCFG_LINKSET_TYPE_IPC 0x4

struct SysParam {
    xc8 mName[SCFG_NAME_LEN];
    // Values are stored as text, at most 63 characters plus the terminator; a numeric parameter
    // has to be converted by its reader.
    xc8 mValue[SCFG_NAME_LEN];
};
static_assert(sizeof(SysParam) == 128 && offsetof(SysParam, mValue) == 64, "segment format");

// The status record of one block instance, keyed by mIpcID.
struct BlkSts {
    IpcID mIpcID;
    xc8 mName[SCFG_NAME_LEN];
    Boolean mIsDurvan;
    xui32 mMaxStamp;
    xuc8 mOrder;
    SCFG_BLK_PRIO mPrio;
    xui16 mPort;
    SCFG_BLK_LOADED mLoading;
    xc8 mExecCmd[SCFG_EXEC_CMD_LEN];
    xui32 mTmID;
    // The eight-byte alignment of this field sets that of the whole record. mTmID ends at 1184, a
    // multiple of 8, so no gap arises before it.
    xTimeStamp mLoadTime;
    xui32 mStamp;
    Boolean mComp;
    // Look at mBlkSts before using this value; scfgGetBlkInstPID refuses with scfgRtnBadState
    // outside BLK_NORM_STS.
    pid_t mPid;
    xuc8 mActCnt;
    SCFG_BLK_STS mBlkSts;
    SCFG_BLK_RWHO mRWho;
    SCFG_BLK_DRSN mDRsn;
    xui16 mDownCnt;
    xui32 mLogLevel;
    xui32 mLogMask;
    xc8 mVersion[SCFG_NAME_LEN];
    xc8 mCompileTime[SCFG_NAME_LEN];
};
// The last field ends at 1296 + 64 = 1360, a multiple of 8, so consecutive records follow each
// other without tail padding.
static_assert(sizeof(BlkSts) == 1360 && alignof(BlkSts) == 8, "segment format");
static_assert(offsetof(BlkSts, mName) == 4 && offsetof(BlkSts, mIsDurvan) == 68 &&
                  offsetof(BlkSts, mMaxStamp) == 72 && offsetof(BlkSts, mOrder) == 76 &&
                  offsetof(BlkSts, mPrio) == 80 && offsetof(BlkSts, mPort) == 84 &&
                  offsetof(BlkSts, mLoading) == 88 && offsetof(BlkSts, mExecCmd) == 92 &&
                  offsetof(BlkSts, mTmID) == 1180 && offsetof(BlkSts, mLoadTime) == 1184 &&
                  offsetof(BlkSts, mStamp) == 1192 && offsetof(BlkSts, mComp) == 1196 &&
                  offsetof(BlkSts, mPid) == 1200 && offsetof(BlkSts, mActCnt) == 1204 &&
                  offsetof(BlkSts, mBlkSts) == 1208 && offsetof(BlkSts, mRWho) == 1212 &&
                  offsetof(BlkSts, mDRsn) == 1216 && offsetof(BlkSts, mDownCnt) == 1220 &&
                  offsetof(BlkSts, mLogLevel) == 1224 && offsetof(BlkSts, mLogMask) == 1228 &&
                  offsetof(BlkSts, mVersion) == 1232 && offsetof(BlkSts, mCompileTime) == 1296,
              "segment format");

// The two information pages at the start of the segment.
struct LibInfo {
    xui32 mVersion; // layout version, 3
    xc8 mVersionStr[SCFG_NAME_LEN];
    // Together with mVersion this lets a reader compare the writer's layout with its own before it
    // interprets the rest of the segment.
    xui32 mRSize; // the writer's layout size
    xc8 mCrtTimeStr[SCFG_NAME_LEN];
};
static_assert(sizeof(LibInfo) == 136 && offsetof(LibInfo, mRSize) == 68 &&
                  offsetof(LibInfo, mCrtTimeStr) == 72,
              "segment format");

struct RodaInfo {
    Boolean mLoadingComplete;
    // Fills the four bytes that alignment would otherwise leave unnamed before the 64-bit
    // signature.
    xui32 mReserved;
    xui64 mSignature;
};
static_assert(sizeof(RodaInfo) == 16 && offsetof(RodaInfo, mSignature) == 8, "segment format");

// ---------------------------------------------------------------- caller views
// In-process records that the public functions fill for their callers.

struct ScfgBlkInfo {
    xBlockID mID;
    xc8 mName[SCFG_NAME_LEN];
    Boolean mIsDurvan;
    // One byte, while BlkInfo keeps 32 bits: a configured maximum of 300 would show here as 44.
    xui8 mMaxInst;
    SCFG_BLK_PRIO mPrio;
    // The text is held in the view itself, in an array as large as a table entry, so the view
    // stays usable after the segment is closed.
    xc8 mPrioStr[64];
};

struct ScfgBlkInstInfo {
    IpcID mIpcID;
    xc8 mName[SCFG_NAME_LEN];
    pid_t mPid;
    xui16 mPort;
    // State, reason and originator each appear twice in this view, as a value to test and as text
    // to print. Code that changes a value must refresh its text too.
    SCFG_BLK_STS mSts;
    SCFG_BLK_DRSN mDRsn;
    SCFG_BLK_RWHO mRWho;
    xc8 mStsStr[64];
    xc8 mDRsnStr[64];
    xc8 mRWhoStr[64];
};

struct ScfgHostInfo {
    xHostID mID;
    xc8 mName[SCFG_NAME_LEN];
    SubsysIDList mSubIDList;
    BlkIDList mBlkIDList;
    IpcIDList mIpcIDList;
    // Has no counterpart in HostInfo and must be gathered from the LinkSet records. With it the
    // view takes 17780 bytes, which matters for threads with small stacks.
    LinkSetIDList mLinkSetIDList;
};

#endif
