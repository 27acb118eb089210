// The HA client's shared types: results, server statuses and node modes, the
// three records that the local HA daemon publishes in the HA segment (virtual
// clusters, virtual servers and virtual IPs, each at the slot equal to its
// id) and the three shared-memory arrays that hold them, and the texts that
// render these values for log lines.
//
// The records and their arrays are a frozen segment format: the HA daemon
// writes them and every process on the node reads them at these offsets.
//
// Texts: the functions with a buff argument write into it when it is given
// (the caller's buffer must hold as much as the static one) and into their
// own static buffer otherwise; the next call overwrites a static buffer, so
// nothing here is re-entrant. haVServer2Str and haStatus2Str share the
// status buffer when no caller's buffer is given.
#ifndef VORM_HATYPE_H
#define VORM_HATYPE_H

#include "BkType.h"
#include "GenShmArray.h"
#include "ScfgType.h"

#include <cstddef>
#include <type_traits>

enum HaRtn : xui32 {
    haRtn_SUCCESS = 0,
    haRtn_BADARG = 1,
    haRtn_BADVAL = 2,
    haRtn_BADCFG = 3,
    haRtn_NOTCONN = 4,
    haRtn_SENDFAIL = 5,
    haRtn_ALREADY = 6,
    haRtn_NOTEXIST = 7,
    haRtn_OTHER_STATUS = 8,
};

// A virtual server's HA status: bit 0 set means active, bit 1 standby.
enum HaStatus : xui32 {
    haStatus_UNKNOWN = 0,
    haStatus_ACTIVE = 1,
    haStatus_STANDBY = 2,
    haStatus_ACT_ALONE = 0x10000001,
    haStatus_SBY_ALONE = 0x10000002,
};

inline bool haStatusIsAct(xui32 s) {
    return (s & 0x1) != 0;
}
inline bool haStatusIsSby(xui32 s) {
    return (s & 0x2) != 0;
}

// The node's operating mode, the first word of the HA segment (0 until the
// daemon writes one).
enum HaMode : xui32 {
    haMode_Running = 1,
    haMode_LockedRunning = 2,
    haMode_Dormant = 3,
};

enum HaModeCmd : xui32 {
    haModeCmd_Lock = 1,
    haModeCmd_UnLock = 2,
    haModeCmd_Shutdown = 3,
    haModeCmd_NoShutdown = 4,
};

#define HA_NAME_LEN 64
#define HA_IPADDR_LEN 47
#define HA_MAX_VSERVER_PER_VCLUST 2
#define HA_MAX_VIP_PER_VCLUST 4
#define HA_MAX_BLOCK_PER_VSERVER 256
#define HA_MAX_LINKSET_PER_VIP 2

// A virtual cluster (slot = mID).
struct HaVClust {
    xVClustID mID;
    xc8 mName[HA_NAME_LEN];
    xc8 mType[HA_NAME_LEN];
    xui8 mReserved1[3];
    xui32 mVServerNum; // at most 2
    xVServerID mVServerID[HA_MAX_VSERVER_PER_VCLUST];
    xui8 mReserved2[2];
    xui32 mVIPNum; // at most 4
    xui32 mVIPID[HA_MAX_VIP_PER_VCLUST];
};

// A virtual server (slot = mID).
struct HaVServer {
    xVServerID mID;
    xc8 mName[HA_NAME_LEN];
    xui8 mReserved1[3];
    HaStatus mStatus;
    xVClustID mVClustID;
    xHostID mHostID;
    xui8 mReserved2[2];
    xui32 mBlockNum; // at most 256
    xBlockID mBlockID[HA_MAX_BLOCK_PER_VSERVER];
};

// A virtual IP of a cluster (slot = mID).
struct HaVIP {
    xui32 mID;
    BkIPvMode mIPvMode;
    xc8 mIP[HA_IPADDR_LEN];
    xc8 mNetmask[HA_IPADDR_LEN];
    xc8 mName[HA_NAME_LEN];
    xui8 mReserved1[2];
    xui32 mLinkSetNum; // at most 2
    xui32 mLinkSetID[HA_MAX_LINKSET_PER_VIP];
    xVClustID mVClustID;
    xui8 mReserved2[3];
};

static_assert(sizeof(HaStatus) == 4 && sizeof(HaMode) == 4 && sizeof(BkIPvMode) == 4,
              "4-byte words of the HA segment");
