// The HA daemon link's message and the HA events it carries.
//
// Every message between a process and the node's HA daemon is one TPKT frame
// (4-byte head, length 724) whose body is one 720-byte HaMsg in host byte
// order. The daemon is built on its own, so HaMsg and every record inside it
// are a frozen wire format: sizes and offsets are pinned below.
//
// HaEvent is also what event handlers receive: the daemon's NOTIFY body, or
// a SERVICE event that the client makes from the state of its link.
#ifndef VORM_HAMSG_H
#define VORM_HAMSG_H

#include "HaType.h"

#include <cstddef>
#include <type_traits>

enum HaEventType : xui32 {
    haEventType_HA_STATUS_CHANGED = 1,
    haEventType_IP_INTERFACE_CHANGED = 2,
    haEventType_MANAGEMENT = 3,
    haEventType_SERVICE = 4,
    haEventType_MONITOR = 5,
    haEventType_MODE_CHANGED = 6,
    haEventType_MaxCount = 7,
};

enum HaConnState : xui32 {
    haConnState_CONNECTED = 1,
    haConnState_CLOSED = 2,
};

enum HaAct : xui32 {
    haAct_Created = 1,
    haAct_Deleted = 2,
};

enum HaMsgID : xui32 {
    haMsgID_REGISTER = 1,
    haMsgID_NOTIFY = 2,
    haMsgID_SWITCHOVER = 3,
    haMsgID_SWITCHOVER_FORCE = 4,
    haMsgID_CHANGE_MODE = 5,
    haMsgID_SET_MC_FD = 6,
};

// A virtual IP as handed to applications.
struct HaVClustIp {
    xui32 mID;
    BkIPvMode mIPvMode;
    xc8 mIP[HA_IPADDR_LEN];
    xc8 mName[HA_NAME_LEN];
    xui8 mReserved;
};

#define HA_EVENT_MAX_VCLUST_IP 4

// Status changed and monitor events.
struct HaEventStatus {
    xVServerID mVServerID;
    xc8 mVServerName[HA_NAME_LEN];
    xui8 mReserved1[3];
    HaStatus mCurStatus;
    HaStatus mOldStatus;
    xVClustID mVClustID;
    xc8 mVClustName[HA_NAME_LEN];
    xc8 mVClustType[HA_NAME_LEN];
    xui8 mReserved2[3];
    xui32 mVClustIpNum; // at most 4 are valid
    HaVClustIp mVClustIp[HA_EVENT_MAX_VCLUST_IP];
};
typedef HaEventStatus HaEventMonitor;

struct HaEventIf {
    xc8 mIP[HA_IPADDR_LEN];
};

struct HaEventMgmt {
    HaAct mAct;
    HaVServer mVServer;
};

struct HaEventConn {
    HaConnState mState;
};

struct HaEventMode {
    HaMode mOldMode;
    HaMode mCurrMode;
};

struct HaEvent {
    HaEventType mType;
    xui32 mReserved1;
    void* mUserPtr; // meaningless on the wire; the receiver sets it
    union {
        HaEventStatus mStatus;
        HaEventIf mIf;
        HaEventMgmt mMgmt;
        HaEventConn mConn;
        HaEventStatus mMonitor;
        HaEventMode mMode;
    } u;
};

struct HaReg {
    IpcID mID;
    Boolean mMonitor;
};

struct HaSwitch {
    Boolean mIsAll;
    xVClustID mVClustID;
    xVServerID mVServerID;
    xui8 mReserved[2];
};

struct HaSetMcFd {
    xi32 mMcFd;
};

struct HaMsg {
    HaMsgID mMsgID;
    xui32 mReserved;
    union {
        HaReg mReg;
        HaEvent mNotify;
        HaSwitch mSwitch;
        HaModeCmd mModeCmd;
        HaSetMcFd mSetMcFd;
    } u;
};

#define HA_MSG_LEN 720
#define HA_MSG_FRAME_LEN 724
#define HA_MSG_TPKT_HEAD_LEN 4

static_assert(sizeof(HaVClustIp) == 120 && offsetof(HaVClustIp, mIPvMode) == 4 &&
                  offsetof(HaVClustIp, mIP) == 8 && offsetof(HaVClustIp, mName) == 55,
              "HaVClustIp is an HA link format");
static_assert(sizeof(HaEventStatus) == 692 && offsetof(HaEventStatus, mVServerName) == 1 &&
                  offsetof(HaEventStatus, mCurStatus) == 68 &&
                  offsetof(HaEventStatus, mOldStatus) == 72 &&
                  offsetof(HaEventStatus, mVClustID) == 76 &&
                  offsetof(HaEventStatus, mVClustName) == 77 &&
                  offsetof(HaEventStatus, mVClustType) == 141 &&
                  offsetof(HaEventStatus, mVClustIpNum) == 208 &&
                  offsetof(HaEventStatus, mVClustIp) == 212,
              "HaEventStatus is an HA link format");
static_assert(sizeof(HaEventMgmt) == 340 && offsetof(HaEventMgmt, mVServer) == 4,
              "HaEventMgmt is an HA link format");
static_assert(sizeof(HaEventMode) == 8 && offsetof(HaEventMode, mCurrMode) == 4,
              "HaEventMode is an HA link format");
static_assert(std::is_standard_layout<HaEvent>::value &&
                  std::is_trivially_copyable<HaEvent>::value && sizeof(HaEvent) == 712 &&
                  offsetof(HaEvent, mUserPtr) == 8 && offsetof(HaEvent, u) == 16,
              "HaEvent is an HA link format");
static_assert(sizeof(HaReg) == 8 && offsetof(HaReg, mMonitor) == 4, "HA link format");
static_assert(sizeof(HaSwitch) == 8 && offsetof(HaSwitch, mVClustID) == 4 &&
                  offsetof(HaSwitch, mVServerID) == 5,
              "HA link format");
static_assert(std::is_standard_layout<HaMsg>::value && std::is_trivially_copyable<HaMsg>::value &&
                  sizeof(HaMsg) == HA_MSG_LEN && offsetof(HaMsg, u) == 8,
              "HaMsg is the HA link's frozen message");

// Texts (static buffers; the next call of the same function overwrites).
const xc8* haEventType2Str(HaEventType type);
// At most 1024 characters.
xc8* haEvent2Str(const HaEvent* event);
const xc8* haMsgID2Str(HaMsgID id);
xc8* haMsg2Str(const HaMsg* msg);

#endif
