// Types of the platform IPC library: the 32-bit addresses with their
// wildcard values, the 24-byte message head and the message buffer, the
// internal message ids (all negative) with their body records, the result
// codes and the library's enumerations.
//
// The head and the internal bodies are a wire format shared with the host's
// IPC manager, its relays and every other entity of the platform: each is a
// plain record of fixed-width fields whose sizes and offsets are pinned
// below. In memory they are in host order; on a TCP link every field wider
// than a byte is big-endian (IpcMsg.h converts them).
#ifndef VORM_IPCTYPE_H
#define VORM_IPCTYPE_H

#include "ComType.h"
#include "ScfgType.h"

#include <sys/time.h>

#include <cstddef>
#include <type_traits>

// ---------------------------------------------------------------- enumerations

enum EnumIpcAddrChoice : xui32 {
    IpcAddrChoice_Physical = 0,
    IpcAddrChoice_VirServer = 1,
    IpcAddrChoice_VirClustAct = 2,
    IpcAddrChoice_VirClustSBy = 3,
    IpcAddrChoice_VirClustAll = 4,
    IpcAddrChoice_LAST_VAL = 5
};

enum EnumIpcEntityChoice : xui32 {
    IpcEntityChoice_IPCSM = 0,
    IpcEntityChoice_IPCRDM = 1,
    IpcEntityChoice_App = 2,
    IpcEntityChoice_LAST_VAL = 3
};
typedef EnumIpcEntityChoice IpcEntityChoice;

enum EnumIpcBlkState : xui32 {
    IpcBlkState_NULL = 0,
    IpcBlkState_INIT = 1,
    IpcBlkState_PARTIAL = 2,
    IpcBlkState_ACTIVE = 3,
    IpcBlkState_SUSP = 4,
    IpcBlkState_LAST_VAL = 5
};

enum EnumIpcHostState : xui32 {
    IpcHostState_NULL = 0,
    IpcHostState_INIT = 1,
    IpcHostState_AVAIL = 2,
    IpcHostState_INCOMP = 3,
    IpcHostState_DISCONN = 4,
    IpcHostState_UNAVAIL = 5,
    IpcHostState_LAST_VAL = 6
};

enum EnumIpcConnChoice : xui32 {
    IpcConnChoice_TCP = 0,
    IpcConnChoice_Loop = 1,
    IpcConnChoice_LAST_VAL = 2
};

enum EnumIpcConnClass : xui32 {
    IpcConnClass_Server = 1,
    IpcConnClass_GClient = 2, // accepted
    IpcConnClass_Client = 3,  // requested
    IpcConnClass_DontCare = 4,
    IpcConnClass_LAST_VAL = 5
};

enum EnumIpcConnWith : xui32 {
    IpcConnWith_IPCSM = 0,
    IpcConnWith_IPCRDM = 1,
    IpcConnWith_App = 2,
    IpcConnWith_NotDetermined = 3,
    IpcConnWith_LAST_VAL = 4
};

enum EnumIpcConnState : xui32 {
    IpcConnState_INIT = 0,
    IpcConnState_CONNECTED = 1,
    IpcConnState_LISTEN = 2,
    IpcConnState_CLOSE = 3,
    IpcConnState_ABORT = 4,
    IpcConnState_CANCEL = 5,
    IpcConnState_OVERFLOW = 6,
    IpcConnState_FDMAX = 7,
    IpcConnState_AUTH_ING = 8,
    IpcConnState_AUTH_FAIL = 9,
    IpcConnState_LAST_VAL = 10
};
typedef EnumIpcConnState IpcConnState;

enum IpcRtn : xui32 { ipcRtn_SUCCESS = 0, ipcRtn_BADVAL = 1, ipcRtn_ALREADY = 2 };

static_assert(sizeof(EnumIpcAddrChoice) == 4 && sizeof(EnumIpcBlkState) == 4 &&
                  sizeof(EnumIpcHostState) == 4 && sizeof(EnumIpcConnState) == 4 &&
                  sizeof(IpcRtn) == 4,
              "enumerations are 4-byte fields of shared and wire records");

