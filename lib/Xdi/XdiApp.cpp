// Shadow requests (XdiApp.h): the DBRM link, each request's body and its
// send, and the count of an outage.
#include "XdiApp.h"

#include "BkClock.h"
#include "BkLogGate.h"
#include "BkWorld.h"
#include "IpcApp.h"
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcRoute.h"
#include "IpcUtil.h"
#include "XdiInternal.h"
#include "XdiUtil.h"

#include <cinttypes>
#include <cstring>

IpcConn* g_IpcConnDbrm = nullptr;
IpcPhysicalID g_IpcId; // relay channel 15, the rest 0, until a connection is requested
xi32 g_SqlId = 0;

// The DBRM address the connection was requested for: every request names it.
static IpcPhysicalID gXdiDbrmDst;

static xui32 xdiOwnPhId() {
    return g_IpcEntity != nullptr ? g_IpcEntity->mMyPhID.value : g_IpcId.value;
}

void xdiSetShadowConn(IpcConn* conn) {
    g_IpcConnDbrm = conn;
}

XdiRtn xdiConnectShadow(IpcEntity* ipcEntity, IpcPhysicalID ipcPhyId) {
    static const char* who = "xdiConnectShadow";
    if (ipcEntity == nullptr) {
        XDILOG(LOG_MAJ, who, "ERROR: null ipcEntity");
        return xdiRtn_INVAILD_HANDLE;
    }
    g_IpcId = ipcEntity->mMyPhID;
    IpcConn* conn = g_IpcConnDbrm;
    if (ipcReqConnection(ipcAddrAs<IpcAddrID>(ipcPhyId), nullptr, &conn, nullptr, ipcEntity) !=
        ipcRtn_SUCCESS) {
        XDILOG(LOG_MAJ, who, "ERROR: ipcReqConnection failed");
        return xdiRtn_CONN_ERROR;
    }
    xdiSetShadowConn(conn);
    gXdiDbrmDst = ipcPhyId;
    if (g_IpcConnDbrm == nullptr) {
        XDILOG(LOG_MAJ, who, "ERROR: invalid g_IpcConnDbrm(%p)", (void*)g_IpcConnDbrm);
        return xdiRtn_INVAILD_HANDLE;
    }
    XDILOG(LOG_DEB0, who, "SUCCESS: g_IpcConnDbrm(%p)", (void*)g_IpcConnDbrm);
    return xdiRtn_SUCCESS;
}

xui32 xdiShadowQueuedBytes(Boolean withSocket) {
    IpcConn* c = g_IpcConnDbrm;
    xui32 n = 0;
    if (c == nullptr || c->mState() != IpcConnState_CONNECTED ||
        ipcConnGetQueuedBytes(c, &n, withSocket) != ipcRtn_SUCCESS)
        return 0;
    return n;
}

XdiRtn xdiRenewShadow() {
    static const char* who = "xdiRenewShadow";
    IpcConn* c = g_IpcConnDbrm;
    xdiSetShadowConn(nullptr);
    if (c != nullptr && ipcReqDisConn(c) != ipcRtn_SUCCESS)
        XDILOG(LOG_MAJ, who, "ERROR: ipcReqDisConn failed");
    if (g_IpcEntity == nullptr) {
        XDILOG(LOG_MAJ, who, "ERROR: no IPC entity");
        return xdiRtn_INVAILD_HANDLE;
    }
    return xdiConnectShadow(g_IpcEntity, gXdiDbrmDst);
}

// The send step; quiet leaves out its failure lines (a row request during
// a DBRM outage that is not the outage's first).
static Boolean xdiSendStep(xui32 msgId, xui16 msgSize, IpcConn* dirConn, IpcMsg* msg, bool quiet) {
    static const char* who = "xdiSendIpcMsg";
    if (dirConn == nullptr) {
        if (!quiet)
            XDIAPPLOG(LOG_CRIT, who, "ERROR: NULL dirConn(0x%x) msgId(0x%08x)", 0u, msgId);
        return uFalse;
    }
    if (dirConn->mState() != IpcConnState_CONNECTED) {
        if (!quiet)
            XDIAPPLOG(LOG_CRIT, who,
                      "ERROR: DIR_CONN NOT_CONNECTED msgId(0x%08x) BlkID(0x%4x) InstID(%d)", msgId,
                      (unsigned)dirConn->mPhID.u.mBlkID, (int)dirConn->mPhID.u.mInstID);
        return uFalse;
    }
    if (msg == nullptr) {
        if (!quiet)
            XDIAPPLOG(LOG_CRIT, who, "ERROR: invalid msg(%p)", (void*)msg);
        return uFalse;
    }
    msg->mHead.mMsgID = msgId;
    msg->mHead.mSrcID.value = xdiOwnPhId();
    msg->mHead.mBodyLen = msgSize;
    IpcRtn r = ipcDirectSend(msgId, msgSize, dirConn, msg, 0, nullptr);
    if (r != ipcRtn_SUCCESS) {
        if (!quiet)
            XDIAPPLOG(LOG_MAJ, who, "ipcDirectSend ERROR: head(%s) ret(%d)",
                      ipcUtilMsgHead2Str(&msg->mHead), (int)r);
        return uFalse;
    }
    XDIAPPLOG(LOG_DEB2, who, "ipcDirectSend SUCCESS: head(%s)", ipcUtilMsgHead2Str(&msg->mHead));
    return uTrue;
}

