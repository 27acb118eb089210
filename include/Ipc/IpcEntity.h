// The IPC entity: the process's place in the platform's IPC network. It
// knows its own address, opens the IPC segment, listens for direct peers,
// connects to the host's manager (IPCSM) and relays (IPCRDM), keeps its
// connections in arrays, follows its readiness and tells the application
// once everything is up. One record serves the application, manager and
// relay kinds; this system runs the application kind.
#ifndef VORM_IPCENTITY_H
#define VORM_IPCENTITY_H

#include "BkCTCP.h"
#include "BkTTm.h"
#include "GenArray.h"
#include "IpcAccess.h"
#include "IpcApp.h"
#include "IpcConn.h"
#include "IpcShm.h"
#include "IpcType.h"

GEN_ARRAY_DECLARE(IpcMsgHandlerArray, IpcMsgHandler);

#define IPC_STAT_REPORT_MSEC 60000
#define IPC_MAX_RDM_CONN 15

class IpcEntity {
  public:
    IpcEntity(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
              void* userPtr, EnumIpcEntityChoice choice, Boolean initSvConnLater, xui32 connQLen,
              xui32 interConnNum, xui32 intraConnNum, xui32 oprcvNum, xui32 loopConnQLen,
              xui32 outBuffSize);
    ~IpcEntity();
    IpcEntity(const IpcEntity&) = delete;
    IpcEntity& operator=(const IpcEntity&) = delete;

    Boolean mInitAfterShm(Boolean initSvConnLater);
    Boolean mInitSvConns();
    Boolean mInitLocalSvConn();
    Boolean mInitRemoteSvConn();
    Boolean mInitLoopConn();
    Boolean mInitConnWithIPCSM();
    Boolean mInitConnWithLocalIPCRDM();
    Boolean mInitConnWithEachLocalIPCRDM(xi32 chId);
    Boolean mInitializeSvConn(BkIPvMode mode, xc8* hName, xui16 port);
    void mRegisterNotifyBlkInfoFromAppFn(IpcNotifyBlkInfoFromAppFn fn);

    Boolean mRegisterMsgHandler(IpcMsgHandler* msgHandler);
    Boolean mFindMsgHandleFnFromHandleArray(xui32 msgID, IpcMsgHandler** handler);

    // Readiness and bookkeeping.
    void mCheckEntityState(IpcConn* conn, xi32 offset);
    void mSetEntityState(IpcConn* conn, xi32 offset);
    Boolean mIsAllConnOK();
    Boolean mSet2RdmArray(IpcConn* conn);
    Boolean mSet2AppArray(IpcConn* conn);
    Boolean mSet2AppArray4Rdm(IpcConn* conn);
    Boolean mSet2AppArray4Etc(IpcConn* conn);
    IpcConn* mFindConn(xHostID host, xBlockID block, xui32 inst);
    IpcConn* mFindDirectConn(IpcAddrID addr);
    Boolean mStatisticsReportCb(BkTTm* ttm);

    // Sends on a named connection or on the loop connection.
    xi32 mSend(IpcMsg* msg, IpcConn* conn);
    xi32 mSendLoop(IpcMsg* msg);
    Boolean mIsForLoopBack(IpcConn* conn, IpcMsg* msg);

    // Connection requests.
    IpcConn* mRequestDirectConn(IpcAddrID addr, xc8* localHostName, void* userPtr, Boolean rcnt,
                                xui32 retryTout, xui32 retryNum, EnumIpcConnWith with,
                                BkIPvMode ipmode, xc8* remoteHostName, xui16 port);
    IpcConn* mRequestConnection(IpcPhysicalID phid, xc8* localHostName, void* userPtr, Boolean rcnt,
                                xui16 port, xui32 retryTout, xui32 retryNum, EnumIpcConnWith with,
                                BkIPvMode ipmode, xc8* remoteHostName);
    IpcConn* mRequestConnection(xHostID sysID, xBlockID blkID, xInstID instID, xc8* localHostName,
                                void* userPtr, Boolean rcnt, xui32 retryTout, xui32 retryNum,
                                EnumIpcConnWith with, BkIPvMode ipmode, xc8* remoteHostName);

    // The access value of a head's two address words and a port, under the
    // key this entity read at construction.
    xui32 mAccessValue(xui32 src, xui32 dest, xui16 port) const;
    // Whether an accepted peer's claimed address fits the socket it came on.
    Boolean mCheckPeerClaim(IpcConn* conn, IpcPhysicalID claim);

    BkWorld* mWorld;
    BkCTCPEntity* mCTCPEntity;
    EnumIpcEntityChoice mChoice;
    EnumIpcBlkState mMyBState;
    IpcPhysicalID mMyPhID;
    xc8 mMyHostName[17];
    xc8 mMyBlkName[25];
    xui16 mMyPort;
    xui32 mRDMIdx;
    Boolean mRegRdmInfoOK[IPC_MAX_RDM_CONN];
    IpcConnArray* mConnArray;
    IpcMsgHandlerArray* mMsgHandlerArray;
    IpcMsgHandleFn mUnknownMsgHandleFn;
    IpcEventHandlerFn mEventHandlerFn;
    IpcNotifyInitCompleteFn mNotifyInitCompleteFn;
    IpcNotifyHostStateFn mNotifyHostStateFn;
    IpcNotifyBlkInfoFromAppFn mNotifyBlkInfoFromAppFn;
    IpcShm* mShm;
    IpcConn* mLocalSvConn;
    IpcConn* mRemoteSvConn;
    IpcConn* mEtcSvConn;
    xui32 mStatReportTmrID;
    IpcConn* mSmConn;
    IpcConn* mLoopConn;
    IpcConnPtrArray* mRdmConnArray;
    xui32 mRdmCurrentIdx;
    xui32 mHostCurrentIdx;
    xui32 mInstCurrentIdx;
    xui32 mVClustCurrentIdx;
    xui32 mVServerCurrentIdx;
    IpcConnPtrArray* mAppConnArray;
    xui16 mRdmConnMaxNum;
    xui16 mRdmConnOkNum;
    xui16 mAppDConnMaxNum;
    xui16 mAppDConnOkNum;
    void* mUserPtr;
    Boolean mIsValid;
    Boolean mIsComplete;
    xBlockID mBlkIdIPCRDM;
    xBlockID mBlkIdIPCSM;
    xui32 mOutBuffSize;
    xui32 mLoopConnQLen;
    xui32 mOpRcvNum;
    BkIPvMode mIpMode;
    // The handshake key (IpcAccess.h) and the host's IPC address text.
    xc8 mAccessKey[IPC_ACCESS_KEY_MAX];
    size_t mAccessKeyLen;
    xc8 mMyIpcAddr[65];
    // One pending relay-channel registration timer per channel (0: none).
    xui32 mRdmRegTmrID[IPC_MAX_RDM_CONN];
    // The pending retry of the host-state registration (0: none).
    xui32 mHostStateTmrID;
};

// Loopback host texts by IP mode; nullptr for another mode.
const xc8* ipcLoopbackHost(BkIPvMode mode);

#endif
