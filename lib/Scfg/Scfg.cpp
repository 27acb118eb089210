// The configuration client's frame (open, close, results, formatters), its
// system-parameter and key look-ups, and the publishing of this process's
// block status: start-up mark, version texts and the heartbeat that also
// adopts the log words the supervisor sets in the record.
#include "Scfg.h"

#include "BkTTm.h"
#include "CfgSHMMng.h"
#include "GenType.h"
#include "ScfgBlkSts.h"
#include "ScfgLog.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// The library's open flag: one close by any user closes it for all.
static Boolean gIsOpen = uFalse;

// ------------------------------------------------------------ results

const xc8* scfgRtn2Str(ScfgRtn rtn, xc8* buf) {
    static const xc8* fn = "scfgRtn2Str";
    TRACE_START(fn);
    if ((xi32)rtn < 0 || (xi32)rtn >= scfgRtnEND) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]invailed rtn code (%d)", fn, (int)rtn);
        return nullptr;
    }
    if (buf == nullptr)
        return SCFG_RTN_STR[rtn];
    scfgCopyText(buf, 10, SCFG_RTN_STR[rtn], sizeof(SCFG_RTN_STR[rtn]));
    TRACE_END(fn);
    return buf;
}

// The caller's log text of a result; "" keeps %s safe for an unknown value.
static const xc8* rtnText(ScfgRtn r) {
    const xc8* s = scfgRtn2Str(r, nullptr);
    return s != nullptr ? s : "";
}

// ------------------------------------------------------------ open, close

ScfgRtn scfgOpen() {
    static const xc8* fn = "scfgOpen";
    TRACE_START(fn);
    if (gIsOpen) {
        SCFGLOG(LOG_CRIT, "[SETUP][%s]SCFG Lib is already opened!!", fn);
        return scfgRtnSucc;
    }
    if (!gShmMng.mOpenSHM(CFGDA_APP_MODE)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]FAIL TO OPEN SCFG LIB", fn);
        return scfgRtnFail;
    }
    gIsOpen = uTrue;
    return scfgCallEnd(fn);
}

ScfgRtn scfgClose() {
    static const xc8* fn = "scfgClose";
    TRACE_START(fn);
    if (!gIsOpen) {
        SCFGLOG(LOG_WARN, "[WARN][%s]SCFG Lib is already closed", fn);
        return scfgRtnFail;
    }
    if (!gShmMng.mCloseSHM()) {
        SCFGLOG(LOG_WARN, "[WARN][%s]FAIL TO CLOSE SCFG LIB", fn);
        return scfgRtnFail;
    }
    gIsOpen = uFalse;
    SCFGLOG(LOG_CRIT, "[FLOW][%s]Success to close scfg lib", fn);
    return scfgCallEnd(fn);
}

Boolean scfgIsOpen() {
    return gIsOpen;
}

// ------------------------------------------------------------ library information

// The two header texts; neither tests the open flag, only the manager's state.
static const xc8* libText(const xc8* fn, bool crtTime, xc8* buf, xc8* own, xsize_t ownSize) {
    TRACE_START(fn);
    LibInfo info;
    if (!gShmMng.mGetLibInfo(&info)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get scfg lib info", fn);
        return nullptr;
    }
    const xc8* text = crtTime ? info.mCrtTimeStr : info.mVersionStr;
    if (buf != nullptr) {
        scfgCopyText(buf, SCFG_NAME_LEN, text, SCFG_NAME_LEN);
        SCFGLOG(LOG_DEB2, "[DUMP][%s]%s", fn, buf);
        TRACE_END(fn);
        return buf;
    }
    scfgCopyText(own, ownSize, text, SCFG_NAME_LEN);
    TRACE_END(fn);
    return own;
}

const xc8* scfgGetLibCrtTime(xc8* buf) {
    static xc8 own[2048];
    return libText("scfgGetLibCrtTime", true, buf, own, sizeof(own));
}

const xc8* scfgGetLibVersion(xc8* buf) {
    static xc8 own[2048];
    return libText("scfgGetLibVersion", false, buf, own, sizeof(own));
}