Boolean xdiSendIpcMsg(xui32 msgId, xui16 msgSize, IpcConn* dirConn, IpcMsg* msg) {
    return xdiSendStep(msgId, msgSize, dirConn, msg, false);
}

// ------------------------------------------------------------ DBRM outages

namespace {

struct XdiShadowOutage {
    bool on;         // a row request failed for want of the link; none sent since
    bool quiet;      // the last request failed and was counted, not logged
    xui64 total;     // failed row requests of the outage
    xui64 window;    // of them, since the last count line (or its burst's first)
    xi64 startMs;    // the outage's first failure
    const char* who; // the request that failed last, for the count line
};
XdiShadowOutage gXdiOutage;

void xdiOutageCount(void*, const BkLogGateCount& c) {
    XdiShadowOutage& o = gXdiOutage;
    XDILOG(LOG_MAJ, o.who != nullptr ? o.who : "xdiShadowOutage",
           "no DBRM link: %" PRIu64 " changes not mirrored in the last %" PRId64 " ms [%" PRIu64
           " in this outage]",
           o.window, c.mSpanMs, o.total);
    o.window = 0;
}

// The count lines of the outages: lives as long as the process, so that its
// timer never outlasts the world at exit.
BkLogGate& xdiOutageGate() {
    static BkLogGate* gate = new BkLogGate(xdiOutageCount, nullptr);
    return *gate;
}

// Within an outage a failed row request is counted, not logged, unless it
// starts a burst of failures (the outage's first, or the first after a
// second without one).
bool xdiOutageCounting() {
    return gXdiOutage.on && xdiOutageGate().mCounting() == uTrue;
}

// A row request failed for want of the link (quiet: its caller left out its
// lines): the first one opens the outage; each burst of them writes its
// first in full and a count at most once a second after it, the last count
// by the gate's timer in the world of the DBRM link.
void xdiOutageFailed(const char* who, bool quiet) {
    XdiShadowOutage& o = gXdiOutage;
    BkLogGate& gate = xdiOutageGate();
    if (!o.on) {
        o = XdiShadowOutage{true, false, 0, 0, bkClockWorldMs(), who};
        gate.mReset();
        gate.mSetWorld(g_IpcEntity != nullptr && g_IpcEntity->mWorld != nullptr
                           ? g_IpcEntity->mWorld
                           : g_World);
    }
    o.quiet = quiet;
    o.total++;
    o.window++;
    o.who = who;
    gate.mPass();
}

void xdiOutageEnd(const char* who) {
    XdiShadowOutage& o = gXdiOutage;
    o.quiet = false;
    if (!o.on)
        return;
    // A count still pending goes first: the last count holds every failure
    // the total does.
    xdiOutageGate().mFlush();
    xdiOutageGate().mReset();
    XDILOG(LOG_MAJ, who,
           "DBRM link back: %" PRIu64 " changes not mirrored in an outage of %" PRId64 " ms",
           o.total, bkClockWorldMs() - o.startMs);
    o = XdiShadowOutage{};
}

} // namespace

Boolean xdiShadowOutageQuiet() {
    return gXdiOutage.quiet ? uTrue : uFalse;
}

void xdiShadowLinkUp() {
    xdiOutageEnd("xdiShadowLinkUp");
}

