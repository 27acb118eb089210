// The application interface of the IPC library: initialisation and
// termination of the process's entity, handler rows and the four monitors,
// user pointers and the queue enlargement of a connection.
//
// Every ipc* function takes the entity last; none given means g_IpcEntity.
#ifndef VORM_IPCAPP_H
#define VORM_IPCAPP_H

#include "BkWorld.h"
#include "IpcType.h"

class IpcEntity;
class IpcConn;

typedef void (*IpcMsgHandleFn)(IpcEntity* entity, IpcConn* conn, IpcMsg* msg, void* userPtr);
typedef void (*IpcEventHandlerFn)(IpcEntity* entity, IpcConn* conn, EnumIpcConnState state);
typedef void (*IpcNotifyInitCompleteFn)(IpcEntity* entity);
typedef void (*IpcNotifyHostStateFn)(IpcEntity* entity, xui8 hostID, EnumIpcHostState state);
typedef Boolean (*IpcNotifyBlkInfoFromAppFn)(IpcEntity* entity, IpcPhysicalID phid, xui16 port);

// One handler row; a row whose mMsgName is empty ends a table. The name is
// not copied: it must outlive the entity.
struct IpcMsgHandler {
    xc8* mMsgName;
    xui32 mMsgID;
    IpcMsgHandleFn mMsgHandleFn;
    void* mUserPtr;
};

struct IpcInitOpt {
    xui32 mConnQLen;
    xui32 mLoopConnQLen;
    xui32 mInterConnNum;
    xui32 mIntraConnNum;
    xui32 mOpRcvNum;
    xui32 mOutBuffSize;
};

#define IPC_DEF_CONN_QLEN 0xA0000u

extern IpcEntity* g_IpcEntity;
extern IpcMsg* g_IpcMsg;

IpcRtn ipcInitOptSetDefault(IpcInitOpt* opt);
IpcRtn ipcInit(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
               void* userPtr, IpcInitOpt* opt, IpcEntityChoice choice, IpcEntity** ppEntity);
IpcRtn ipcInit(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
               void* userPtr, IpcEntityChoice choice, IpcEntity** ppEntity);
IpcRtn ipcTerm(IpcEntity* pEntity = nullptr);

IpcRtn ipcRegMsgHandler(IpcMsgHandler* handler, IpcEntity* pEntity = nullptr);
IpcRtn ipcSetEventMon(IpcEventHandlerFn eventHandlerFn, IpcEntity* pEntity = nullptr);
IpcRtn ipcSetUnknownMsgMon(IpcMsgHandleFn unknownMsgHandleFn, IpcEntity* pEntity = nullptr);
IpcRtn ipcSetHostStateMon(IpcNotifyHostStateFn notifyHostStateFn, IpcEntity* pEntity = nullptr);
IpcRtn ipcSetInitCompleteMon(IpcNotifyInitCompleteFn notifyInitCompeteFn,
                             IpcEntity* pEntity = nullptr);
IpcRtn ipcGetUserPtr(void** ppUserPtr, IpcEntity* pEntity = nullptr);
IpcRtn ipcGetUserPtr(IpcConn* pConn, void** ppUserPtr);

IpcRtn ipcResizeOutBuff(IpcConn* conn, xui32 queueLen, Boolean forced);
// Bytes a stream link holds that it has not yet written to its socket (and,
// withSocket, that the peer has not yet acknowledged); 0 for a link without
// a stream connection.
IpcRtn ipcConnGetQueuedBytes(IpcConn* conn, xui32* bytes, Boolean withSocket = uFalse);

#endif
