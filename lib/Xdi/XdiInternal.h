// Inside the database layer: the log macro of its lines, the statement record
// of every embedded-SQL call and the DISCONNECT that the connection object
// sends through the SQL side.
#ifndef VORM_XDIINTERNAL_H
#define VORM_XDIINTERNAL_H

#include "XdiAltibase.h"
#include "XdiLog.h"

// Placed where a log line would show a password.
#define XDI_PASSWD_MASK "****"

// One statement record of the given kind with the fields given, zero
// elsewhere, run on conn (xdiEsqlDo adds the common fields).
void xdiEsqlRun(xc8* conn, xi32 kind, const xc8* stmt = nullptr, const xc8* stmtName = nullptr,
                const xc8* curName = nullptr, ulpHostVar* hv = nullptr, xi32 hvCnt = 0,
                xi32 sqlinfo = 0);

// DISCONNECT (kind 2) on the name; its outcome is not examined.
void xdiSendDisconnect(const xc8* connName);

#endif