static_assert(std::is_standard_layout<HaVClust>::value &&
                  std::is_trivially_copyable<HaVClust>::value && sizeof(HaVClust) == 160 &&
                  offsetof(HaVClust, mName) == 1 && offsetof(HaVClust, mType) == 65 &&
                  offsetof(HaVClust, mVServerNum) == 132 && offsetof(HaVClust, mVServerID) == 136 &&
                  offsetof(HaVClust, mVIPNum) == 140 && offsetof(HaVClust, mVIPID) == 144,
              "HaVClust is an HA segment format");
static_assert(std::is_standard_layout<HaVServer>::value &&
                  std::is_trivially_copyable<HaVServer>::value && sizeof(HaVServer) == 336 &&
                  offsetof(HaVServer, mName) == 1 && offsetof(HaVServer, mStatus) == 68 &&
                  offsetof(HaVServer, mVClustID) == 72 && offsetof(HaVServer, mHostID) == 73 &&
                  offsetof(HaVServer, mBlockNum) == 76 && offsetof(HaVServer, mBlockID) == 80,
              "HaVServer is an HA segment format");
static_assert(std::is_standard_layout<HaVIP>::value && std::is_trivially_copyable<HaVIP>::value &&
                  sizeof(HaVIP) == 184 && offsetof(HaVIP, mIPvMode) == 4 &&
                  offsetof(HaVIP, mIP) == 8 && offsetof(HaVIP, mNetmask) == 55 &&
                  offsetof(HaVIP, mName) == 102 && offsetof(HaVIP, mLinkSetNum) == 168 &&
                  offsetof(HaVIP, mLinkSetID) == 172 && offsetof(HaVIP, mVClustID) == 180,
              "HaVIP is an HA segment format");

GEN_SHM_ARRAY_DECLARE(HaShmVClustArray, HaVClust);
GEN_SHM_ARRAY_DECLARE(HaShmVServerArray, HaVServer);
GEN_SHM_ARRAY_DECLARE(HaShmVIPArray, HaVIP);

static_assert(sizeof(HaShmVClustArrayEle) == 168 && offsetof(HaShmVClustArrayEle, mObj) == 4 &&
                  offsetof(HaShmVClustArrayEle, mUserIdx) == 164,
              "HA segment format");
static_assert(sizeof(HaShmVServerArrayEle) == 344 && offsetof(HaShmVServerArrayEle, mObj) == 4 &&
                  offsetof(HaShmVServerArrayEle, mUserIdx) == 340,
              "HA segment format");
static_assert(sizeof(HaShmVIPArrayEle) == 192 && offsetof(HaShmVIPArrayEle, mObj) == 4 &&
                  offsetof(HaShmVIPArrayEle, mUserIdx) == 188,
              "HA segment format");
static_assert(offsetof(HaShmVClustArray, mSizeOfGenBase) == 116 &&
                  offsetof(HaShmVClustArray, mMaxEleNum) == 120 &&
                  offsetof(HaShmVClustArray, mMinEmptyId) == 124 &&
                  offsetof(HaShmVClustArray, mMaxEleId) == 128 &&
                  offsetof(HaShmVClustArray, mHoldNum) == 132 &&
                  offsetof(HaShmVClustArray, mIsValid) == 136 &&
                  offsetof(HaShmVClustArray, mArrayOffset) == 144 &&
                  offsetof(HaShmVClustArray, mObjOffset) == 152 &&
                  offsetof(HaShmVClustArray, mRewindIdx) == 160 &&
                  offsetof(HaShmVClustArray, mUserArg) == 164,
              "HA segment format");

// Texts of the results, statuses and modes; unknown values give
// "unknown[%u]" (results, statuses) or "unknown(%u)" (modes, commands).
const xc8* haRtn2Str(HaRtn rtn);
// Into buff (at least 32 bytes) or a 128-byte static buffer.
xc8* haStatus2Str(HaStatus sts, xc8* buff);
const xc8* haMode2Str(HaMode mode);
const xc8* haModeCmd2Str(HaModeCmd cmd);

// Record texts. buff, when given, must hold 512 bytes (1024 for haVIP2Str);
// a list that does not fit is cut and closed with "...]".
#define HA_VCLUST_STR_LEN 512
#define HA_VSERVER_STR_LEN 512
#define HA_VIP_STR_LEN 1024
xc8* haVClust2Str(const HaVClust* vc, xc8* buff);
xc8* haVServer2Str(const HaVServer* vs, xc8* buff);
xc8* haVIP2Str(const HaVIP* vip, xc8* buff);

#endif
