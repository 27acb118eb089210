// The internal control messages (negative ids) an entity handles itself
// before any handler row: relay-channel registration with IPCSM and its
// resend, set-log (-13, answered by -14), host-state notices (-16) and their
// registration (-15), the remote relay controls (-8, -9) and the statistics
// timer's entry point.
#ifndef VORM_IPCINTERNAL_H
#define VORM_IPCINTERNAL_H

#include "BkTTm.h"
#include "IpcApp.h"
#include "IpcType.h"

// Resend period of a registration and retry of the host-state registration.
#define IPC_INTERNAL_RETRY_MSEC 5000
// A message built by the senders: head and the largest of their bodies.
#define IPC_INTERNAL_SBUFF_LEN 128

Boolean ipcInternalMsgHandle(IpcEntity* entity, IpcConn* conn, IpcMsg* msg);
Boolean ipcInternalAddInternalAppMsgHandler(IpcEntity* entity);
Boolean ipcInternalSendMyRdmChnInfo(IpcEntity* entity);
Boolean ipcInternalSendIpcInternalReqRdmChn(IpcEntity* entity, IpcConn* conn);
Boolean ipcInternalRetransIpcInternalReqRdmChn(BkTTm* ttm);
void ipcInternalHandleIpcInternalResRdmChn(IpcEntity* entity, IpcConn* conn, IpcMsg* msg,
                                           void* userPtr);
Boolean ipcInternalSendCtlRegHostStatNotify(IpcEntity* entity);
Boolean ipcInternalPtmHandlFn_SendCtlRegHostStateNtfy(BkTTm* ttm);
xui32 ipcInternalSetLog(IpcEntity* entity, IpcConn* conn, IpcMsg* msg);
Boolean ipcInternalSendIpcInternalCtlSetRemRdm(IpcEntity* entity, IpcConn* conn, xui8 sysID,
                                               xui8 instID);
Boolean ipcIpcInternalNtfRemRdmState(IpcEntity* entity, IpcConn* conn, IpcPhysicalID phid,
                                     EnumIpcConnState state);
Boolean ipcInternalStatisticsReportCb(BkTTm* ttm);

// The text of the last set-log request, copied bounded (at most
// IPC_SET_LOG_TEXT_MAX characters and the terminator).
const xc8* ipcInternalLastSetLogText();

#endif