namespace {

XdiRqExecSql* xdiBody() {
    return reinterpret_cast<XdiRqExecSql*>(g_IpcMsg->mBody);
}

// The table name, refused at 128 characters or more (it must end inside
// its field); the length, or -1.
int xdiTblNameLen(const XdiTblMeta* tbl) {
    const void* nul = memchr(tbl->tblName, '\0', XDI_TBL_NAME_LEN);
    return nul == nullptr ? -1 : static_cast<int>(static_cast<const xc8*>(nul) - tbl->tblName);
}

// A fresh head: zeroed, the command and the name filled in, the message
// addressed to DBRM.
void xdiBeginRequest(XdiCmd cmd, const XdiTblMeta* tbl) {
    XdiRqExecSql* b = xdiBody();
    memset(static_cast<void*>(b), 0, XDI_RQ_EXEC_SQL_HEAD);
    b->command = cmd;
    strncpy(b->tblName, tbl->tblName, XDI_TBL_NAME_LEN);
    memset(static_cast<void*>(&g_IpcMsg->mHead), 0, sizeof g_IpcMsg->mHead);
    IpcPhysicalID dst = gXdiDbrmDst;
    if (g_IpcConnDbrm != nullptr && dst.value == IPC_ADDR_DEFAULT)
        dst = g_IpcConnDbrm->mPhID;
    g_IpcMsg->mHead.mDestID = ipcAddrAs<IpcAddrID>(dst);
}

// The checks every shadow request starts with: a table and the message
// buffer, and a table name that ends inside its field.
XdiRtn xdiCheckRequest(const char* who, const XdiTblMeta* tbl) {
    if (tbl == nullptr || g_IpcMsg == nullptr) {
        XDILOG(LOG_MAJ, who, "ERROR: invalid tbl(%p) or message buffer(%p)", (const void*)tbl,
               (void*)g_IpcMsg);
        return xdiRtn_INVALID_VALUE;
    }
    if (xdiTblNameLen(tbl) < 0) {
        XDILOG(LOG_MAJ, who, "ERROR: table name of %d characters or more refused",
               XDI_TBL_NAME_LEN);
        return xdiRtn_INVALID_VALUE;
    }
    return xdiRtn_SUCCESS;
}

XdiRtn xdiRowRequest(const char* who, XdiCmd cmd, XdiTblMeta* tbl, xui8 vcId, xui32 rowId,
                     void* dataPtr) {
    gXdiOutage.quiet = false;
    const XdiRtn checked = xdiCheckRequest(who, tbl);
    if (checked != xdiRtn_SUCCESS)
        return checked;
    xui32 dataLen = 0;
    if (cmd != XDI_CMD_DELETE_SHADOW) {
        if (tbl->rowSize < 0 || static_cast<xui32>(tbl->rowSize) > XDI_RQ_ROW_MAX ||
            (tbl->rowSize > 0 && dataPtr == nullptr)) {
            XDILOG(LOG_MAJ, who, "ERROR in table(%s): rowSize(%d) does not fit a request (max %u)",
                   tbl->tblName, tbl->rowSize, XDI_RQ_ROW_MAX);
            return xdiRtn_INVALID_VALUE;
        }
        dataLen = static_cast<xui32>(tbl->rowSize);
    }
    xdiBeginRequest(cmd, tbl);
    XdiRqExecSql* b = xdiBody();
    b->sqlId = g_SqlId;
    // Wraps around as an unsigned count would.
    g_SqlId = static_cast<xi32>(static_cast<xui32>(g_SqlId) + 1u);
    b->vcId = vcId;
    b->rowId = rowId;
    b->ipcId = g_IpcId;
    b->dataLen = dataLen;
    if (dataLen > 0)
        memcpy(b->data, dataPtr, dataLen);
    const int size = static_cast<int>(XDI_RQ_EXEC_SQL_HEAD + dataLen);
    const char* cmdTxt = xdiCmd2Str(cmd);
#define ROW_LINE(pfx)                                                                              \
    XDILOG(LOG_DEB0, who,                                                                          \
           pfx ": DB_rqExecSql(0x%08x) TBL(%s) SIZE(%d) g_IpcConnDbrm(0x%p) SQL{CMD(%s) TBL(%s) "  \
               "VCID(%u) ROWID(%u) LEN(%d)}",                                                      \
           DB_RQ_EXEC_SQL, tbl->tblName, size, (void*)g_IpcConnDbrm, cmdTxt, b->tblName,           \
           (unsigned)b->vcId, b->rowId, (int)b->dataLen)
    // Within an outage only the first failure of a burst is logged; the rest
    // are counted.
    const bool quiet = xdiOutageCounting();
    if (g_IpcConnDbrm == nullptr) {
        if (!quiet)
            ROW_LINE("DISCONN ERROR");
        xdiOutageFailed(who, quiet);
        return xdiRtn_CONN_ERROR;
    }
    if (xdiSendStep(DB_RQ_EXEC_SQL, static_cast<xui16>(size), g_IpcConnDbrm, g_IpcMsg, quiet) !=
        uTrue) {
        if (!quiet)
            ROW_LINE("xdiSendIpcMsg ERROR");
        xdiOutageFailed(who, quiet);
        return xdiRtn_DISCONNECTED;
    }
    ROW_LINE("xdiSendIpcMsg SUCCESS");
#undef ROW_LINE
    xdiOutageEnd(who);
    return xdiRtn_SUCCESS;
}

} // namespace