ScfgRtn scfgGetSignature(xui64* pSignature) {
    static const xc8* fn = "scfgGetSignature";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(pSignature, "pSignature")});
        rc != scfgRtnSucc)
        return rc;
    xui64 sig = 0;
    if (!gShmMng.mGetSignature(&sig)) {
        SCFGLOG(LOG_WARN, "[WARN][%s] get Signature Fail", fn);
        return scfgRtnFail;
    }
    *pSignature = sig;
    SCFGLOG(LOG_DEB2, "[DUMP][%s]signature:%llu", fn, (unsigned long long)sig);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetLoadingStatus(Boolean* isComplete) {
    static const xc8* fn = "scfgGetLoadingStatus";
    if (const ScfgRtn rc = scfgCallStart(fn, {}); rc != scfgRtnSucc)
        return rc;
    // The manager refuses a null pointer itself: that is a failure here.
    if (!gShmMng.mGetLoadingStatus(isComplete)) {
        SCFGAPPLOG(LOG_MIN, "<%s> : get loading status fail", fn);
        return scfgRtnFail;
    }
    return scfgCallEnd(fn);
}

// ------------------------------------------------------------ formatters

// A row of a text table, or "?" for a value the supervisor never writes.
template <xsize_t N> static const xc8* rowOf(const xc8 (&tbl)[N][64], xi32 v) {
    return v >= 0 && (xsize_t)v < N ? tbl[v] : "?";
}

const xc8* scfgUtilBlkSts2Str(BlkSts* blkSts) {
    static xc8 buf[1024];
    if (blkSts == nullptr)
        return "";
    IpcID id = blkSts->mIpcID;
    const xc8* idText = ipcID2Str(&id);
    snprintf(buf, sizeof(buf), "%s sts(%s) tmID(%u) pid(%u)", idText,
             rowOf(SCFG_BLK_STS_STR, blkSts->mBlkSts), blkSts->mTmID, (unsigned)blkSts->mPid);
    return buf;
}

const xc8* scfgUtilTimeStamp2Str(xTimeStamp time) {
    static xc8 buf[124];
    struct tm t;
    if (localtime_r(&time, &t) == nullptr) {
        snprintf(buf, sizeof(buf), "----/--/-- --:--:--");
        return buf;
    }
    snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

const xc8* scfgLinkSet2Str(LinkSet* linkSet) {
    static xc8 buf[1024];
    buf[0] = 0;
    if (linkSet == nullptr)
        return "";
    // The record may come straight from the segment: bound its texts.
    xc8 name[SCFG_NAME_LEN], ip[SCFG_IPADDR_LEN], mask[SCFG_IPADDR_LEN];
    scfgCopyText(name, sizeof(name), linkSet->mName, sizeof(linkSet->mName));
    scfgCopyText(ip, sizeof(ip), linkSet->mHostIP, sizeof(linkSet->mHostIP));
    scfgCopyText(mask, sizeof(mask), linkSet->mHostIPMask, sizeof(linkSet->mHostIPMask));
    snprintf(buf, sizeof(buf), "Link(%s:%u) hostID(%u) HostIP(%s:%s) linkNum(%u)", name,
             linkSet->mID, linkSet->mHostID, ip, mask, linkSet->mLinkList.mCnt);
    return buf;
}

// ------------------------------------------------------------ system parameters and keys

// Reads the parameter into a 64-byte copy with the manager's sized read (a
// record's value always fits there); the caller then decides on its own size.
// An optional parameter (quiet) that is not set gives no line.
static ScfgRtn readParam(const xc8* fn, const xc8* name, xc8* value, xc8 (&copy)[SCFG_NAME_LEN],
                         Boolean quiet = uFalse) {
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgText(name, "name"), scfgPtr(value, "value")});
        rc != scfgRtnSucc)
        return rc;
    if (quiet ? !gShmMng.mGetOptSysParam(name, copy, sizeof(copy))
              : !gShmMng.mGetSysParam(name, copy, sizeof(copy))) {
        if (!quiet)
            SCFGLOG(LOG_WARN, "[WARN][%s] param(%s) not exist", fn, name);
        return scfgRtnNotExist;
    }
    return scfgRtnSucc;
}

static ScfgRtn deliverParam(const xc8* fn, const xc8* name, xc8* value, size_t size,
                            const xc8* copy) {
    const size_t len = strlen(copy);
    if (size <= len) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]buf size(%d) is less then sub name (%d)", fn, (int)size,
                (int)len);
        return scfgRtnBadVal;
    }
    memcpy(value, copy, len + 1);
    SCFGLOG(LOG_DEB2, "[DUMP][%s] param(%s) value(%s)", fn, name, scfgParamDumpValue(name, value));
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetSysParamValue(const xc8* name, xc8* value) {
    static const xc8* fn = "scfgGetSysParamValue";
    xc8 copy[SCFG_NAME_LEN];
    ScfgRtn r = readParam(fn, name, value, copy);
    if (r != scfgRtnSucc)
        return r;
    return deliverParam(fn, name, value, SCFG_NAME_LEN, copy);
}