// ---------------------------------------------------------------- addresses

// Wildcards of the address fields.
#define IPC_RDM_NOT_SPECIFIED 15
#define IPC_INST_NOT_SPECIFIED 255
#define IPC_INST_ALL 254
#define IPC_HOST_NOT_SPECIFIED 255
#define IPC_HOST_ALL 254
#define IPC_HOST_LOCAL 253
#define IPC_BLK_ALL 254
#define IPC_VSERVER_NOT_SPECIFIED 255
#define IPC_VSERVER_ALL 254
#define IPC_VCLUST_NOT_SPECIFIED 255
#define IPC_VCLUST_ALL 254

// Relay channel 15 (let the routing choose), kind physical, the rest 0.
#define IPC_ADDR_DEFAULT 0x0F000000u

// Bit fields are numbered from the least significant bit of the value (the
// x86-64 ABI allocates them in that order): instance, block, host (or
// virtual server, or virtual cluster), relay channel, address kind.
struct IpcPhysicalIDStruct {
    xui32 mInstID : 8;
    xui32 mBlkID : 8;
    xui32 mHostID : 8;
    xui32 mRdmID : 4;
    xui32 mChoice : 4;
};
struct IpcVirServerIDStruct {
    xui32 mInstID : 8;
    xui32 mBlkID : 8;
    xui32 mVirServerID : 8;
    xui32 mRdmID : 4;
    xui32 mChoice : 4;
};
struct IpcVirClustIDStruct {
    xui32 mInstID : 8;
    xui32 mBlkID : 8;
    xui32 mVirClustID : 8;
    xui32 mRdmID : 4;
    xui32 mChoice : 4;
};
struct IpcAddrIDStruct {
    xui32 mID : 24;
    xui32 mRdmID : 4;
    xui32 mChoice : 4;
};

union IpcPhysicalID {
    xui32 value;
    IpcPhysicalIDStruct u;
    IpcPhysicalID() : value(IPC_ADDR_DEFAULT) {}
};
union IpcVirServerID {
    xui32 value;
    IpcVirServerIDStruct u;
    IpcVirServerID() : value(IPC_ADDR_DEFAULT) {}
};
union IpcVirClustID {
    xui32 value;
    IpcVirClustIDStruct u;
    IpcVirClustID() : value(IPC_ADDR_DEFAULT) {}
};
union IpcAddrID {
    xui32 value;
    IpcAddrIDStruct u;
    IpcAddrID() : value(IPC_ADDR_DEFAULT) {}
};

static_assert(sizeof(IpcPhysicalID) == 4 && sizeof(IpcVirServerID) == 4 &&
                  sizeof(IpcVirClustID) == 4 && sizeof(IpcAddrID) == 4,
              "an address is one 32-bit word on the wire and in the segment");
static_assert(std::is_trivially_copyable<IpcPhysicalID>::value &&
                  std::is_trivially_copyable<IpcAddrID>::value,
              "addresses are copied as bytes");

// Reads a 32-bit address word as another address type.
template <class To, class From> inline To ipcAddrAs(From a) {
    To t;
    t.value = a.value;
    return t;
}

// The physical address of a configuration-client IpcID (relay channel 15).
inline IpcPhysicalID ipcPhIDFromIpcID(IpcID id) {
    IpcPhysicalID p;
    p.u.mInstID = id.ipcid_s.mInstID;
    p.u.mBlkID = id.ipcid_s.mBlkID;
    p.u.mHostID = id.ipcid_s.mHostID;
    p.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    p.u.mChoice = IpcAddrChoice_Physical;
    return p;
}

// ---------------------------------------------------------------- head and message

typedef xui32 IpcMsgID;

// Six 32-bit words; big-endian on a TCP link, host order in memory.
struct IpcMsgHead {
    IpcMsgID mMsgID;
    IpcAddrID mSrcID;
    IpcAddrID mDestID;
    xui32 mSeqNum;
    xui32 mUserParm;
    xui32 mBodyLen;
};
static_assert(sizeof(IpcMsgHead) == 24 && std::is_standard_layout<IpcMsgHead>::value,
              "the message head is a wire format");
