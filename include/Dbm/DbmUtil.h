// Look-ups of the database status library: the loopback address and port of
// a local server, and a block instance's data from the configuration segment.
#ifndef VORM_DBMUTIL_H
#define VORM_DBMUTIL_H

#include "BkType.h"
#include "ScfgType.h"

#define DBM_PORT_PARAM "DMB_PORT"
#define DBM_DEFAULT_PORT 11245
#define DBM_CONN_NUM 32
#define DBM_HOST_LEN 11 // "localhost6" and its NUL

enum DbmBlkStatus : xi32 { dbmBlkStatus_INIT = 0, dbmBlkStatus_NORM = 1 };

// A block instance as the configuration segment describes it.
struct DbmBlkInfo {
    DbmBlkStatus mBlkStatus; // not written by dbmGetBlkInfo
    xc8 mBlkName[64];
    xBlockID mBlkId;
    xInstID mInstId;
    IpcID mIpcId;
    xHostID mHostId;
    BkIPvMode mIpMode;
    xc8 mLocalIp[47];
    xui16 mPort;
    xui32 mMaxStamp;
};

// host needs DBM_HOST_LEN bytes; port and connNum may be null. The
// configuration library is opened for the port and closed again only when
// this call opened it.
Boolean dbmUtilGetConnInfo(BkIPvMode* ipmode, xc8* host, xui16* port, xui32* connNum);
// The configuration library must be open. Stops at the first failed look-up.
Boolean dbmGetBlkInfo(const xc8* blkName, xInstID instId, DbmBlkInfo* blkInfo);

#endif
