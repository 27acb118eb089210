// The outgoing path of the IPC library: the public send functions, the
// reachability checks against the IPC segment and the counts of block
// instances an address reaches; and the direct connections an application
// opens to another block instance and sends on without routing.
//
// Every ipc* function takes the entity last; none given means g_IpcEntity.
#ifndef VORM_IPCROUTE_H
#define VORM_IPCROUTE_H

#include "BkType.h"
#include "IpcType.h"

class IpcEntity;
class IpcConn;
struct IpcGBlkInfo;
struct IpcLBlkInfo;
class IpcShm;

// ---------------------------------------------------------------- sends

// *rdmID receives the relay channel used, 0 for another connection, the
// loop result for a message to the entity itself, -1 on failure.
IpcRtn ipcSend(IpcMsg* pMsg, int* rdmID, IpcConn* pConn = nullptr, IpcEntity* pEntity = nullptr);
IpcRtn ipcSend2Phy(unsigned msgID, unsigned short msgSize, IpcPhysicalID destID, int* rdmID,
                   IpcMsg* pMsg = nullptr, unsigned seqNo = 0, IpcEntity* pEntity = nullptr);
IpcRtn ipcSend2VS(unsigned msgID, unsigned short msgSize, IpcVirServerID destID,
                  IpcVirServerID srcID, int* rdmID, IpcMsg* pMsg = nullptr, unsigned seqNo = 0,
                  IpcEntity* pEntity = nullptr);
IpcRtn ipcSend2VC(unsigned msgID, unsigned short msgSize, IpcVirClustID destID, IpcVirClustID srcID,
                  int* rdmID, IpcMsg* pMsg = nullptr, unsigned seqNo = 0,
                  IpcEntity* pEntity = nullptr);
IpcRtn ipcGetDestBlkNum(IpcAddrID dest, unsigned* num, IpcEntity* pEntity = nullptr);

// ---------------------------------------------------------------- checks

IpcRtn ipcIsDestOK(xHostID hostID, xBlockID blkID, xInstID instID, IpcEntity* pEntity = nullptr);
IpcRtn ipcIsDestOK(IpcAddrID dest, IpcEntity* pEntity = nullptr);

Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcAddrID dest);
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcPhysicalID dest);
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcVirServerID dest);
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcVirClustID dest);
// One physical destination on relay channel ridx; a block record the caller
// already has may be given; *isLocal receives whether it counted as local.
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcPhysicalID phid, xui32 ridx, IpcLBlkInfo* lbinfo,
                        IpcGBlkInfo* gbinfo, Boolean* isLocal);
Boolean ipcUtilIsLDestOK(IpcEntity* entity, IpcAddrID dest);
Boolean ipcUtilIsToLocalHost(IpcEntity* entity, EnumIpcAddrChoice choice, xui32 csysID);
Boolean ipcUtilIsToLocalHost(IpcEntity* entity, IpcPhysicalID rphid);
Boolean ipcUtilIsRemoteHostOK(IpcEntity* entity, IpcPhysicalID rphid, xui32 rinst);
Boolean ipcUtilIsRemoteHostOK_By_Shm(IpcShm* shm, IpcPhysicalID rphid, xui32 rinst);
Boolean ipcUtilIsNeedLoopBack(IpcEntity* entity, IpcMsg* msg);
Boolean ipcUtilIsForLoopBack(IpcEntity* entity, IpcConn* conn, IpcMsg* msg);
Boolean ipcUtilIsHostRunning(EnumIpcHostState sys, EnumIpcEntityChoice ec);
Boolean ipcUtilIsBlkRunningSt(EnumIpcBlkState state);
xui32 ipcUtilGetMaxRdmNum4HostFromCfg();
Boolean ipcUtilGetDestBlkNum(IpcEntity* entity, IpcAddrID dest, unsigned* num);
// Clears the traffic counters of the segment's host, relay and local block
// records; uFalse without a segment.
Boolean ipcUtilResetShmStatistics(IpcEntity* entity);

// ---------------------------------------------------------------- direct connections

struct IpcConnOpt {
    BkIPvMode mIpMode;
    xc8 mLocalHostName[64];
    Boolean mReconnect;
    xui32 mRetryTout; // 10-ms units
    xui32 mRetryNum;  // 0: without limit
    xc8 mRemoteHostName[64];
    xui16 mRemotePort;
};

IpcRtn ipcSetDefault(IpcConnOpt* opt);
IpcRtn ipcReqConnection(xHostID hostID, xc8* blkName, xInstID instID, void* userPtr,
                        IpcConn** ppConn, IpcConnOpt* pOpt = nullptr, IpcEntity* pEntity = nullptr);
IpcRtn ipcReqConnection(IpcAddrID addrID, void* userPtr, IpcConn** ppConn,
                        IpcConnOpt* pOpt = nullptr, IpcEntity* pEntity = nullptr);
// Sets only the id, the body length and the sequence number (0: the next
// automatic one) and sends on pDirectConn.
IpcRtn ipcDirectSend(unsigned msgID, unsigned short msgSize, IpcConn* pDirectConn,
                     IpcMsg* pMsg = nullptr, unsigned seqNo = 0, IpcEntity* pEntity = nullptr);
// Disconnection and finding by address are not offered: always BADVAL.
IpcRtn ipcReqDisConn(xHostID hostID, xc8* blkName, xInstID instID, IpcEntity* pEntity = nullptr);
IpcRtn ipcReqDisConn(IpcAddrID addrID, IpcEntity* pEntity = nullptr);
IpcRtn ipcReqDisConn(IpcConn* pConn, IpcEntity* pEntity = nullptr);
// Closes the extra server and the application connections on a local
// address; no name and port 0 close all of them.
IpcRtn ipcReqDisAllAppConn(xc8* localHostName, xui16 port, IpcEntity* pEntity = nullptr);
IpcRtn ipcFindConn(IpcAddrID addrID, IpcConn** ppConn, IpcEntity* pEntity = nullptr);
IpcRtn ipcFindConn(xHostID hostID, xc8* blkName, xInstID instID, IpcConn** ppConn,
                   IpcEntity* pEntity = nullptr);
IpcRtn ipcInitServer(BkIPvMode ipmode, xc8* hname, IpcConn** ppConn, xui16 port,
                     IpcEntity* pEntity = nullptr);
IpcRtn ipcGetIPvMode(BkIPvMode* ipmode, IpcEntity* pEntity = nullptr);

#endif
