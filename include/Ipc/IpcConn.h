// One link of an IPC entity: a TCP connection of the entity's connection
// service (to IPCSM, a relay or another application), a listening server,
// or the in-process loop connection. Records live by value in the entity's
// connection array and keep their address until their slot is freed.
#ifndef VORM_IPCCONN_H
#define VORM_IPCCONN_H

#include "BkCTCP.h"
#include "BkLoop.h"
#include "GenArray.h"
#include "IpcShm.h"
#include "IpcType.h"

class IpcEntity;
class IpcConn;
class BkMcUDP;
class LogStream;

union IpcConnPrimitive {
    xui32 value;
    struct {
        xui32 mChoice : 4;
        xui32 mClass : 4;
        xui32 mWith : 8;
        xui32 mState : 16;
    } u;
};
static_assert(sizeof(IpcConnPrimitive) == 4, "the primitive is one word");

struct IpcConnStatistics {
    xui32 mTxByte;
    xui32 mTxPkt;
    xui32 mTxQCurByte;
    xui32 mTxQMaxByte;
    xui32 mTxQCurPkt;
    xui32 mTxQMaxPkt;
    xui32 mRxByte;
    xui32 mRxPkt;

    void updateOnSend(IpcConn* conn, xui32 len);
    void updateOnRecv(IpcConn* conn, xui32 len);
    void updateQStat(IpcConn* conn);
    static void getQBytePktFromConn(IpcConn* conn, xui32* QByte, xui32* QPkt);
    void report(IpcConn* conn);
};
LogStream& operator<<(LogStream& ls, IpcConnStatistics& s);

// The retry argument of a reconnect timer.
struct IpcTConnRetryInfo {
    IpcEntity* mEntity;
    xc8 mLocalHostName[64];
    xc8 mRemoteHostName[64];
    xui16 mPort;
    xui32 mRTout;
    xui32 mRTNum;
    xui32 mTmID;
    BkIPvMode mIpMode;
};

// Messages waiting above which a connection counts as a bottleneck.
#define IPC_CONN_BOTTLENECK_PKT 100

class IpcConn {
  public:
    IpcConn() { clear(); }
    void clear();

    Boolean mConnInit(IpcEntity* entity, IpcPhysicalID phid, EnumIpcConnChoice choice,
                      EnumIpcConnClass cclass, EnumIpcConnWith with, Boolean rcnt, xui32 connArrId,
                      xui16 port);
    void mInit(IpcEntity* entity, EnumIpcConnChoice choice, EnumIpcConnClass cclass,
               EnumIpcConnWith with, IpcPhysicalID phid, Boolean rcnt, xui32 retryNum, xui16 port);
    void mHandleRead(xc8* rdBuff, xui32 rdBuffLen);
    Boolean mSend(xc8* buff, xui32 buffLen);
    Boolean mResizeOutBuff(xui32 queueSize, Boolean forced);
    Boolean mConnClean();
    Boolean mClean();
    Boolean mCleanWithSM();
    Boolean mCleanWithRDM();
    Boolean mCleanWithApp();
    void mSwitchStat();
    xi32 mGetRdmInst();
    xc8* mPrintInfo();
    Boolean mIsWatcterReq(xc8* rdBuff, xui32 rdBuffLen);
    static IpcConn* sSetGCliConn(IpcEntity* entity, BkCTCPConn* tconn);
    // The relay connection for a head's destination, resolving its wildcards
    // (the head's destination may be rewritten); none when unreachable.
    static IpcConn* sGetConnByMsgHead(IpcEntity* entity, IpcMsgHead* head);
    static IpcConn* sGetPConnByMsgHead(IpcEntity* entity, IpcMsgHead* head);
    static IpcConn* sGetVSConnByMsgHead(IpcEntity* entity, IpcMsgHead* head);
    static IpcConn* sGetVCConnByMsgHead(IpcEntity* entity, IpcMsgHead* head);
    static IpcConn* sGetPConnByPhAddr(IpcEntity* entity, IpcPhysicalID* phid);

