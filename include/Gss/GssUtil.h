// Defaults of the synchronisation client, each read through a function of
// its own: the ZOZU port and loopback host, the commit and retry intervals
// and the queue threshold. uFalse (with a line) for a null output.
#ifndef VORM_GSSUTIL_H
#define VORM_GSSUTIL_H

#include "BkType.h"
#include "ComType.h"

#define GSS_ZOZU_PORT_PARAM "ZOZU_PORT"
#define GSS_ZOZU_PORT_DEF 30002
#define GSS_COMMIT_INTV_DEF 100   // msec
#define GSS_RETRY_INTV_DEF 1000   // msec
#define GSS_MAX_SYNC_JOB_DEF 1000 // waiting notices above which a commit is forced

// The loopback names by IP mode, and the numeric IPv6 address used where
// the IPv6 name does not resolve (stock Debian has no "localhost6").
#define GSS_LOOPBACK_V4 "localhost"
#define GSS_LOOPBACK_V6 "localhost6"
#define GSS_LOOPBACK_V6_NUM "::1"

// System parameter ZOZU_PORT (decimal, low 16 bits); 30002 when unreadable.
Boolean gssUtilGetPort(xui16* pPort);
// The loopback host of the IP mode of this host's IPC link set; buffLen must
// hold the name's length plus two.
Boolean gssUtilGetIP(BkIPvMode* ipmode, char* buff, xui32 buffLen);
Boolean gssUtilGetCommitIntv(xi64* intv);
Boolean gssUtilGetReTryIntv(xi64* intv);
Boolean gssUtilGetMaxSyncJob(xui32* pMaxSyncJob);

#endif