ScfgRtn scfgGetSysParamValue(const xc8* name, xc8* value, size_t size) {
    static const xc8* fn = "scfgGetSysParamValue";
    xc8 copy[SCFG_NAME_LEN];
    ScfgRtn r = readParam(fn, name, value, copy);
    if (r != scfgRtnSucc)
        return r;
    return deliverParam(fn, name, value, size, copy);
}

ScfgRtn scfgGetOptSysParamValue(const xc8* name, xc8* value, size_t size) {
    static const xc8* fn = "scfgGetOptSysParamValue";
    xc8 copy[SCFG_NAME_LEN];
    ScfgRtn r = readParam(fn, name, value, copy, uTrue);
    if (r != scfgRtnSucc)
        return r;
    return deliverParam(fn, name, value, size, copy);
}

template <class Info>
static ScfgRtn getKey(const xc8* fn, const xc8* kind, const xc8* keyName, xui32* pKey,
                      Boolean (CfgSHMMng::*get)(const xc8*, Info*)) {
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(keyName, "keyName"), scfgPtr(pKey, "pKey")});
        rc != scfgRtnSucc)
        return rc;
    Info info;
    if (!(gShmMng.*get)(keyName, &info)) {
        SCFGLOG(LOG_WARN, "[WARN][%s] %sKey(%s) not exist", fn, kind, keyName);
        return scfgRtnNotExist;
    }
    *pKey = info.mKey;
    SCFGLOG(LOG_DEB2, "[DUMP][%s] %s(%s) Key = %x", fn, kind, keyName, info.mKey);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetShmKey(const xc8* keyName, xui32* pKey) {
    return getKey<ShmKeyInfo>("scfgGetShmKey", "Shm", keyName, pKey, &CfgSHMMng::mGetShmKeyInfo);
}

ScfgRtn scfgGetSemKey(const xc8* keyName, xui32* pKey) {
    return getKey<SemKeyInfo>("scfgGetSemKey", "Sem", keyName, pKey, &CfgSHMMng::mGetSemKeyInfo);
}

// ------------------------------------------------------------ block-status publishing
// Editors run under the list's lock (ScfgBlkSts.h): fields only, no logging.

namespace {

struct StartupEdit {
    xui32 logLev;
    xui32 logMask;
};

ScfgRtn editStartup(BlkSts* rec, void* arg) {
    const StartupEdit* a = static_cast<const StartupEdit*>(arg);
    rec->mComp = uTrue;
    rec->mLogLevel = a->logLev;
    rec->mLogMask = a->logMask;
    return scfgRtnSucc;
}

struct StampEdit {
    bool wasIncomplete;
    xui32 recLogLev;
    xui32 recLogMask;
};

ScfgRtn editStamp(BlkSts* rec, void* arg) {
    StampEdit* a = static_cast<StampEdit*>(arg);
    a->wasIncomplete = rec->mComp == 0;
    if (a->wasIncomplete)
        rec->mComp = uTrue;
    rec->mStamp = 0;
    a->recLogLev = rec->mLogLevel;
    a->recLogMask = rec->mLogMask;
    return scfgRtnSucc;
}

enum VersionRefusal { verOk, verRelease, verTime };

struct VersionEdit {
    const xc8* version;
    const xc8* time;
    VersionRefusal refused;
};

// Both texts are checked before either is written, so a refusal leaves the
// record as it was.
ScfgRtn editVersion(BlkSts* rec, void* arg) {
    VersionEdit* a = static_cast<VersionEdit*>(arg);
    const size_t vlen = strnlen(a->version, SCFG_NAME_LEN);
    if (vlen >= SCFG_NAME_LEN) {
        a->refused = verRelease;
        return scfgRtnFail;
    }
    const size_t tlen = strnlen(a->time, SCFG_NAME_LEN);
    if (tlen >= SCFG_NAME_LEN) {
        a->refused = verTime;
        return scfgRtnFail;
    }
    memcpy(rec->mVersion, a->version, vlen + 1);
    memcpy(rec->mCompileTime, a->time, tlen + 1);
    return scfgRtnSucc;
}

struct InfoEdit {
    pid_t pid;
    xTimeStamp loadTime;
};

ScfgRtn editInfo(BlkSts* rec, void* arg) {
    const InfoEdit* a = static_cast<const InfoEdit*>(arg);
    rec->mPid = a->pid;
    rec->mLoadTime = a->loadTime;
    return scfgRtnSucc;
}

// Logs the common failures of an update: no record (5) or the lock (1).
ScfgRtn updateFailed(const xc8* fn, ScfgRtn r, IpcID id) {
    if (r == scfgRtnNotExist)
        SCFGLOG(LOG_WARN, "[WARN][%s] invalid ipcID %s", fn, ipcID2Str(&id));
    else
        SCFGLOG(LOG_WARN, "[WARN][%s] update block status fail. %s", fn, ipcID2Str(&id));
    return r;
}

} // namespace

