// The platform's callbacks into the process (VormHandlers.h).
#include "VormHandlers.h"

#include "DbmEntity.h"
#include "DbmLog.h"
#include "DhEntity.h"
#include "HaUtil.h"
#include "IpcConn.h"
#include "IpcUtil.h"
#include "SldApp.h"
#include "SldLocRecon.h"
#include "SldTrace.h"
#include "T_SIPMSGLD.h"
#include "ULog.h"
#include "VormLog.h"
#include "XdiApp.h"

#include <cstdio>
#include <cstdlib>

static bool isActive(HaStatus s) {
    return s == haStatus_ACTIVE || s == haStatus_ACT_ALONE;
}
static bool isStandby(HaStatus s) {
    return s == haStatus_STANDBY || s == haStatus_SBY_ALONE;
}

void hHaStatusChanged(HaEvent* ev) {
    SLD_TRACE();
    if (ev == nullptr)
        return;
    xc8 oldSts[20];
    xc8 curSts[20];
    HaStatus cur = ev->u.mStatus.mCurStatus;
    HaStatus old = ev->u.mStatus.mOldStatus;
    snprintf(oldSts, sizeof(oldSts), "%s", haStatus2Str(old, nullptr));
    snprintf(curSts, sizeof(curSts), "%s", haStatus2Str(cur, nullptr));
    VLOG(LOG_CRIT, "HA STATUS CHANGED: %s => %s", oldSts, curSts);
    if (gSldApp == nullptr)
        return;
    if (isActive(cur)) {
        if (!isActive(old))
            gSldApp->mDoActive();
    } else if (isStandby(cur)) {
        if (!isStandby(old))
            gSldApp->mDoStandby();
    }
}

void hHaService(HaEvent*) {
    SLD_TRACE();
    VLOG(LOG_CRIT, "hHaService(): do nothing");
}

// The DBRM link counts whatever relay channel it came over.
static bool isDbrmConn(const IpcConn* conn) {
    if (g_DbmEntity == nullptr)
        return false;
    const IpcPhysicalIDStruct& a = conn->mPhID.u;
    const IpcPhysicalIDStruct& b = g_DbmEntity->mDbrmDstId.u;
    return a.mChoice == b.mChoice && a.mHostID == b.mHostID && a.mBlkID == b.mBlkID &&
           a.mInstID == b.mInstID;
}

// What DBRM's link ended with that DBRM may not have applied is written by
// key: the reconciliation's timer looks soon.
static void dbrmLost() {
    if (gSldApp != nullptr && gSldApp->mLocRecon != nullptr)
        gSldApp->mLocRecon->mDbrmLost();
}

void hIpcEventMon(IpcEntity* entity, IpcConn* conn, EnumIpcConnState cst) {
    SLD_TRACE();
    if (conn == nullptr || cst == IpcConnState_INIT) {
        VLOG(LOG_MIN, "FAIL! Input parameter is NULL");
        return;
    }
    if (!isDbrmConn(conn))
        return;
    switch (cst) {
    case IpcConnState_CONNECTED:
        xdiSetShadowConn(conn);
        // An outage of the link ends here: its count goes to the log.
        xdiShadowLinkUp();
        VLOG(LOG_MAJ, "IpcConnState_CONNECTED with DBRM");
        // Room beyond the marks at which table control stops taking requests.
        if (ipcResizeOutBuff(conn, XDI_SHADOW_QUEUE_LEN, uFalse) != ipcRtn_SUCCESS)
            VLOG(LOG_MAJ, "FAIL! ipcResizeOutBuff(%u) with DBRM", XDI_SHADOW_QUEUE_LEN);
        if (initShadow() != uTrue) {
            VLOG(LOG_CRIT, "FAIL! initShadow()");
            exit(1);
        }
        // Rows whose mirror requests were lost while the link was away
        // follow the segment again.
        if (gSldApp != nullptr && gSldApp->mLocRecon != nullptr)
            gSldApp->mLocRecon->mDbrmConnected();
        break;
    case IpcConnState_CLOSE:
        xdiSetShadowConn(nullptr);
        dbmLogMsg(__FILE_NAME__, __LINE__, "hIpcEventMon", LOG_APP, LOG_MAJ,
                  "IpcConnState_CLOSE with DBRM");
        dbrmLost();
        break;
    case IpcConnState_ABORT:
        xdiSetShadowConn(nullptr);
        dbmLogMsg(__FILE_NAME__, __LINE__, "hIpcEventMon", LOG_APP, LOG_MAJ,
                  "IpcConnState_ABORT with DBRM");
        xdiConnectShadow(entity, g_DbmEntity->mDbrmDstId);
        dbrmLost();
        break;
    default:
        // The IPC library closes the link on these states too: never keep a
        // pointer to it. An overflow leaves the link up.
        if (g_IpcConnDbrm == conn && (cst == IpcConnState_CANCEL || cst == IpcConnState_FDMAX ||
                                      cst == IpcConnState_AUTH_FAIL)) {
            xdiSetShadowConn(nullptr);
            dbrmLost();
        }
        dbmLogMsg(__FILE_NAME__, __LINE__, "hIpcEventMon", LOG_APP, LOG_MAJ,
                  "Unknown IpcConnState(%s) with DBRM", ipcUtilConnState2Str(cst));
        if (cst == IpcConnState_OVERFLOW)
            VLOG(LOG_CRIT, "queue to DBRM overflowed [queued=%u]: a mirror request is lost",
                 xdiShadowQueuedBytes());
        // Mirror requests were dropped: the rows follow the segment again
        // once the queue has room.
        if (cst == IpcConnState_OVERFLOW && gSldApp != nullptr && gSldApp->mLocRecon != nullptr)
            gSldApp->mLocRecon->mRequest("DBRM send queue overflow");
        break;
    }
}

