// Shadow requests: the process tells the DBRM block about a table's layout
// and about each changed row, over a direct IPC connection, one
// "DB_rqExecSql" per request; nothing is awaited. A request is sent with
// ipcDirectSend (IpcDirect.cpp), which queues it on the link to DBRM; the
// program's connection monitor (VormHandlers.h) sets the link as it comes
// and goes (xdiSetShadowConn). DBRM applies each request to its database
// (on the local platform its stand-in: platform/ipc/IpcPeer.h).
//
// The body (XdiRqExecSql) is in the host order of the x86-64 machine: a
// 156-byte head followed by dataLen bytes of data.
#ifndef VORM_XDIAPP_H
#define VORM_XDIAPP_H

#include "IpcType.h"
#include "XdiType.h"

#include <cstddef>

class IpcEntity;
class IpcConn;

#define DB_RQ_EXEC_SQL_NAME "DB_rqExecSql"
#define DB_RQ_EXEC_SQL 0x01000BD6u

#define XDI_SHADOW_KEY_PK 0x01
#define XDI_SHADOW_KEY_SK 0x10

struct XdiRqExecSql {
    XdiCmd command;
    xc8 tblName[XDI_TBL_NAME_LEN];
    xi32 tblIdx;
    xui8 vcId;
    xui8 gap[3];
    xui32 rowId;
    IpcPhysicalID ipcId;
    xi32 sqlId;
    xui32 dataLen;
    xc8 data[1];
};
#define XDI_RQ_EXEC_SQL_HEAD 156u
static_assert(offsetof(XdiRqExecSql, tblName) == 4 && offsetof(XdiRqExecSql, tblIdx) == 132 &&
                  offsetof(XdiRqExecSql, vcId) == 136 && offsetof(XdiRqExecSql, rowId) == 140 &&
                  offsetof(XdiRqExecSql, ipcId) == 144 && offsetof(XdiRqExecSql, sqlId) == 148 &&
                  offsetof(XdiRqExecSql, dataLen) == 152 &&
                  offsetof(XdiRqExecSql, data) == XDI_RQ_EXEC_SQL_HEAD,
              "the shadow request head is a wire format");

// The most a request carries: what an IPC link sends (below the 16-bit
// body length), so a request that could not go out is refused before it is
// built.
#define XDI_RQ_BODY_MAX ((xui32)IPC_MSG_SEND_BODY_MAX)
#define XDI_RQ_ROW_MAX (XDI_RQ_BODY_MAX - XDI_RQ_EXEC_SQL_HEAD)
#define XDI_RQ_COL_MAX ((XDI_RQ_ROW_MAX - sizeof(XdiTblMeta)) / sizeof(XdiColMeta))

// The direct connection to DBRM that every request goes out on, or null.
// Its one writer is xdiSetShadowConn.
extern IpcConn* g_IpcConnDbrm;
extern IpcPhysicalID g_IpcId;
extern xi32 g_SqlId;

XdiRtn xdiConnectShadow(IpcEntity* ipcEntity, IpcPhysicalID ipcPhyId);
// The DBRM link is conn from now on: the connection that the monitor saw
// come up, or null once the IPC library has closed it (the library's own
// requests for a link set it too).
void xdiSetShadowConn(IpcConn* conn);
XdiRtn xdiCreateShadow(XdiTblMeta* tbl, XdiColMeta* col);
XdiRtn xdiInsertShadow(XdiTblMeta* tbl, xui8 vcId, xui32 rowId, void* dataPtr);
XdiRtn xdiUpdateShadow(XdiTblMeta* tbl, xui8 vcId, xui32 rowId, void* dataPtr);
XdiRtn xdiDeleteShadow(XdiTblMeta* tbl, xui8 vcId, xui32 rowId);
Boolean xdiSendIpcMsg(xui32 msgId, xui16 msgSize, IpcConn* dirConn, IpcMsg* msg);

// An outage of the DBRM link: from the first row request (insert, update,
// delete) that fails for want of the link (no connection object, one that
// is not up, or a message the IPC layer refuses) until a row request is
// sent again or xdiShadowLinkUp. Every request still answers as before;
// only the log changes, so that a stalled DBRM cannot flood it: the first
// failed row request of an outage writes its lines, the later ones write
// none and are counted, with a count line under the database module bit at
// MAJ at most once a second (on the event world's clock; a timer of the
// DBRM link's world writes the count still pending a second after the last
// line, so the last count comes without a further failure) and a total when
// the outage ends, after the count still pending. A second without a failure ends a burst: the next
// failed row request writes its lines again. A create request is rare and always logs.
//
// uTrue when the shadow request that just returned failed and was counted,
// not logged: its caller then leaves out its own failure line, which the
// outage's count stands for.
Boolean xdiShadowOutageQuiet();
// The DBRM link reports itself up: ends an outage with its total line. For
// the connection monitor, as the link can come back before any row changes.
void xdiShadowLinkUp();

// The send queue of the DBRM link: it holds what the link has not yet
// written while the process's back-pressure keeps it below its marks, so it
// is larger than the IPC library's fixed per-link queue.
#define XDI_SHADOW_QUEUE_LEN (2u * 1024u * 1024u)
// Bytes queued on the DBRM link (withSocket: also those DBRM has not yet
// acknowledged); 0 while there is no connected link.
xui32 xdiShadowQueuedBytes(Boolean withSocket = uFalse);
// Ends the DBRM link, whatever it holds, and asks for a new one: until it is
// up every request fails as for a link that is not up.
XdiRtn xdiRenewShadow();

#endif