ScfgRtn scfgSetBlkStartupComp(IpcID ipcID) {
    static const xc8* fn = "scfgSetBlkStartupComp";
    if (const ScfgRtn rc = scfgCallStart(fn, {}); rc != scfgRtnSucc)
        return rc;
    StartupEdit e{g_logLev, g_procMask};
    ScfgRtn r = scfgBlkStsUpdateLocked(ipcID, editStartup, &e);
    if (r != scfgRtnSucc)
        return updateFailed(fn, r, ipcID);
    SCFGLOG(LOG_DEB2, "[DUMP][%s] %s startup complete OK", fn, ipcID2Str(&ipcID));
    return scfgCallEnd(fn);
}

ScfgRtn scfgSetBlkTimestamp(IpcID ipcID, Boolean logCheck) {
    static const xc8* fn = "scfgSetBlkTimestamp";
    if (const ScfgRtn rc = scfgCallStart(fn, {}); rc != scfgRtnSucc)
        return rc;
    StampEdit e{false, 0, 0};
    ScfgRtn r = scfgBlkStsUpdateLocked(ipcID, editStamp, &e);
    if (r != scfgRtnSucc)
        return updateFailed(fn, r, ipcID);
    if (e.wasIncomplete)
        SCFGLOG(LOG_DEB2, "[DUMP][%s] %s complete ", fn, ipcID2Str(&ipcID));
    if (logCheck) {
        // Level first: the mask line is gated by the level now in force.
        if (g_logLev != e.recLogLev) {
            SCFGAPPLOG(LOG_MAJ, "[LOG] level change (0x%08x) => (0x%08x)", g_logLev, e.recLogLev);
            g_logLev = e.recLogLev;
        }
        if (g_procMask != e.recLogMask) {
            SCFGAPPLOG(LOG_MAJ, "[LOG] mask change (0x%08x) => (0x%08x)", g_procMask, e.recLogMask);
            g_procMask = e.recLogMask;
        }
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] %s timestamp OK", fn, ipcID2Str(&ipcID));
    return scfgCallEnd(fn);
}

// The heartbeat: the timer's 4 argument bytes are the IpcID. It stays armed
// whatever the result; a failure is retried at the next tick.
static Boolean ttmStampHandle(BkTTm* ttm) {
    static const xc8* fn = "ttmStampHandle";
    TRACE_START(fn);
    IpcID id;
    id.ipcid_i = 0;
    if (ttm != nullptr && ttm->mArg != nullptr && ttm->mArgSize >= sizeof(id))
        memcpy(&id, ttm->mArg, sizeof(id));
    ScfgRtn r = scfgSetBlkTimestamp(id, uTrue);
    if (r != scfgRtnSucc)
        SCFGAPPLOG(LOG_MIN, "scfgSetBlkTimestamp Fail. IpcID[%s] err[%u:%s]", ipcID2Str(&id),
                   (unsigned)r, rtnText(r));
    TRACE_END(fn);
    return uTrue;
}

// Heartbeat interval in ms from RODA_TIMESTAMP_INTV: seconds read as atol
// does and cut to their low 32 bits. Missing, 0 or not a number: the 1 s
// default. Up to SCFG_STAMP_INTV_MAX s the product in 32-bit milliseconds
// holds; a larger count takes that bound, since the wrapped product (0 for
// 2^29 s) would leave the supervisor without a heartbeat.
static xui32 stampInterval(const xc8* fn) {
    xc8 value[SCFG_NAME_LEN];
    xui32 secs = 0;
    if (scfgGetSysParamValue(SCFG_STAMP_INTV_PARAM, value, sizeof(value)) == scfgRtnSucc)
        secs = (xui32)atol(value);
    if (secs == 0) {
        SCFGLOG(LOG_WARN, "[WARN][%s]get system paramter[%s] Fail", fn, SCFG_STAMP_INTV_PARAM);
        SCFGLOG(LOG_WARN, "[WARN][%s]set def blk timestamp intv(%d)", fn, SCFG_STAMP_INTV_DEF);
        return SCFG_STAMP_INTV_DEF * 1000u;
    }
    if (secs > SCFG_STAMP_INTV_MAX) {
        SCFGLOG(LOG_WARN, "[WARN][%s]blk timestamp intv(%u) out of range(%d..%u), use(%u)", fn,
                secs, SCFG_STAMP_INTV_DEF, SCFG_STAMP_INTV_MAX, SCFG_STAMP_INTV_MAX);
        secs = SCFG_STAMP_INTV_MAX;
    }
    return secs * 1000u;
}