// The result's enumerator name; no name for a value beyond the enumeration.
static const xc8* shadowRtnText(XdiRtn rtn) {
    long long v = (long long)rtn;
    return v >= xdiRtn_SUCCESS && v <= xdiRtn_MAXIMUM ? xdiRtn2Str(rtn) : "";
}

Boolean initShadow() {
    SLD_TRACE();
    if (gSldApp == nullptr || gSldApp->mDhMgr == nullptr)
        return uFalse;
    const DhLocTablesRows& tables = gSldApp->mDhMgr->mGetLocTablesRows();
    if (!tables.mHaveLocTables()) {
        // A worker whose segment could not be attached anew has no tables
        // to size them by, and executes nothing meanwhile: the hub makes
        // them, and this worker at its next DBRM link.
        if (gSldApp->mMyInfo.mInstId == 1) {
            VLOG(LOG_MAJ, "shadow tables not made: no segment attached");
            return uTrue;
        }
        return uFalse;
    }
    xui32 maxUid = tables.mLocCapacity(false);
    xui32 maxUidWc = tables.mLocCapacity(true);
    VLOG(LOG_DEB3, "maxUidNum(%u) maxUidWcNum(%u)", maxUid, maxUidWc);
    SLD_SIPMSG_LDINFO_TBL loc;
    XdiRtn rtn = loc.mCreateShadow((xi32)maxUid);
    if (rtn != xdiRtn_SUCCESS) {
        VLOG(LOG_MIN, "FAIL! SLD_SIPMSG_LDINFO_TBL->mCreateShadow(). err(%u:%s)", (xui32)rtn,
             shadowRtnText(rtn));
        return uFalse;
    }
    SLD_UID_WCARD_TBL wc;
    rtn = wc.mCreateShadow((xi32)maxUidWc);
    if (rtn != xdiRtn_SUCCESS) {
        VLOG(LOG_MIN, "FAIL! SLD_UID_WCARD_TBL->mCreateShadow(). err(%u:%s)", (xui32)rtn,
             shadowRtnText(rtn));
        return uFalse;
    }
    return uTrue;
}

void handleDbm(DbmEvent* event) {
    SLD_TRACE();
    if (event == nullptr) {
        VLOG(LOG_MAJ, "FAIL! event is null");
        return;
    }
    VLOG(LOG_INFO, "DB EVENT: %s", dbmEvent2Str(event));
    if (event->mType == dbmEventType_DB_STATUS_CHANGED) {
        xc8 oldSts[64];
        xc8 curSts[64];
        dbmStatus2Str(event->u.mStatus.mOldStatus, oldSts);
        dbmStatus2Str(event->u.mStatus.mCurStatus, curSts);
        VLOG(LOG_CRIT, "DB STATUS CHANGED: [%s] => [%s]", oldSts, curSts);
        dbmHndEvent(event);
        // The database in use abnormal, the named host to be used: the host
        // left may miss what the active hub writes from now on.
        const xui16 named = event->u.mStatus.mDbHostIdx;
        const DbmStatus cur = event->u.mStatus.mCurStatus;
        if ((cur == dbmStatus_DB_NORMAL || cur == dbmStatus_DB_ABNORMAL) && named < 2 &&
            gSldApp != nullptr && gSldApp->mDhMgr != nullptr)
            gSldApp->mDhMgr->mGetLocDb().mDbStatusReported(cur == dbmStatus_DB_ABNORMAL, named);
    } else {
        VLOG(LOG_WARN, "event(%s) is not implemented", dbmEventType2Str(event->mType));
    }
}