XdiRtn xdiCreateShadow(XdiTblMeta* tbl, XdiColMeta* col) {
    static const char* who = "xdiCreateShadow";
    gXdiOutage.quiet = false; // a create always logs, and is no part of an outage's count
    const XdiRtn checked = xdiCheckRequest(who, tbl);
    if (checked != xdiRtn_SUCCESS)
        return checked;
    if (tbl->colCnt < 0 || static_cast<xui32>(tbl->colCnt) > XDI_RQ_COL_MAX ||
        (tbl->colCnt > 0 && col == nullptr)) {
        XDILOG(LOG_MAJ, who, "ERROR in table(%s): colCnt(%d) does not fit a request (max %u)",
               tbl->tblName, tbl->colCnt, (unsigned)XDI_RQ_COL_MAX);
        return xdiRtn_INVALID_VALUE;
    }
    xdiBeginRequest(XDI_CMD_CREATE_SHADOW, tbl);
    XdiRqExecSql* b = xdiBody();
    memcpy(b->data, tbl, sizeof(XdiTblMeta));
    b->dataLen = sizeof(XdiTblMeta);
    XDIAPPLOG(LOG_DEB3, who, "dataLen(%u)", b->dataLen);
    int key = -1;
    for (int i = 0; i < tbl->colCnt; i++)
        if (col[i].colKey & XDI_SHADOW_KEY_SK) {
            key = i;
            break;
        }
    if (key < 0) {
        XDILOG(LOG_MAJ, who, "ERROR in table(%s): shadow key does not exist", tbl->tblName);
        return xdiRtn_NOT_EXIST;
    }
    const xui32 colBytes = static_cast<xui32>(tbl->colCnt) * sizeof(XdiColMeta);
    memcpy(b->data + sizeof(XdiTblMeta), col, colBytes);
    b->dataLen += colBytes;
    XDIAPPLOG(LOG_DEB3, who, "colCnt(%d) dataLen(%u)", tbl->colCnt, b->dataLen);
    const int size = static_cast<int>(XDI_RQ_EXEC_SQL_HEAD + b->dataLen);
    const char* cmdTxt = xdiCmd2Str(XDI_CMD_CREATE_SHADOW);
    if (g_IpcConnDbrm == nullptr) {
        XDILOG(LOG_MAJ, who,
               "DISCONN ERROR: DB_rqExecSql(0x%08x) tblName(%s) msgSize(%d) g_IpcConnDbrm(%p) "
               "SQL{commadn(%s) dataLen(%d)}",
               DB_RQ_EXEC_SQL, tbl->tblName, size, (void*)g_IpcConnDbrm, cmdTxt, (int)b->dataLen);
        return xdiRtn_CONN_ERROR;
    }
    if (xdiSendIpcMsg(DB_RQ_EXEC_SQL, static_cast<xui16>(size), g_IpcConnDbrm, g_IpcMsg) != uTrue) {
        XDILOG(LOG_MAJ, who,
               "xdiSendIpcMsg ERROR: DB_rqExecSql(0x%08x) tblName(%s) msgSize(%d) "
               "g_IpcConnDbrm(%p) SQL{commadn(%s) dataLen(%d)}",
               DB_RQ_EXEC_SQL, tbl->tblName, size, (void*)g_IpcConnDbrm, cmdTxt, (int)b->dataLen);
        return xdiRtn_DISCONNECTED;
    }
    XDILOG(LOG_DEB0, who,
           "xdiSendIpcMsg SUCCESS: DB_rqExecSql(0x%08x) tblName(%s) msgSize(%d) g_IpcConnDbrm(%p) "
           "SQL{command(%s) dataLen(%d)}",
           DB_RQ_EXEC_SQL, tbl->tblName, size, (void*)g_IpcConnDbrm, cmdTxt, (int)b->dataLen);
    return xdiRtn_SUCCESS;
}

XdiRtn xdiInsertShadow(XdiTblMeta* tbl, xui8 vcId, xui32 rowId, void* dataPtr) {
    return xdiRowRequest("xdiInsertShadow", XDI_CMD_INSERT_SHADOW, tbl, vcId, rowId, dataPtr);
}

XdiRtn xdiUpdateShadow(XdiTblMeta* tbl, xui8 vcId, xui32 rowId, void* dataPtr) {
    return xdiRowRequest("xdiUpdateShadow", XDI_CMD_UPDATE_SHADOW, tbl, vcId, rowId, dataPtr);
}

XdiRtn xdiDeleteShadow(XdiTblMeta* tbl, xui8 vcId, xui32 rowId) {
    return xdiRowRequest("xdiDeleteShadow", XDI_CMD_DELETE_SHADOW, tbl, vcId, rowId, nullptr);
}
