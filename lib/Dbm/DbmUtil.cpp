#include "DbmUtil.h"

#include "BkUtilSock.h"
#include "CfgSHMMng.h"
#include "DbmLog.h"
#include "Scfg.h"
#include "ULog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define UTIL_LOG(lev, ...) dbmLogMsg("DbmUtil", __LINE__, __func__, LOG_APP, (lev), __VA_ARGS__)

namespace {
const char* const kHostV6 = "localhost6";
const char* const kHostV4 = "localhost";
} // namespace

Boolean dbmUtilGetConnInfo(BkIPvMode* ipmode, xc8* host, xui16* port, xui32* connNum) {
    UTIL_LOG(LOG_DEB1, "###BEGIN###");
    BkAddr addr;
    memset(&addr, 0, sizeof addr);
    if (bkUtilSetAddrFromHostName(bkIPvModeV6, kHostV6, &addr, 0) == bkRtn_SUCCESS) {
        snprintf(host, DBM_HOST_LEN, "%s", kHostV6);
        *ipmode = bkIPvModeV6;
        UTIL_LOG(LOG_DEB0, "IPv6 conn: host(%s), ipmode(%d)", host, *ipmode);
    } else if (bkUtilSetAddrFromHostName(bkIPvModeV4, kHostV4, &addr, 0) == bkRtn_SUCCESS) {
        snprintf(host, DBM_HOST_LEN, "%s", kHostV4);
        *ipmode = bkIPvModeV4;
        UTIL_LOG(LOG_DEB0, "IPv4 conn: host(%s), ipmode(%d)", host, *ipmode);
    } else {
        UTIL_LOG(LOG_MIN, "bkUtilSetAddrFromHostName failed: cannot find these hostname(%s, %s)",
                 kHostV6, kHostV4);
        return uFalse;
    }
    if (port != nullptr) {
        // Closing the library is left to whoever opened it: other parts of
        // the process may still be reading the segment.
        bool wasOpen = scfgIsOpen();
        ScfgRtn r = scfgOpen();
        if (r != scfgRtnSucc) {
            UTIL_LOG(LOG_MIN, "scfgOpen failed(%d:%s)", r, scfgRtn2Str(r, nullptr));
            return uFalse;
        }
        xc8 value[64];
        if (gShmMng.mGetSysParam(DBM_PORT_PARAM, value, sizeof value)) {
            *port = static_cast<xui16>(atoi(value));
            UTIL_LOG(LOG_DEB0, "port(%d)", *port);
        } else {
            *port = DBM_DEFAULT_PORT;
            UTIL_LOG(LOG_MIN, "mGetSysParam DBM_PORT_NAME(%s) failed, so use DBM_DEFAULT_PORT(%d)",
                     DBM_PORT_PARAM, DBM_DEFAULT_PORT);
        }
        if (!wasOpen)
            scfgClose();
        if (connNum != nullptr)
            *connNum = DBM_CONN_NUM;
    }
    UTIL_LOG(LOG_DEB0, "succeed: host(%s) port(%d)", host, port != nullptr ? *port : 0);
    UTIL_LOG(LOG_DEB1, "###END###");
    return uTrue;
}

Boolean dbmGetBlkInfo(const xc8* blkName, xInstID instId, DbmBlkInfo* b) {
    UTIL_LOG(LOG_DEB1, "###BEGIN###");
    if (blkName == nullptr || b == nullptr)
        return uFalse;
    snprintf(b->mBlkName, sizeof b->mBlkName, "%s", blkName);
    if (scfgGetBlkID(blkName, &b->mBlkId) != scfgRtnSucc) {
        UTIL_LOG(LOG_MAJ, "scfgGetBlkID failed: blkName(%s)", b->mBlkName);
        return uFalse;
    }
    b->mInstId = instId;
    if (scfgGetMyIpcID(blkName, instId, &b->mIpcId) != scfgRtnSucc) {
        UTIL_LOG(LOG_MAJ, "scfgGetMyIpcID failed: blkName(%s) instId(%d)", b->mBlkName, instId);
        return uFalse;
    }
    if (scfgGetMyHostID(&b->mHostId) != scfgRtnSucc) {
        UTIL_LOG(LOG_MAJ, "scfgGetMyHostID failed");
        return uFalse;
    }
    if (scfgGetHostIpcAddr(b->mHostId, &b->mIpMode, b->mLocalIp, sizeof b->mLocalIp) !=
        scfgRtnSucc) {
        UTIL_LOG(LOG_MAJ, "scfgGetHostIpcAddr failed: hostId(%d)", b->mHostId);
        return uFalse;
    }
    if (scfgGetBlkInstPort(b->mIpcId, &b->mPort) != scfgRtnSucc) {
        UTIL_LOG(LOG_MAJ, "scfgGetBlkInstPort failed");
        return uFalse;
    }
    if (scfgGetBlkMaxStamp(b->mBlkId, &b->mMaxStamp) != scfgRtnSucc) {
        UTIL_LOG(LOG_MAJ, "scfgGetBlkMaxStamp failed: blkId(%u)", b->mBlkId);
        return uFalse;
    }
    b->mLocalIp[sizeof b->mLocalIp - 1] = '\0';
    UTIL_LOG(LOG_CRIT,
             "blkName(%s) blkId(%u) instId(%d) ipcId(0x%08x:%s) hostId(%d) localIp(%s) port(%d) "
             "maxStamp(%u)",
             b->mBlkName, b->mBlkId, b->mInstId, b->mIpcId.ipcid_i, ipcID2Str(&b->mIpcId),
             b->mHostId, b->mLocalIp, b->mPort, b->mMaxStamp);
    UTIL_LOG(LOG_DEB1, "###END###");
    return uTrue;
}