ScfgRtn scfgStartTimestamp(BkWorld* pWorld, IpcID ipcID) {
    static const xc8* fn = "scfgStartTimestamp";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(pWorld, "pWorld")}); rc != scfgRtnSucc)
        return rc;
    ScfgRtn r = scfgSetBlkStartupComp(ipcID);
    if (r != scfgRtnSucc) {
        SCFGLOG(LOG_CRIT,
                "[ERR][%s]scfgStartTimestamp : startup complete fail. IpcID[%s]. Err[%u:%s]", fn,
                ipcID2Str(&ipcID), (unsigned)r, SCFG_RTN_STR[r]);
        return r;
    }
    const xui32 intv = stampInterval(fn);
    if (bkTTmInit(pWorld, TTM_100Msec) != bkRtn_SUCCESS) {
        SCFGLOG(LOG_CRIT, "[ERR][%s][RodaBlkMng Init Fail]", fn);
        return scfgRtnFail;
    }
    BkTTmInfo info;
    info.mTimeMsec = intv;
    info.mRepeatNum = 0;
    info.mUserPtr = nullptr;
    info.mArg = &ipcID;
    info.mArgSize = sizeof(ipcID);
    info.mTTmHandle = ttmStampHandle;
    info.mRes = TTM_100Msec;
    info.mChunkSize = 0;
    xui32 tmId = 0;
    if (bkTTmSet(info, &tmId) != bkRtn_SUCCESS) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]scfgStartTimestamp : timer[%u] set Fail", fn, intv);
        return scfgRtnFail;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s]scfgStartTimestamp : IpcID[%s] tmID[%u] interval[%u]", fn,
            ipcID2Str(&ipcID), tmId, intv);
    return scfgCallEnd(fn);
}

ScfgRtn scfgPutVersion(IpcID ipcID, const xc8* version, const xc8* time) {
    static const xc8* fn = "scfgPutVersion";
    // Both texts are required; a missing one is refused rather than read.
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(version, "version"), scfgPtr(time, "time")});
        rc != scfgRtnSucc)
        return rc;
    VersionEdit e{version, time, verOk};
    ScfgRtn r = scfgBlkStsUpdateLocked(ipcID, editVersion, &e);
    if (e.refused == verRelease) {
        SCFGLOG(LOG_WARN, "[WARN][%s] too large version_release(%s) > max(%u)", fn, version,
                SCFG_NAME_LEN - 1);
        return scfgRtnFail;
    }
    if (e.refused == verTime) {
        SCFGLOG(LOG_WARN, "[WARN][%s] too large version_time(%s) > max(%u)", fn, time,
                SCFG_NAME_LEN - 1);
        return scfgRtnFail;
    }
    if (r != scfgRtnSucc)
        return updateFailed(fn, r, ipcID);
    SCFGAPPLOG(LOG_MAJ, "[VERSION] %s %s", version, time);
    return scfgCallEnd(fn);
}

ScfgRtn scfgSetBlkInfo(IpcID ipcID, pid_t pid, xTimeStamp loadTime) {
    static const xc8* fn = "scfgSetBlkInfo";
    TRACE_START(fn);
    // No open test of its own: a segment that is not attached has no record.
    InfoEdit e{pid, loadTime};
    ScfgRtn r = scfgBlkStsUpdateLocked(ipcID, editInfo, &e);
    if (r == scfgRtnNotExist) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get blk sts. %s", fn, ipcID2Str(&ipcID));
        return r;
    }
    if (r != scfgRtnSucc) {
        SCFGLOG(LOG_CRIT, "[ERR][%s] update block status fail. %s", fn, ipcID2Str(&ipcID));
        return r;
    }
    return scfgCallEnd(fn);
}
