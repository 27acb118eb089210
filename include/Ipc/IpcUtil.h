// Texts of IPC addresses, message heads, results and the library's
// enumerations, and small helpers: the connection-state mapping, the
// shared-memory key look-up and the library's version entry.
//
// Every to-string function that takes obuff writes there when given one
// (obuff must hold IPC_ADDR_STR_LEN bytes) and returns it; otherwise it
// writes into a static buffer of its own that the next call overwrites.
// ipcUtilAddrID2Str and ipcUtilMsgHead2Str reuse the static buffers of the
// three address functions. Nothing here is re-entrant; one thread uses it.
#ifndef VORM_IPCUTIL_H
#define VORM_IPCUTIL_H

#include "BkCTCP.h"
#include "IpcType.h"

// An address text with its terminator needs at most 85 bytes.
#define IPC_ADDR_STR_LEN 128
#define IPC_HEAD_STR_LEN 320

xc8* ipcUtilPhAddID2Str(IpcPhysicalID pid, xc8* obuff);
xc8* ipcUtilVirServerID2Str(IpcVirServerID vsid, xc8* obuff);
xc8* ipcUtilVirClustID2Str(IpcVirClustID vcid, xc8* obuff);
xc8* ipcUtilAddrID2Str(IpcAddrID addr, xc8* obuff);
xc8* ipcUtilMsgHead2Str(IpcMsgHead* head);

xc8* ipcUtilAddrChoice2Str(EnumIpcAddrChoice choice);
xc8* ipcUtilEntityChoice2Str(EnumIpcEntityChoice choice);
xc8* ipcUtilConnClass2Str(EnumIpcConnClass cls);
xc8* ipcUtilConnWith2Str(EnumIpcConnWith with);
xc8* ipcUtilConnState2Str(EnumIpcConnState state);
xc8* ipcUtilHostState2Str(EnumIpcHostState state);
xc8* ipcUtilBlkState2Str(EnumIpcBlkState state);
xc8* ipcRtn2Str(IpcRtn rtn);

// States 0..7 of the connection service map to the IPC state of the same
// number; any other logs and gives IpcConnState_INIT.
IpcConnState ipcUtilBkCTCPSt2IpcSt(BkCTCPState state);
// The socket descriptor of a TCP connection; -1, with a line, for a
// connection of another kind or one whose information cannot be read.
xi32 ipcUtilGetConnFd(IpcConn* conn);

Boolean ipcUtilIsVirtualAddr(IpcAddrID addr);

// The named shared-memory key from the configuration client; 0 for none.
xui32 ipcUtilReadShmKey(const xc8* keyName);

// rel and ver must hold 28 bytes, tim 20.
void libIpcVer(char* rel, char* ver, char* tim);

#endif
