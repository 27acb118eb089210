// Inside the database layer: the log macro of its lines and the DISCONNECT
// that the connection object sends through the SQL side.
#ifndef VORM_XDIINTERNAL_H
#define VORM_XDIINTERNAL_H

#include "ULog.h"
#include "XdiAltibase.h"

// Every line of the layer: database module bit, "<operation>> " first.
#define XLOG(lev, who, fmt, ...) ULOG((lev), LOG_LIBXDI, "%s> " fmt, (who), ##__VA_ARGS__)

// Placed where a log line would show a password.
#define XDI_PASSWD_MASK "****"

// DISCONNECT (kind 2) on the name; its outcome is not examined.
void xdiSendDisconnect(const xc8* connName);

#endif