static_assert(offsetof(IpcMsgHead, mSrcID) == 4 && offsetof(IpcMsgHead, mDestID) == 8 &&
                  offsetof(IpcMsgHead, mSeqNum) == 12 && offsetof(IpcMsgHead, mUserParm) == 16 &&
                  offsetof(IpcMsgHead, mBodyLen) == 20,
              "the message head is a wire format");

#define IPC_MSG_HEAD_LEN 24
#define IPC_MSG_BODY_MAX 65536
// What a link of the entity's connection service carries (its default
// limits, kept): a message sent is at most 65000 bytes, head included; a
// body received is at most 65000 bytes, and a longer one aborts the link.
#define IPC_MSG_SEND_MAX 65000
#define IPC_MSG_SEND_BODY_MAX (IPC_MSG_SEND_MAX - IPC_MSG_HEAD_LEN)
#define IPC_MSG_RECV_BODY_MAX 65000

// A message buffer: the head, then the body. The constructor sets both
// addresses to the default and leaves everything else as it was.
class IpcEntity;
class IpcConn;
struct IpcMsg {
    IpcMsgHead mHead;
    xc8 mBody[IPC_MSG_BODY_MAX];

    // Dispatches this message (host order) received on conn: the library's
    // internal handling, then the handler row of its id, then the
    // unknown-message monitor.
    void mMsgHandle(IpcEntity* entity, IpcConn* conn);
};
static_assert(offsetof(IpcMsg, mBody) == 24, "the body follows the head directly");

// ---------------------------------------------------------------- internal ids

#define IPC_MSG_ID_REQ_AUTH ((IpcMsgID)-2)
#define IPC_MSG_ID_RES_AUTH ((IpcMsgID)-3)
#define _IPC_MSG_ID_NTF_RDM_CHN_ ((IpcMsgID)-5)
#define IPC_MSG_ID_REQ_RDM_CHN ((IpcMsgID)-6)
#define IPC_MSG_ID_RES_RDM_CHN ((IpcMsgID)-7)
#define _IPC_MSG_ID_CTL_SET_REM_RDM_ ((IpcMsgID)-8)
#define _IPC_MSG_ID_NTF_REM_RDM_STATE ((IpcMsgID)-9)
#define IPC_MSG_ID_REQ_TRACE_RTE ((IpcMsgID)-10)
#define IPC_MSG_ID_REQ_TRACE_RTE_RESULT ((IpcMsgID)-11)
#define IPC_MSG_ID_WATCHER_REQ ((IpcMsgID)-12)
#define IPC_MSG_ID_REQ_SET_LOG ((IpcMsgID)-13)
#define IPC_MSG_ID_RES_SET_LOG ((IpcMsgID)-14)
#define _IPC_MSG_ID_CTL_HOST_STATE_NTFY_ ((IpcMsgID)-15)
#define IPC_MSG_ID_NTF_HOST_STATE_CHANGE ((IpcMsgID)-16)
#define IPC_MSG_ID_CTL_DISCONN_PEER_RDM ((IpcMsgID)-17)
#define IPC_MSG_ID_INNER_HEAD_19 ((IpcMsgID)-19)
#define IPC_MSG_ID_INNER_HEAD_20 ((IpcMsgID)-20)

// True for the ids the library keeps for itself and converts (-20 .. -2).
inline bool ipcIsInternalMsgID(IpcMsgID id) {
    const xi32 s = (xi32)id;
    return s >= -20 && s <= -2;
}

// ---------------------------------------------------------------- internal bodies

