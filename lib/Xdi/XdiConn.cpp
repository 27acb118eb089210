/*
 * Keeps the named connections to an Altibase database: one to the working database, which can sit
 * on either of two hosts, and up to two for replication. mSetup comes first, because mReadConf
 * fills the settings from which the connecting methods take host, port and account. A connection
 * here is only a fixed name and a status; connecting and disconnecting go by that name, and a
 * status of 0 makes the name getters return null. The free functions at the end work on the shared
 * gXdiConn and change or report which database host is selected.
 */
#include "XdiConn.h"

#include "BkUtilSock.h"
#include "Scfg.h"
#include "UStr.h"
#include "XdiInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/select.h>

XdiConn gXdiConn;

namespace {

// A select call without descriptors simply waits for its timeout. A signal may end it early, which
// only makes the next connect attempt come sooner.
void pauseOneSecond() {
    timeval tv;
    tv.tv_sec = 1;
    tv.tv_usec = 0;
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Stays non-null because xdiSetConnPause puts the default in place of a null argument, so the
// retry loop can call it unchecked.
XdiConnPauseFn gPause = pauseOneSecond;

// Cuts silently to the smaller of maxChars and N - 1 characters and ends the result with a null. N
// is deduced from the destination, so dst has to be a real array, not a pointer.
template <size_t N> void copyText(xc8 (&dst)[N], const xc8* src, size_t maxChars = N - 1) {
    snprintf(dst, N, "%.*s", static_cast<int>(maxChars < N - 1 ? maxChars : N - 1), src);
}

// Leading decimal digits (0 when none), kept in 16 bits.
xui16 portOf(const xc8* text) {
    // Masking at every digit bounds v to 65535 before the next multiplication, so 32 bits are
    // enough for a text of any length. "12ab" gives 12, and "70000" wraps to 4464 instead of being
    // refused.
    xui32 v = 0;
    for (const xc8* p = text; *p >= '0' && *p <= '9'; ++p)
        v = (v * 10 + static_cast<xui32>(*p - '0')) & 0xFFFFu;
    return static_cast<xui16>(v);
}

const xc8* const kIPv4 = "IPv4";
const xc8* const kIPv6 = "IPv6";

} // namespace

// Returns the previous function so that a caller can put it back later; passing null restores the
// one-second wait.
XdiConnPauseFn xdiSetConnPause(XdiConnPauseFn fn) {
    XdiConnPauseFn old = gPause;
    gPause = fn != nullptr ? fn : pauseOneSecond;
    return old;
}

// The names become DB_C0, REP_C0 and REP_C1 and are not changed by the code below. They identify a
// connection both in the connect and disconnect calls and in mCloseConn(connName), so they have to
// stay distinct.
XdiConn::XdiConn() {
    memset(&mConnScfg, 0, sizeof mConnScfg);
    memset(&mDbConn, 0, sizeof mDbConn);
    memset(mRepConn, 0, sizeof mRepConn);
    snprintf(mDbConn.mConnName, sizeof mDbConn.mConnName, "%s%d", "DB_C", 0);
    for (int i = 0; i < XDI_REP_HOST_NUM; ++i)
        snprintf(mRepConn[i].mConnName, sizeof mRepConn[i].mConnName, "%s%d", "REP_C", i);
    mRepCnt = 0;
    mIsValid = uFalse;
}

// The configuration is closed again only when reading it fails; after a success it stays open.
// mIsValid is set as the last step, once every required parameter has been read and checked.
Boolean XdiConn::mSetup() {
    ScfgRtn r = scfgOpen();
    if (r != scfgRtnSucc) {
        XDILOG(LOG_CRIT, "mSetup", "scfgOpen failed(%d)", r);
        return uFalse;
    }
    if (!mReadConf()) {
        XDILOG(LOG_CRIT, "mSetup", "mReadConf failed(%d)", 0);
        scfgClose();
        return uFalse;
    }
    mIsValid = uTrue;
    return uTrue;
}

Boolean XdiConn::mReadConf() {
    const char* who = "mReadConf";
    XdiConnScfg& c = mConnScfg;
    xc8 buf[XDI_CONF_LEN];
    ScfgRtn r;

    // A second reading starts the replication entries again instead of
    // appending past their two places.
    for (xi32 i = 0; i < mRepCnt && i < XDI_REP_HOST_NUM; ++i)
        if (mRepConn[i].mConnStatus != 0)
            mCloseRepConn(i);
    // This reset must follow the closing loop, which is bounded by the old count. It also precedes
    // the first early return, so a failure in the database parameters leaves no replication entry
    // in use.
    mRepCnt = 0;

    // The IP version is read before the host names because each lookup below needs mIpMode. Case
    // is ignored, and any value other than the two names fails the whole read.
    if ((r = scfgGetSysParamValue("DB_IP_VERSION", buf, sizeof buf)) != scfgRtnSucc) {
        XDILOG(LOG_CRIT, who, "scfgGetSysParamValue failed(%d): %s %s | %s", r, "DB_IP_VERSION",
               kIPv4, kIPv6);
        return uFalse;
    }
    if (strcasecmp(buf, kIPv4) == 0)
        c.mIpMode = bkIPvModeV4;
    else if (strcasecmp(buf, kIPv6) == 0)
        c.mIpMode = bkIPvModeV6;
    else {
        XDILOG(LOG_CRIT, who, "INVALID SYS_PARAM: %s %s | %s", "DB_IP_VERSION", kIPv4, kIPv6);
        return uFalse;
    }

    struct Cred {
        const xc8* name;
        xc8* field;
        const xc8* what;
    } creds[] = {{"DB_USER_ID", c.mUserId, "username"},
                 {"DB_USER_PASSWD", c.mUserPasswd, "password"},
                 {"DB_SYS_ID", c.mSysId, "sys"},
                 {"DB_SYS_PASSWD", c.mSysPasswd, "password"}};
    // All four values are required, and each is converted to upper case in place. The connects
    // therefore send the upper-case form, passwords included, whatever case the configuration
    // used.
    for (const Cred& cr : creds) {
        if ((r = scfgGetSysParamValue(cr.name, cr.field, XDI_CONF_LEN)) != scfgRtnSucc) {
            XDILOG(LOG_CRIT, who, "scfgGetSysParamValue failed(%d): %s %s", r, cr.name, cr.what);
            return uFalse;
        }
        uStrUpper(cr.field);
    }
    // Passwords never reach a log line.
    XDILOG(LOG_MAJ, who, "%s(%d) %s(%s) %s(%s) %s(%s) %s(%s)", "DB_IP_VERSION", c.mIpMode,
           "DB_USER_ID", c.mUserId, "DB_USER_PASSWD", XDI_PASSWD_MASK, "DB_SYS_ID", c.mSysId,
           "DB_SYS_PASSWD", XDI_PASSWD_MASK);

    const xc8* hostParam[XDI_DB_HOST_NUM] = {"DB_HOST1", "DB_HOST2"};
    // Both hosts must resolve to a non-null address, so one bad name fails the setup even if the
    // other host is reachable. The connects below are given the host name; the address text goes
    // into the log lines.
    for (int i = 0; i < XDI_DB_HOST_NUM; ++i) {
        if ((r = scfgGetSysParamValue(hostParam[i], c.mDbHost[i], XDI_CONF_LEN)) != scfgRtnSucc) {
            XDILOG(LOG_CRIT, who, "scfgGetSysParamValue failed(%d): %s hostname", r, hostParam[i]);
            return uFalse;
        }
        BkAddr addr;
        memset(&addr, 0, sizeof addr);
        BkRtn br = bkUtilSetAddrFromHostName(c.mIpMode, c.mDbHost[i], &addr, 0);
        if (br != bkRtn_SUCCESS) {
            XDILOG(LOG_CRIT, who, "bkUtilSetAddrFromHostName failed(%d): ipmode(%d) host(%s)", br,
                   c.mIpMode, c.mDbHost[i]);
            return uFalse;
        }
        if (addr.mIsNullAddr()) {
            XDILOG(LOG_CRIT, who,
                   "bkUtilSetAddrFromHostName return null addr(%d): ipmode(%d) host(%s)", 0,
                   c.mIpMode, c.mDbHost[i]);
            return uFalse;
        }
        xc8 a[BK_UTIL_SOCKADDR_STR_LEN];
        copyText(c.mDbAddr[i], addr.mGetAddrStr(a, sizeof a), XDI_ADDR_LEN - 1);
    }

    if ((r = scfgGetSysParamValue("DB_PORT", buf, sizeof buf)) != scfgRtnSucc) {
        XDILOG(LOG_CRIT, who, "scfgGetSysParamValue failed(%d): %s port", r, "DB_PORT");
        return uFalse;
    }
    c.mDbPort = portOf(buf);
    XDILOG(LOG_MAJ, who, "%s(%s):IP(%s) %s(%s):IP(%s) %s(%d)", "DB_HOST1", c.mDbHost[0],
           c.mDbAddr[0], "DB_HOST2", c.mDbHost[1], c.mDbAddr[1], "DB_PORT", c.mDbPort);

    // Any failure code here counts as "no replication configured" and still ends in success. A
    // single replication entry then stands for the first database host, so mRepCnt is 1. Once the
    // name is present, both replication hosts and the port become mandatory.
    if ((r = scfgGetSysParamValue("DB_REP_NAME", c.mRepName, XDI_CONF_LEN)) != scfgRtnSucc) {
        XDILOG(LOG_INFO, who, "OPTIONAL SYS_PARAM NOT EXIST(%d): %s repname", r, "DB_REP_NAME");
        c.mRepName[0] = '\0';
        copyText(c.mRepHost[mRepCnt], c.mDbHost[0]);
        copyText(c.mRepAddr[mRepCnt], c.mDbAddr[0]);
        c.mRepPort = 0;
        ++mRepCnt;
        return uTrue;
    }

    const xc8* repParam[XDI_REP_HOST_NUM] = {"DB_REP_HOST1", "DB_REP_HOST2"};
    for (int i = 0; i < XDI_REP_HOST_NUM; ++i) {
        // mRepCnt started at 0 and grows once per completed pass, so it equals i here. A host is
        // counted only after its lookup succeeded.
        xc8* host = c.mRepHost[mRepCnt];
        if ((r = scfgGetSysParamValue(repParam[i], host, XDI_CONF_LEN)) != scfgRtnSucc) {
            XDILOG(LOG_CRIT, who, "scfgGetSysParamValue failed(%d): %s hostname", r, repParam[i]);
            return uFalse;
        }
        BkAddr addr;
        memset(&addr, 0, sizeof addr);
        BkRtn br = bkUtilSetAddrFromHostName(c.mIpMode, host, &addr, 0);
        if (br != bkRtn_SUCCESS) {
            XDILOG(LOG_CRIT, who, "bkUtilSetAddrFromHostName failed(%d): ipmode(%d) host(%s)", br,
                   c.mIpMode, host);
            return uFalse;
        }
        xc8 a[BK_UTIL_SOCKADDR_STR_LEN];
        copyText(c.mRepAddr[mRepCnt], bkUtilGetSockAddr(&addr, uFalse, a), XDI_ADDR_LEN - 1);
        ++mRepCnt;
    }

    if ((r = scfgGetSysParamValue("DB_REP_PORT", buf, sizeof buf)) != scfgRtnSucc) {
        XDILOG(LOG_CRIT, who, "scfgGetSysParamValue failed(%d): %s port", r, "DB_REP_PORT");
        return uFalse;
    }
    c.mRepPort = portOf(buf);

    // Both slots are filled by now, since the loop above returns on any failure. The configured
    // names are compared exactly, not the addresses they resolved to.
    if (strcmp(c.mRepHost[0], c.mRepHost[1]) == 0) {
        XDILOG(LOG_CRIT, who, "DUPLICATE REP_HOST ERROR! %s(%s) == %s(%s)", "DB_REP_HOST1",
               c.mRepHost[0], "DB_REP_HOST2", c.mRepHost[1]);
        return uFalse;
    }
    XDILOG(LOG_MAJ, who, "%s(%s) %s(%s):IP(%s) %s(%s):IP(%s) %s(%d)", "DB_REP_NAME", c.mRepName,
           "DB_REP_HOST1", c.mRepHost[0], c.mRepAddr[0], "DB_REP_HOST2", c.mRepHost[1],
           c.mRepAddr[1], "DB_REP_PORT", c.mRepPort);
    return uTrue;
}

void XdiConn::mSwitchHost() {
    mConnScfg.mDbHostIdx = mConnScfg.mDbHostIdx == 0 ? 1 : 0;
}

// Without iteration this makes one attempt on the selected host and returns 1 or 0. With iteration
// it blocks until a connect succeeds, so it returns only 1. mDbConnIdx records the host that
// accepted the connection, because mDbHostIdx may be moved afterwards by xdiChgDbHost.
xi32 XdiConn::mEstablishDbConn(Boolean iteration) {
    const char* who = "mEstablishDbConn";
    XdiConnScfg& c = mConnScfg;
    if (!iteration) {
        XdiRtn r = xdiAltibaseConnect(mDbConn.mConnName, c.mDbHost[c.mDbHostIdx], c.mDbPort,
                                      c.mUserId, c.mUserPasswd, uTrue);
        if (r == xdiRtn_SUCCESS) {
            mDbConn.mConnStatus = 1;
            mDbConnIdx = c.mDbHostIdx;
            return 1;
        }
        mDbConn.mConnStatus = 0;
        XDILOG(LOG_MAJ, who, "DB CONNECT ERROR(%d): status(%d) iteration(%d) iterationCnt(%d)", r,
               0, iteration, 1);
        return 0;
    }
    // Iteration starts on the other host, not on the one selected at the call. After
    // xdiChgDbHost(1), for instance, the first attempt goes to index 0.
    mSwitchHost();
    for (xi32 n = 1;; ++n) {
        XdiRtn r = xdiAltibaseConnect(mDbConn.mConnName, c.mDbHost[c.mDbHostIdx], c.mDbPort,
                                      c.mUserId, c.mUserPasswd, uTrue);
        if (r == xdiRtn_SUCCESS) {
            mDbConn.mConnStatus = 1;
            mDbConnIdx = c.mDbHostIdx;
            XDILOG(LOG_DEB0, who,
                   "DB CONNECT SUCCESS: conn(%s) connCnt(%d) host(%s) port(%u) user(%s) status(%d) "
                   "iteration(%d) iterationCnt(%d)",
                   mDbConn.mConnName, 1, c.mDbHost[c.mDbHostIdx], c.mDbPort, c.mUserId,
                   mDbConn.mConnStatus, iteration, n);
            return 1;
        }
        mDbConn.mConnStatus = 0;
        XDILOG(LOG_MAJ, who, "DB CONNECT ERROR(%d): status(%d) iteration(%d) iterationCnt(%d)", r,
               0, iteration, n);
        XDILOG(LOG_DEB0, who, "DB CONNECT(mDbHostIdx=%d) FAIL: iteration(%d) iterationCnt(%d)",
               c.mDbHostIdx, iteration, n);
        // The first failure does not switch, so the starting host gets two attempts before the two
        // hosts alternate. Called with index 0 selected, the attempts go to 1, 1, 0, 1, 0 and so
        // on.
        if (n >= 2)
            mSwitchHost();
        if (n == INT32_MAX)
            n = 2; // keeps alternating without overflowing the counter
        gPause();
    }
}

// Returns how many replication entries are connected in the requested mode; a failed entry does
// not stop the others. A non-zero connMode logs in with the system account, zero with the user
// account. If both are open in mode 0 and mode 1 is requested, both are closed and reopened, and
// the result is 2, or 1 if one connect fails.
xi32 XdiConn::mEstablishRepConn(int connMode) {
    const char* who = "mEstablishRepConn";
    XdiConnScfg& c = mConnScfg;
    const xc8* user = connMode != 0 ? c.mSysId : c.mUserId;
    const xc8* pass = connMode != 0 ? c.mSysPasswd : c.mUserPasswd;
    xi32 cnt = 0;
    for (xi32 i = 0; i < mRepCnt && i < XDI_REP_HOST_NUM; ++i) {
        XdiConnElem& e = mRepConn[i];
        // An open entry is reused only in the same mode, because the other mode means another
        // account.
        if (e.mConnStatus == 1 && e.mConnMode == connMode) {
            ++cnt;
            XDILOG(LOG_DEB0, who,
                   "REP CONNECT ALEADY EXIST: repNo(%d) conn(%s) connCnt(%d) host(%s) port(%u) "
                   "user(%s) status(%d) mode(%d)",
                   i, e.mConnName, cnt, c.mRepHost[i], c.mDbPort, user, e.mConnStatus, e.mConnMode);
            continue;
        }
        // The connect below uses the same name again, so that name is disconnected first. This
        // happens for an entry with status 0 as well.
        mCloseRepConn(i);
        XdiRtn r = xdiAltibaseConnect(e.mConnName, c.mRepHost[i], c.mDbPort, user, pass, uTrue);
        if (r == xdiRtn_SUCCESS) {
            e.mConnStatus = 1;
            e.mConnMode = connMode;
            ++cnt;
            XDILOG(LOG_DEB0, who,
                   "REP CONNECT SUCCESS: repNo(%d) conn(%s) connCnt(%d) host(%s) port(%u) user(%s) "
                   "status(%d) mode(%d)",
                   i, e.mConnName, cnt, c.mRepHost[i], c.mDbPort, user, e.mConnStatus, e.mConnMode);
        } else {
            e.mConnStatus = 0;
            XDILOG(LOG_MAJ, who,
                   "REP CONNECT ERROR(%d): repNo(%d) host(%s) port(%u) user(%s) status(%d)", r, i,
                   c.mRepHost[i], c.mDbPort, user, e.mConnStatus);
        }
    }
    return cnt;
}

// Does not look at the old status, so closing an entry that is already closed sends another
// DISCONNECT. The status is cleared before the send, and the send reports nothing back, so the
// entry counts as closed whatever the outcome.
void XdiConn::mCloseElem(XdiConnElem* e, const xc8* who, const xc8* what) {
    XDILOG(LOG_MAJ, who, "CLOSE %s CONNECT: conn(%s) status(%d->%d)", what, e->mConnName,
           e->mConnStatus, 0);
    e->mConnStatus = 0;
    xdiSendDisconnect(e->mConnName);
}

void XdiConn::mCloseDbConn() {
    mCloseElem(&mDbConn, "mCloseDbConn", "DB");
}

void XdiConn::mCloseRepConn() {
    for (xi32 i = 0; i < mRepCnt && i < XDI_REP_HOST_NUM; ++i)
        mCloseElem(&mRepConn[i], "mCloseRepConn", "REP");
}

// Bounded by the size of the array, not by mRepCnt; a number outside it is ignored without a log
// line.
void XdiConn::mCloseRepConn(xi32 repNo) {
    if (repNo < 0 || repNo >= XDI_REP_HOST_NUM)
        return;
    mCloseElem(&mRepConn[repNo], "mCloseRepConn", "REP");
}

void XdiConn::mCloseConn() {
    mCloseDbConn();
    mCloseRepConn();
}

// Only the first mRepCnt replication entries are searched. A name that matches nothing is ignored
// silently, while a null or empty one is logged.
void XdiConn::mCloseConn(const xc8* connName) {
    if (connName == nullptr || connName[0] == '\0') {
        XDILOG(LOG_MAJ, "mCloseConn", "CLOSE CONNECT ERROR: invalid connName");
        return;
    }
    if (strcmp(connName, mDbConn.mConnName) == 0) {
        mCloseElem(&mDbConn, "mCloseConn", "DB");
        return;
    }
    for (xi32 i = 0; i < mRepCnt && i < XDI_REP_HOST_NUM; ++i) {
        if (strcmp(connName, mRepConn[i].mConnName) == 0) {
            mCloseElem(&mRepConn[i], "mCloseConn", "REP");
            return;
        }
    }
}

// Changes only the local status and sends no DISCONNECT, unlike mCloseDbConn. From then on
// mGetDbConnName returns null until a connect succeeds again.
void XdiConn::mCloseImmediConn() {
    XDILOG(LOG_MAJ, "mCloseImmediConn", "IMMEDIDATE CLOSE DB CONNECT: conn(%s) status(%d->%d)",
           mDbConn.mConnName, mDbConn.mConnStatus, 0);
    mDbConn.mConnStatus = 0;
}

xc8* XdiConn::mGetDbConnName() {
    return mDbConn.mConnStatus != 0 ? mDbConn.mConnName : nullptr;
}

// Null means out of range or not connected. The count from mEstablishRepConn does not say which
// entry is up: with only the second connected, 0 gives null and 1 gives REP_C1.
xc8* XdiConn::mGetRepConnName(xi32 repConnNo) {
    if (repConnNo < 0 || repConnNo >= XDI_REP_HOST_NUM || mRepConn[repConnNo].mConnStatus == 0)
        return nullptr;
    return mRepConn[repConnNo].mConnName;
}

// Only the selection changes: an open connection stays on its host, and the new index matters at
// the next connect.
Boolean xdiChgDbHost(xui16 dbHostIdx) {
    XdiConnScfg& c = gXdiConn.mConnScfg;
    if (dbHostIdx >= XDI_DB_HOST_NUM) {
        // There are two hosts; any other index would name no host at all.
        XDILOG(LOG_MAJ, __func__, "INVALID DB HOST INDEX(%u): mDbHostIdx=%d kept", dbHostIdx,
               c.mDbHostIdx);
        return uFalse;
    }
    XDILOG(LOG_DEB0, __func__, "mDbHostIdx=%d->%d(HOST1:%s,HOST2:%s)", c.mDbHostIdx, dbHostIdx,
           c.mDbHost[0], c.mDbHost[1]);
    c.mDbHostIdx = dbHostIdx;
    return uTrue;
}

// The log line is written even for a null pointer, which then yields uFalse. The value is the
// selected host, which can differ from the connected one kept in mDbConnIdx.
Boolean xdiGetDbHostIdx(xui16* dbHostIdx) {
    XdiConnScfg& c = gXdiConn.mConnScfg;
    XDILOG(LOG_DEB0, __func__, "mDbHostIdx=%d, 1=%s, 2=%s", c.mDbHostIdx, c.mDbHost[0],
           c.mDbHost[1]);
    if (dbHostIdx == nullptr)
        return uFalse;
    *dbHostIdx = c.mDbHostIdx;
    return uTrue;
}
