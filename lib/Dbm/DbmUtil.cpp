/*
 * Collects connection settings from host name lookup and the Scfg configuration library.
 * dbmUtilGetConnInfo picks the loopback name and IP version to use, with an optional port and
 * connection count, and opens the configuration itself when it needs the port. dbmGetBlkInfo fills
 * a record about one block instance and does not open the configuration, so that is left to its
 * caller. Both return uFalse on failure and may by then have written some of their outputs.
 */
#include "DbmUtil.h"

#include "BkUtilSock.h"
#include "CfgSHMMng.h"
#include "DbmLog.h"
#include "Scfg.h"
#include "ULog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char* const kHostV6 = "localhost6";
const char* const kHostV4 = "localhost";
} // namespace

// host must have room for DBM_HOST_LEN bytes. port may be null, which skips the configuration
// altogether; connNum is filled just when port is given as well.
Boolean dbmUtilGetConnInfo(BkIPvMode* ipmode, xc8* host, xui16* port, xui32* connNum) {
    DBMLOG("DbmUtil", LOG_DEB1, __func__, "###BEGIN###");
    BkAddr addr;
    memset(&addr, 0, sizeof addr);
    // The lookup serves as a test of whether the name resolves; the address itself is not used.
    // IPv6 is tried first, and IPv4 is the fallback.
    if (bkUtilSetAddrFromHostName(bkIPvModeV6, kHostV6, &addr, 0) == bkRtn_SUCCESS) {
        snprintf(host, DBM_HOST_LEN, "%s", kHostV6);
        *ipmode = bkIPvModeV6;
        DBMLOG("DbmUtil", LOG_DEB0, __func__, "IPv6 conn: host(%s), ipmode(%d)", host, *ipmode);
    } else if (bkUtilSetAddrFromHostName(bkIPvModeV4, kHostV4, &addr, 0) == bkRtn_SUCCESS) {
        snprintf(host, DBM_HOST_LEN, "%s", kHostV4);
        *ipmode = bkIPvModeV4;
        DBMLOG("DbmUtil", LOG_DEB0, __func__, "IPv4 conn: host(%s), ipmode(%d)", host, *ipmode);
    } else {
        DBMLOG("DbmUtil", LOG_MIN, __func__,
               "bkUtilSetAddrFromHostName failed: cannot find these hostname(%s, %s)", kHostV6,
               kHostV4);
        return uFalse;
    }
    if (port != nullptr) {
        // Closing the library is left to whoever opened it: other parts of
        // the process may still be reading the segment.
        bool wasOpen = scfgIsOpen();
        ScfgRtn r = scfgOpen();
        if (r != scfgRtnSucc) {
            DBMLOG("DbmUtil", LOG_MIN, __func__, "scfgOpen failed(%d:%s)", r,
                   scfgRtn2Str(r, nullptr));
            return uFalse;
        }
        xc8 value[64];
        // A missing parameter is not a failure: the default port is used and the call still
        // succeeds.
        if (gShmMng.mGetSysParam(DBM_PORT_PARAM, value, sizeof value)) {
            *port = static_cast<xui16>(atoi(value));
            DBMLOG("DbmUtil", LOG_DEB0, __func__, "port(%d)", *port);
        } else {
            *port = DBM_DEFAULT_PORT;
            DBMLOG("DbmUtil", LOG_MIN, __func__,
                   "mGetSysParam DBM_PORT_NAME(%s) failed, so use DBM_DEFAULT_PORT(%d)",
                   DBM_PORT_PARAM, DBM_DEFAULT_PORT);
        }
        if (!wasOpen)
            scfgClose();
        if (connNum != nullptr)
            *connNum = DBM_CONN_NUM;
    }
    DBMLOG("DbmUtil", LOG_DEB0, __func__, "succeed: host(%s) port(%d)", host,
           port != nullptr ? *port : 0);
    DBMLOG("DbmUtil", LOG_DEB1, __func__, "###END###");
    return uTrue;
}

// The order of the lookups matters, as later ones use earlier results: the host ID selects the
// local address, the IPC ID selects the port and the block ID selects the maximum stamp. The first
// failure stops the sequence and leaves the remaining fields untouched.
Boolean dbmGetBlkInfo(const xc8* blkName, xInstID instId, DbmBlkInfo* b) {
    DBMLOG("DbmUtil", LOG_DEB1, __func__, "###BEGIN###");
    if (blkName == nullptr || b == nullptr)
        return uFalse;
    // The stored name is cut to fit the field, but the lookups below use the full blkName.
    snprintf(b->mBlkName, sizeof b->mBlkName, "%s", blkName);
    if (scfgGetBlkID(blkName, &b->mBlkId) != scfgRtnSucc) {
        DBMLOG("DbmUtil", LOG_MAJ, __func__, "scfgGetBlkID failed: blkName(%s)", b->mBlkName);
        return uFalse;
    }
    b->mInstId = instId;
    if (scfgGetMyIpcID(blkName, instId, &b->mIpcId) != scfgRtnSucc) {
        DBMLOG("DbmUtil", LOG_MAJ, __func__, "scfgGetMyIpcID failed: blkName(%s) instId(%d)",
               b->mBlkName, instId);
        return uFalse;
    }
    if (scfgGetMyHostID(&b->mHostId) != scfgRtnSucc) {
        DBMLOG("DbmUtil", LOG_MAJ, __func__, "scfgGetMyHostID failed");
        return uFalse;
    }
    if (scfgGetHostIpcAddr(b->mHostId, &b->mIpMode, b->mLocalIp, sizeof b->mLocalIp) !=
        scfgRtnSucc) {
        DBMLOG("DbmUtil", LOG_MAJ, __func__, "scfgGetHostIpcAddr failed: hostId(%d)", b->mHostId);
        return uFalse;
    }
    if (scfgGetBlkInstPort(b->mIpcId, &b->mPort) != scfgRtnSucc) {
        DBMLOG("DbmUtil", LOG_MAJ, __func__, "scfgGetBlkInstPort failed");
        return uFalse;
    }
    if (scfgGetBlkMaxStamp(b->mBlkId, &b->mMaxStamp) != scfgRtnSucc) {
        DBMLOG("DbmUtil", LOG_MAJ, __func__, "scfgGetBlkMaxStamp failed: blkId(%u)", b->mBlkId);
        return uFalse;
    }
    // Ensures that the address is terminated before the log line prints it as a string.
    b->mLocalIp[sizeof b->mLocalIp - 1] = '\0';
    DBMLOG("DbmUtil", LOG_CRIT, __func__,
           "blkName(%s) blkId(%u) instId(%d) ipcId(0x%08x:%s) hostId(%d) localIp(%s) port(%d) "
           "maxStamp(%u)",
           b->mBlkName, b->mBlkId, b->mInstId, b->mIpcId.ipcid_i, ipcID2Str(&b->mIpcId), b->mHostId,
           b->mLocalIp, b->mPort, b->mMaxStamp);
    DBMLOG("DbmUtil", LOG_DEB1, __func__, "###END###");
    return uTrue;
}