// -2: handshake request.
struct IpcInternalReqAuthType {
    xui32 mAccessID;
    IpcPhysicalID mPhID;
    xui16 mPort;
    xui16 mReserved;
    xui32 mOutBuffSize;
};
// -3: handshake answer.
struct IpcInternalResAuthType {
    Boolean mIsOK;
    xui32 mDummy;
    xui32 mOutBuffSize;
};
// -6: relay channel registration. mState travels as 16 bits and two zeros.
struct IpcInternalReqRdmChnType {
    IpcPhysicalID mAppPhID;
    xui16 mRdmChID;
    xui16 mReserved;
    EnumIpcConnState mState;
    xui32 mTmrID;
};
// -7: its answer.
struct IpcInternalResRdmChnType {
    xui16 mIsOK;
    xui16 mRdmChID;
    xui32 mTmrID;
};
// -8
struct IpcInternalCtlSetRemRdmType {
    xui8 mHostID;
    xui8 mChID;
};
// -9
struct IpcInternalNtfRemRdmStateType {
    xui8 mHostID;
    xui8 mChID;
    xui16 mReserved;
    EnumIpcConnState mConnSt;
};
// -15
struct IpcInternalCtlRegHostStateNotifyType {
    xui32 mDummy;
};
// -16
struct IpcInternalNtfHostStateChangeType {
    xui8 mHostID;
    xui8 mReserved[3];
    EnumIpcHostState mHostState;
};
// -17
struct IpcInternalCtlDisconnWithPeerRDM {
    xui32 mHostID;
};
// -14: the set-log result (1 = applied).
struct IpcInternalResSetLogType {
    xui32 mResult;
};

#define IPC_TRACE_MAX_DEST 16
#define IPC_TRACE_MAX_HISTORY 64
// Longest level text a set-log request (-13) may carry before its NUL.
#define IPC_SET_LOG_TEXT_MAX 511

// One destination of a route trace.
struct IpcInternalReqTraceDestType {
    IpcAddrID mBlockID;
};

// One trace record: who wrote it, when, and where the trace was addressed.
// Each 8-byte time value travels as its low 32 bits and four zero bytes.
struct IpcInternalReqTraceHistoryType {
    IpcAddrID mBlockID;
    xui32 mReserved1;
    struct timeval mTimeStamp;
    IpcAddrID mDest;
    xui32 mReserved2;

    // mBlockID := myid, mTimeStamp := now, mDest := destid.
    void setHistory(IpcAddrID myid, IpcAddrID destid);
};

// -10: route trace.
struct IpcInternalReqTraceRteType {
    IpcAddrID mSrcID;
    xui8 mNeedProgressReport;
    xui8 mCurDest;
    xui8 mMaxDest;     // valid entries of mDestList
    xui8 mNextHistory; // valid records of mHistory
    xui8 mFinalHistory;
    xui8 mFinalDest;
    xui16 mReserved1;
    xi32 mFinalSendResultCode;
    IpcInternalReqTraceDestType mDestList[IPC_TRACE_MAX_DEST];
    IpcInternalReqTraceHistoryType mHistory[IPC_TRACE_MAX_HISTORY];
    xui32 mUserData;
    xui32 mReserved2;

    // Appends a destination; a 17th is refused.
    Boolean addDest(IpcAddrID blockID);
    // Appends a record; refused when the history is full, so a trace that
    // would need a 65th record ends instead of writing past the list.
    Boolean addHistory(IpcInternalReqTraceHistoryType* curHist);
    // Readdresses newHead to the trace's next hop; uFalse when the trace
    // ends at this entity.
    Boolean getNextDest(IpcMsgHead* newHead, IpcEntity* entity, xi32 rdmId);
};

// -11: trace progress and result.
struct IpcInternalReqTraceRteResultType {
    IpcInternalReqTraceHistoryType mRecord;
    xi32 mSendResultCode;
    xui32 mReserved;
};

#define IPC_BODY_ASSERT(T, size)                                                                   \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&     \
                      sizeof(T) == (size),                                                         \
                  #T " is a wire format")

