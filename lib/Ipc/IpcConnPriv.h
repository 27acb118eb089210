// Closing and reconnecting connection records, shared by the connection
// sources of the library.
#ifndef VORM_IPCCONNPRIV_H
#define VORM_IPCCONNPRIV_H

#include "IpcConn.h"

// Closes a record with state: retained for reconnection with doNotDelete,
// else cleaned and its slot freed.
void ipcConnMakeClosed(IpcConn* conn, EnumIpcConnState state, Boolean doNotDelete);
// A failed handshake: an accepted record goes without report; a requested
// one is reported AUTH_FAIL, its socket closed and, when it asks for
// reconnection, requested again later.
void ipcConnAuthFailed(IpcConn* conn);
// Arms the 5000 ms reconnect timer of a retained record.
Boolean ipcConnArmRetry(IpcConn* conn, IpcTConnRetryInfo* info);
// A retained record after its close: requested at once when it was asked
// for again meanwhile, else its reconnect timer is armed.
void ipcConnRetry(IpcConn* conn, IpcTConnRetryInfo* info);
// Requests a retained record's connection now; uFalse when the request
// could not be made.
Boolean ipcConnRequestNow(IpcConn* conn, IpcTConnRetryInfo* info);

#endif