    // The handshake.
    Boolean mSendAuth();
    Boolean mHandleAuthIngConn(xc8* buff, xui32 buffLen);
    Boolean mCheckAuth(xc8* buff, xui32 buffLen);
    Boolean mCheckAuthReq(xc8* buff, xui32 buffLen);
    Boolean mCheckAuthRes(xc8* buff, xui32 buffLen);

    EnumIpcConnState mState() const { return (EnumIpcConnState)mPrimitive.u.mState; }
    void mSetState(EnumIpcConnState s) { mPrimitive.u.mState = (xui32)s; }
    EnumIpcConnWith mWith() const { return (EnumIpcConnWith)mPrimitive.u.mWith; }
    EnumIpcConnClass mClass() const { return (EnumIpcConnClass)mPrimitive.u.mClass; }
    EnumIpcConnChoice mChoice() const { return (EnumIpcConnChoice)mPrimitive.u.mChoice; }

    IpcEntity* mEntity;
    xi32 mArrayID;
    IpcPhysicalID mPhID;
    IpcConnPrimitive mPrimitive;
    xui32 mRetryMaxNum;
    xui16 mPort;
    union {
        BkCTCPConn* mTCP;
        BkMcUDP* mMcUDP;
        BkLoopConn* mLoop;
    } uc;
    Boolean mReConnect;
    void* mUserPtr;
    IpcConnStatistics mStatCur;
    IpcConnStatistics mStatPrev;
    xui32 mRetryTmID;
    Boolean mNeedStatistics;
    IpcLBlkInfo* mShmLBlkInfo;
    Boolean mBottleNeck;
    xui32 mConnArrayID;
    // The IP mode a requested link was made with, for its reconnection when
    // its host is not in the configuration.
    BkIPvMode mReqIpMode;
    // An accepted link waiting for its handshake: its place in the entity's
    // waiting list (0: not waiting) and the timer that ends the wait.
    xui32 mAuthSeq;
    xui32 mAuthTmID;
    // The nonce of this side's last handshake request; the answer proves the
    // peer holds the key by an HMAC over it (IpcAccess.h).
    xui32 mAuthNonce;
    // A requested link: where it reconnects to, kept while it waits for its
    // reconnect timer; mClosing while its close is being reported (the
    // monitor may ask for the same peer again then: mReqNow asks the close to
    // request it at once instead of arming the timer).
    IpcTConnRetryInfo mRetryInfo;
    xui32 mClosing; // IPC_CONN_CLOSING_*
    Boolean mReqNow;
    // The handshake was refused and counted by its peer's log gate
    // (IpcEntity::mPassRefusal): the record closes without failure lines.
    Boolean mRefusalCounted;
};

GEN_ARRAY_DECLARE(IpcConnArray, IpcConn);
GEN_ARRAY_DECLARE(IpcConnPtrArray, IpcConn*);

// Callbacks handed to the connection and loop services.
xui32 ipcConnCTCPHandleHead(xc8* headBuff);
void ipcConnCTCPHandleRead(BkCTCPEntity* entity, BkCTCPConn* conn, xc8* readBuff, xui32 readPktLen);
void ipcConnCTCPHandleEvent(BkCTCPEntity* entity, BkCTCPConn* conn, BkCTCPState state);
void ipcLoopHandleRead(BkLoopConn* loop, char* ptr, xui32 length);
void ipcLoopHandleEvt(BkLoopConn* loop, BkLoopConnState state);
// A multicast read callback; nothing registers it.
void ipcConnMcHandleRead(IpcConn* conn);

#define IPC_CONN_CLOSING_NOT 0
#define IPC_CONN_CLOSING_GONE 1 // the record is deleted after its close
#define IPC_CONN_CLOSING_KEPT 2 // the record stays for reconnection

#define IPC_CONN_RETRY_MSEC 5000
#define IPC_CONN_RETRY_TOUT 500

#endif
