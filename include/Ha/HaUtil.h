// Settings of the HA daemon link: the daemon's loopback address and port,
// the link interval and the link sets of the configuration source. The HA
// segment's key (haUtilGetShmKey) is declared with the segment, HaShm.h.
#ifndef VORM_HAUTIL_H
#define VORM_HAUTIL_H

#include "BkType.h"
#include "HaCfg.h"
#include "HaShm.h"

#define HA_PORT_PARAM "HA_PORT"
#define HA_DEF_PORT 11244
#define HA_LINK_INTERVAL_PARAM "HA_LINK_INTERVAL"
#define HA_DEF_LINK_INTERVAL_MSEC 1000
#define HA_CONN_NUM 32
// The loopback host names, tried in this order.
#define HA_LOOPBACK_V6 "ip6-localhost"
#define HA_LOOPBACK_V4 "localhost"
// Room for the host name haUtilGetConnInfo writes.
#define HA_HOST_LEN 64

// The daemon's address: the IPv6 loopback name when it resolves, else the
// IPv4 one; both unresolved leave ipmode, host and port untouched and give
// uFalse. port (when given): HA_PORT of the configuration source, else
// 11244; asked for without ipmode and host, only the port is looked up.
// connNum (when given): 32. host must hold HA_HOST_LEN bytes.
Boolean haUtilGetConnInfo(BkIPvMode* ipmode, xc8* host, xui16* port, xui32* connNum);
// HA_LINK_INTERVAL (seconds) in milliseconds, else 1000.
void haUtilGetLinkInfo(xui32* interval);
// The configuration source's link set with that id (null when none).
void haUtilGetLinkList(xui32 linkSetID, HaCfgLinkSet** pCfgLinkSet);

#endif