IPC_BODY_ASSERT(IpcInternalReqAuthType, 16);
IPC_BODY_ASSERT(IpcInternalResAuthType, 12);
IPC_BODY_ASSERT(IpcInternalReqRdmChnType, 16);
IPC_BODY_ASSERT(IpcInternalResRdmChnType, 8);
IPC_BODY_ASSERT(IpcInternalCtlSetRemRdmType, 2);
IPC_BODY_ASSERT(IpcInternalNtfRemRdmStateType, 8);
IPC_BODY_ASSERT(IpcInternalCtlRegHostStateNotifyType, 4);
IPC_BODY_ASSERT(IpcInternalNtfHostStateChangeType, 8);
IPC_BODY_ASSERT(IpcInternalCtlDisconnWithPeerRDM, 4);
IPC_BODY_ASSERT(IpcInternalResSetLogType, 4);
IPC_BODY_ASSERT(IpcInternalReqTraceDestType, 4);
IPC_BODY_ASSERT(IpcInternalReqTraceHistoryType, 32);
IPC_BODY_ASSERT(IpcInternalReqTraceRteType, 2136);
IPC_BODY_ASSERT(IpcInternalReqTraceRteResultType, 40);

static_assert(offsetof(IpcInternalReqAuthType, mPhID) == 4 &&
                  offsetof(IpcInternalReqAuthType, mPort) == 8 &&
                  offsetof(IpcInternalReqAuthType, mOutBuffSize) == 12,
              "handshake request is a wire format");
static_assert(offsetof(IpcInternalResAuthType, mDummy) == 4 &&
                  offsetof(IpcInternalResAuthType, mOutBuffSize) == 8,
              "handshake answer is a wire format");
static_assert(offsetof(IpcInternalReqRdmChnType, mRdmChID) == 4 &&
                  offsetof(IpcInternalReqRdmChnType, mState) == 8 &&
                  offsetof(IpcInternalReqRdmChnType, mTmrID) == 12,
              "relay channel registration is a wire format");
static_assert(offsetof(IpcInternalResRdmChnType, mRdmChID) == 2 &&
                  offsetof(IpcInternalResRdmChnType, mTmrID) == 4,
              "relay channel answer is a wire format");
static_assert(offsetof(IpcInternalCtlSetRemRdmType, mChID) == 1, "wire format");
static_assert(offsetof(IpcInternalNtfRemRdmStateType, mChID) == 1 &&
                  offsetof(IpcInternalNtfRemRdmStateType, mConnSt) == 4,
              "wire format");
static_assert(offsetof(IpcInternalNtfHostStateChangeType, mHostState) == 4, "wire format");
static_assert(offsetof(IpcInternalReqTraceHistoryType, mTimeStamp) == 8 &&
                  offsetof(IpcInternalReqTraceHistoryType, mTimeStamp.tv_usec) == 16 &&
                  offsetof(IpcInternalReqTraceHistoryType, mDest) == 24,
              "trace record is a wire format");
static_assert(offsetof(IpcInternalReqTraceRteType, mNeedProgressReport) == 4 &&
                  offsetof(IpcInternalReqTraceRteType, mCurDest) == 5 &&
                  offsetof(IpcInternalReqTraceRteType, mMaxDest) == 6 &&
                  offsetof(IpcInternalReqTraceRteType, mNextHistory) == 7 &&
                  offsetof(IpcInternalReqTraceRteType, mFinalHistory) == 8 &&
                  offsetof(IpcInternalReqTraceRteType, mFinalDest) == 9 &&
                  offsetof(IpcInternalReqTraceRteType, mFinalSendResultCode) == 12 &&
                  offsetof(IpcInternalReqTraceRteType, mDestList) == 16 &&
                  offsetof(IpcInternalReqTraceRteType, mHistory) == 80 &&
                  offsetof(IpcInternalReqTraceRteType, mUserData) == 2128,
              "route trace is a wire format");
static_assert(offsetof(IpcInternalReqTraceRteResultType, mSendResultCode) == 32,
              "trace result is a wire format");
static_assert(sizeof(time_t) == 8 && sizeof(suseconds_t) == 8, "8-byte time fields expected");

#endif
