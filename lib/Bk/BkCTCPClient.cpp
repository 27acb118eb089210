// Client connections: a request returns at once with a record in INIT; the
// non-blocking connect is driven by the record's own world timer (first
// expiry at the next loop pass), which tests a pending connect by calling
// connect() again, starts a new attempt (fresh resolution) after a failed
// one, or gives up. The owner hears only CONNECTED, CANCEL or ABORT, never
// from inside the request itself.
//
// TCP connects that stay in progress are tested after the waits of one
// shared list; all attempts of a request draw on it, and the test after its
// last entry cancels the request.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPInt.h"
#include "BkLog.h"

#include "BkUtil.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The entries are handed as they stand to bkSensorTimerChangeReload. The nineteen of them add up
// to 16664 timer units, which bounds how long one request can wait in progress in total.
const xui32 g_BkCTCPInprogressToutList[] = {2,   3,   4,   5,   10,   20,   30,   40,   50,  100,
                                            200, 300, 400, 500, 1000, 2000, 3000, 4000, 5000};
const xui32 g_BkCTCPInprogressToutListSize =
    sizeof(g_BkCTCPInprogressToutList) / sizeof(g_BkCTCPInprogressToutList[0]);

// Retry-timer expiries of all connections; only for the debug line.
static xui32 g_BkCTCPClientRetryCount = 0;

namespace {

// sizeof does not evaluate its operand, so the null pointer is never followed. copyField uses this
// length for mLocalHostName too, so that array must not be shorter than mHostName.
const xui32 kHostFieldLen = sizeof(((BkCTCPConn*)nullptr)->mHostName);

// The 0 returned for other modes is AF_UNSPEC. As a getaddrinfo hint it lets both IPv4 and IPv6
// addresses come back.
int modeFamily(BkIPvMode mode) {
    if (mode == bkIPvModeV6)
        return AF_INET6;
    if (mode == bkIPvModeV4)
        return AF_INET;
    return 0;
}

// Inverse of modeFamily. The connect loops apply it to the family of the address being tried, so a
// request open to both families still sets its socket options for the family that socket really
// has.
BkIPvMode familyMode(int family) {
    if (family == AF_INET6)
        return bkIPvModeV6;
    if (family == AF_INET)
        return bkIPvModeV4;
    return bkIPvModeAll;
}

// 16 and 28 are the Linux sizes of sockaddr_in and sockaddr_in6. A family other than AF_INET,
// including 0, gets the longer one.
socklen_t netAddrLen(int family) {
    return family == AF_INET ? 16 : 28;
}

// Linux size of sockaddr_un: 2 bytes of family and 108 of path. The whole structure is passed to
// bind and connect, so the path ends at its terminating zero, not at the given length.
const socklen_t kUnAddrLen = 110;

// Strictly less, because the terminating zero needs a place as well. Null passes, since copyField
// turns it into an empty name.
bool fitsField(const char* s) {
    return s == nullptr || std::strlen(s) < kHostFieldLen;
}

// Null becomes an empty string. The later code tests the first character of mLocalHostName to see
// whether a bind is wanted, so the field has to be valid text in either case.
void copyField(xc8* dst, const char* src) {
    if (src == nullptr) {
        dst[0] = 0;
        return;
    }
    std::snprintf(dst, kHostFieldLen, "%s", src);
}

// The resolved address as a BkAddr, with the scope id of an IPv6
// link-local peer filled in.
void pickAddr(BkCTCPConn* conn, addrinfo* ai, BkAddr* out) {
    // Cleared first because an IPv4 address fills only part of the record. The copy length is the
    // smaller of the two sizes, so neither source nor target is overrun.
    std::memset(out, 0, sizeof(*out));
    size_t n = ai->ai_addrlen < sizeof(*out) ? ai->ai_addrlen : sizeof(*out);
    std::memcpy(out, ai->ai_addr, n);
    // A link-local IPv6 address is only meaningful together with an interface, and connect needs
    // that interface in sin6_scope_id.
    if (out->mFamily == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&out->mIn6.sin6_addr)) {
        BkAddr* loc = &conn->mLocAddr.mBkAddr;
        xi32 scope;
        // A local address that is set already fixes the interface, so its scope is reused. Only
        // without one is the interface looked up from the peer address.
        if (loc->mFamily == AF_INET6 && loc->mIsNullAddr() != uTrue) {
            scope = static_cast<xi32>(loc->mIn6.sin6_scope_id);
        } else {
            scope = bkUtilGetIfIndexByPeerAddr(out);
        }
        out->mIn6.sin6_scope_id = static_cast<uint32_t>(scope);
        BKLOG(LOG_DEB0, "scode-id set(%d)", scope);
    }
}

void logAddrInfo(addrinfo* ai) {
    // Leaves before the copy and the address formatting, which would be wasted when debug output
    // is off.
    if (!BK_ON(LOG_DEB0))
        return;
    BkAddr a;
    std::memset(&a, 0, sizeof(a));
    size_t n = ai->ai_addrlen < sizeof(a) ? ai->ai_addrlen : sizeof(a);
    std::memcpy(&a, ai->ai_addr, n);
    xc8 txt[BK_UTIL_SOCKADDR_STR_LEN];
    BKLOG(LOG_DEB0, "\nfamily: %d\nsocktype: %d\nprotocol: %d\naddr: %s\naddrlen: %d\n",
          ai->ai_family, ai->ai_socktype, ai->ai_protocol, bkUtilGetSockAddr(&a, uFalse, txt),
          static_cast<int>(ai->ai_addrlen));
}

// Fills the caller's buffer and returns it, so the call can stand directly among the arguments of
// a log line. The buffer must outlive that line.
const xc8* peerStr(BkCTCPConn* conn, xc8* buf, xui32 len) {
    bkCTCPAddr2Str(conn->mConnType, &conn->mPeerAddr, buf, len);
    return buf;
}

// The -1 matters as much as the close: both retry steps read a negative mFd as the order to open a
// new socket at the next expiry.
void closeHard(BkCTCPConn* conn) {
    bkCTCPMakeClose(conn->mFd);
    conn->mFd = -1;
}

Boolean registerRetryTimer(BkCTCPConn* conn, xui32 interval, BkRtn* rtn);

void bkCTCPEstablishClientRetryFn(BkWorld* pWorld, BkSensorTimer* sensor);

// The wait after a connect found in progress, or the cancel once the
// shared list is used up.
void inprogressWait(BkCTCPConn* conn, int err) {
    xc8 peer[64];
    // The index is kept in the record and is not reset when an attempt fails, which is how later
    // attempts go on where earlier ones stopped in the list.
    xui32 i = conn->mInprogressRetryVal;
    // Both limits must hold: the record's own count and the real length of the list, so a larger
    // count can never index past the end.
    if (i < conn->mInprogressRetryCount && i < g_BkCTCPInprogressToutListSize) {
        BKLOG(LOG_DEB0, "EINPROGRESS conn(%x) fd(%d) peer(%s) inprogress(%d:%d) [%s]",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd,
              peerStr(conn, peer, sizeof(peer)), static_cast<int>(i),
              static_cast<int>(conn->mInprogressRetryCount), std::strerror(err));
        // The first call sets a wait of 2 and the second one of 3. The nineteenth uses the final
        // 5000 and leaves the index at 19, so the twentieth call falls through to the cancel.
        bkSensorTimerChangeReload(conn->mSensorTimer, g_BkCTCPInprogressToutList[i]);
        conn->mInprogressRetryVal = i + 1;
        return;
    }
    BKAPPLOG(LOG_MIN, "TCP:CANCEL EINPROGRESS conn(%x) fd(%d) peer(%s) inprogress(%d:%d) [%s]",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd,
             peerStr(conn, peer, sizeof(peer)), static_cast<int>(i),
             static_cast<int>(conn->mInprogressRetryCount), std::strerror(err));
    // Callers return right after this without using the record again. They report uTrue, which
    // keeps the timer function from sending an ABORT on top of the CANCEL.
    bkCTCPMakeAbort(conn->mEntity, conn, bkCTCPStateCANCEL);
}

// A connect that failed: wait mRetryTout for the next attempt, or cancel at
// the last allowed failure. Returns uTrue when the record was cancelled.
Boolean failedAttempt(BkCTCPConn* conn, int err) {
    xc8 peer[64];
    BKAPPLOG(LOG_MIN, "ERROR: conn(%x) fd(%d) mRetryTout(%d) mPeer(%s) connect[%s]",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd,
             static_cast<int>(conn->mRetryTout), peerStr(conn, peer, sizeof(peer)),
             std::strerror(err));
    // The count is of failures still allowed, this one included. Starting from 3, the first
    // failure leaves 2, the second leaves 1, and the third arrives here and cancels.
    if (conn->mRetryNum == 1) {
        bkCTCPMakeAbort(conn->mEntity, conn, bkCTCPStateCANCEL);
        return uTrue;
    }
    // Zero means that failed connects are not counted, so the attempts go on. It must not be
    // decremented, as an unsigned zero would wrap to a huge count.
    if (conn->mRetryNum == 0) {
        BKLOG(LOG_DEB0, "retryNum is zero, fd(%d)", conn->mFd);
    } else {
        conn->mRetryNum--;
    }
    // The old socket goes before the wait begins. With mFd at -1, the next expiry resolves the
    // name again and connects on a new socket instead of testing this one.
    closeHard(conn);
    bkSensorTimerChangeReload(conn->mSensorTimer, conn->mRetryTout);
    return uFalse;
}

// The first delay is 0 and interval is the period after that. The status also goes out through rtn
// because the callers put it in their error lines.
Boolean registerRetryTimer(BkCTCPConn* conn, xui32 interval, BkRtn* rtn) {
    *rtn = bkCTCPRegisterTimer(conn, bkCTCPEstablishClientRetryFn, 0, interval);
    return *rtn == bkRtn_SUCCESS ? uTrue : uFalse;
}

} // namespace

namespace {

// The start both kinds of client share: a slot with what the caller asked
// for, its addresses cleared; null (logged) when the table is full.
BkCTCPConn* takeClientSlot(BkCTCPEntity* ent, BkCTCPConnType type, const char* host,
                           const char* local, xc8 pri, void* userPtr, xui32 retryNum,
                           xui32 onePollRcvNum) {
    // The initialised local record is what mTakeSlot starts from. The fields of the request are
    // written only after a slot has been obtained, so a full table leaves nothing to undo.
    BkCTCPConn base;
    base.mInitConn(ent->mWorld);
    BkCTCPConn* conn = ent->mTakeSlot(&base);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, type == bkCTCPConnTypeTCP
                               ? "<mRequestConnection:TCP> : new Conn Set mConnArray"
                               : "<mRequestConnection:UnTCP> ERROR : new Conn Set mConnArray");
        return nullptr;
    }
    // Values 0 and 1 both mean the entity's own setting. The default option of 1 therefore selects
    // the entity's number, while 2 or more overrides it for this connection.
    conn->mOnePollRcvNum = onePollRcvNum >= 2 ? onePollRcvNum : ent->mOnePollRcvNum;
    copyField(conn->mHostName, host);
    copyField(conn->mLocalHostName, local);
    conn->mPri = pri;
    conn->mUserPtr = userPtr;
    conn->mRetryNum = retryNum;
    // The type later decides which retry step the timer function runs and how the log lines print
    // the record's addresses.
    conn->mConnType = type;
    conn->mChoice = bkCTCPChoiceClient;
    std::memset(&conn->mLocAddr, 0, sizeof(conn->mLocAddr));
    std::memset(&conn->mPeerAddr, 0, sizeof(conn->mPeerAddr));
    return conn;
}

} // namespace

Boolean bkCTCPConnectRetryNet(BkSensorTimer* sensor, BkCTCPConn* conn);
Boolean bkCTCPConnectRetryUn(BkSensorTimer* sensor, BkCTCPConn* conn);

namespace {

// One socket buffer set to len and read back for the debug line; the texts
// name the option as the log always has.
bool setSockBuff(xi32 fd, int opt, int len, const char* setText, const char* getName,
                 const char* dumpName) {
    int v = len;
    socklen_t vl = sizeof(v);
    // A socket buffer size is a request, not an order: Linux doubles the value for its own
    // bookkeeping and limits it. Asking for 8192 normally reads back as 16384, so the debug line
    // can differ from len without an error.
    if (setsockopt(fd, SOL_SOCKET, opt, &v, sizeof(v)) < 0) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s [%s]", setText, std::strerror(errno));
        return false;
    }
    if (getsockopt(fd, SOL_SOCKET, opt, &v, &vl) < 0) {
        // Saved first, because the logging and strerror calls may change errno before it is
        // printed.
        int e = errno;
        BKAPPLOG(LOG_CRIT, "getsockopt(fd(%d) %s) fail. err(%d, %s)", fd, getName, e,
                 std::strerror(e));
        return false;
    }
    BKLOG(LOG_DEB0, "fd(%d) %s: (%d)", fd, dumpName, v);
    return true;
}

} // namespace

Boolean bkCTCPSetSockBuffLen(BkCTCPEntity* entity, xi32 fd) {
    if (entity == nullptr)
        return uFalse;
    xui32 len = entity->mSockBuffLen;
    // A length of 0, or one from BK_SOCK_BUF_SIZE up, leaves the system's own sizes alone and
    // still counts as success, so the request goes on.
    if (len == 0 || len >= BK_SOCK_BUF_SIZE)
        return uTrue;
    const int v = static_cast<int>(len);
    // The send buffer comes first, and if it fails the receive buffer is not tried. Callers give
    // up the socket on uFalse, so a half-applied pair is not used.
    return setSockBuff(fd, SO_SNDBUF, v, "SO_SNDBUFF", "SO_SNDBUF", "SO_SNDBUFF") &&
                   setSockBuff(fd, SO_RCVBUF, v, "SO_RCVBUFF", "SO_RCVBUF", "SO_RCVBUFF")
               ? uTrue
               : uFalse;
}

// With these values the number of failed connects is not limited. The requests scale both times by
// ten, so 100 becomes a retry wait of 1000 and 20 an in-progress interval of 200. Callers can
// start here and change single fields.
BkRtn bkCTCPReqConnOptSetDefault(BkCTCPReqConnOpt* opt) {
    if (opt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPReqConnOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mPri = 1;
    opt->mRetryNum = 0;
    opt->mRetryTout = 100;
    opt->mInprogressRetryTout = 20;
    opt->mIsSoftClose = uFalse;
    opt->mForced = uFalse;
    opt->mOnePollRcvNum = 1;
    return bkRtn_SUCCESS;
}

// ---- TCP ----------------------------------------------------------------------

BkCTCPConn* BkCTCPEntity::mRequestConnection(char* hostName, xui16 portNum, char* localHostName,
                                             xc8 pri, void* userPtr, xui32 retryNum,
                                             xui32 retryTout, xui32 inprogressRetryTout,
                                             xui16 localPortNum, Boolean isSoftClose,
                                             xui32 onePollRcvNum, BkIPvMode IPvMode) {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::mRequestConnection");
    // A name cut to its field would reach another host: refuse it.
    if (!fitsField(hostName) || !fitsField(localHostName)) {
        BKAPPLOG(LOG_MIN, "<mRequestConnection:TCP> : host name too long(%s)(%s)",
                 hostName != nullptr ? hostName : "",
                 localHostName != nullptr ? localHostName : "");
        return nullptr;
    }
    // From here on the record is taken, so each failure exit below calls mClean before it returns
    // null. A new early return has to do the same.
    BkCTCPConn* conn = takeClientSlot(this, bkCTCPConnTypeTCP, hostName, localHostName, pri,
                                      userPtr, retryNum, onePollRcvNum);
    if (conn == nullptr)
        return nullptr;
    conn->mIsSoftClose = isSoftClose;
    conn->mPortNum = portNum;
    // Raised to at least 100, then scaled by ten: 50 gives 1000 and 250 gives 2500.
    conn->mRetryTout = (retryTout < 100 ? 100 : retryTout) * 10;
    // The result is only the timer's starting interval. Once a retry step finds the connect in
    // progress, inprogressWait replaces it with entries of the shared list. An input of 0 gives 1
    // and an input of 20 gives 200.
    if (inprogressRetryTout == 0) {
        conn->mInprogressRetryTout = 1;
    } else if (inprogressRetryTout >= 50) {
        conn->mInprogressRetryTout = 10;
    } else {
        conn->mInprogressRetryTout = inprogressRetryTout * 10;
    }
    conn->mInprogressRetryCount = g_BkCTCPInprogressToutListSize;
    conn->mInprogressRetryVal = 0;
    conn->mIPvMode = IPvMode;
    int family = modeFamily(IPvMode);
    conn->mLocAddr.mBkAddr.mFamily = static_cast<sa_family_t>(family);
    conn->mPeerAddr.mBkAddr.mFamily = static_cast<sa_family_t>(family);
    // The hints and the port text stay in the record because a later attempt resolves the name
    // again with the same two.
    conn->mHints.ai_family = family;
    std::snprintf(conn->mPortStr, sizeof(conn->mPortStr), "%u", static_cast<unsigned>(portNum));
    BKLOG(LOG_DEB0, "ipmode=%s, family=%d", bkCTCPIPvMode2Str(IPvMode), family);
    BKLOG(LOG_DEB0, "port=%s", conn->mPortStr);

    // The local address is worked out once, here. Later attempts bind the stored mLocAddr and do
    // not look up the local name again.
    BkRtn r = bkUtilSetAddrFromHostName(IPvMode, conn->mLocalHostName, &conn->mLocAddr.mBkAddr,
                                        localPortNum);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_MIN, "ERROR : host[%s], error[%s]", conn->mLocalHostName, bkUtilRtn2Str(r));
        conn->mClean();
        return nullptr;
    }

    addrinfo* res = nullptr;
    // The lookup runs inside the request, so the call returns only after the resolver has
    // answered. Its errors are getaddrinfo codes, not errno values, hence gai_strerror.
    int gai = getaddrinfo(conn->mHostName, conn->mPortStr, &conn->mHints, &res);
    if (gai != 0) {
        conn->mClean();
        BKAPPLOG(LOG_CRIT, "ERROR : getaddrinfo() Error [%s]", gai_strerror(gai));
        return nullptr;
    }

    bool chosen = false;
    xui32 interval = conn->mRetryTout;
    // Walks the addresses until a connect has been issued on one. Failures of socket, bind,
    // options or buffers move on to the next address, as does EADDRNOTAVAIL. Another connect
    // error, such as a refusal, still settles on this address and is left to the timer.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        logAddrInfo(ai);
        conn->mFd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (conn->mFd < 0) {
            int e = errno;
            BKAPPLOG(LOG_MIN, "socket(%d:%s) Fail", e, std::strerror(e));
            conn->mFd = -1;
            continue;
        }
        if (conn->mLocalHostName[0] != 0) {
            BKLOG(LOG_DEB0, "Having local addr and port");
            conn->mLocAddr.mBkAddr.mSetPort(localPortNum);
            int br = bind(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr),
                          netAddrLen(conn->mLocAddr.mBkAddr.mFamily));
            // With no fixed family, the list can hold addresses of a family other than the local
            // one. Binding then fails for those, and the loop goes on to one that matches.
            if (br != 0) {
                // Kept before the address is formatted for the log, since that work could
                // overwrite errno.
                int e = errno;
                xc8 loc[BK_UTIL_SOCKADDR_STR_LEN];
                BKAPPLOG(LOG_CRIT, "ERROR : TCP server socket bind [%s][%s] bind(%d)",
                         std::strerror(e), bkUtilGetSockAddr(&conn->mLocAddr.mBkAddr, uFalse, loc),
                         br);
                close(conn->mFd);
                conn->mFd = -1;
                continue;
            }
            BKLOG(LOG_DEB0, "local addr not null. bind success!!");
        }
        // The options have to be in place before connect: on a blocking socket the request would
        // not return until the handshake had ended.
        r = bkUtilSetTCPFd(conn->mFd, BK_SOCK_ALL, familyMode(ai->ai_family));
        if (r != bkRtn_SUCCESS) {
            BKAPPLOG(LOG_MIN, "bkUtilSetTCPFd fail: %s", bkUtilRtn2Str(r));
            closeHard(conn);
            continue;
        }
        // Done before connect because TCP settles its window scaling during the handshake, and
        // that depends on the receive buffer size at that time.
        if (bkCTCPSetSockBuffLen(this, conn->mFd) != uTrue) {
            closeHard(conn);
            continue;
        }
        BkAddr peer;
        pickAddr(conn, ai, &peer);
        // The result is only stored. An immediate success stays as 0 in mRtnConnect and is
        // reported by the first timer expiry, which keeps the owner from being called inside its
        // own request.
        conn->mRtnConnect =
            connect(conn->mFd, reinterpret_cast<sockaddr*>(&peer), netAddrLen(peer.mFamily));
        // Zero on success, so the comparisons below cannot act on an errno left over from an
        // earlier call.
        int e = conn->mRtnConnect != 0 ? errno : 0;
        if (conn->mRtnConnect != 0 && e == EADDRNOTAVAIL) {
            closeHard(conn);
            continue;
        }
        // The retry step repeats connect with mPeerAddr, so it must hold exactly the address used
        // here, with its scope id.
        std::memcpy(&conn->mPeerAddr.mBkAddr, &peer, sizeof(peer));
        // Only a pending connect gets the short interval; an immediate success or another error
        // keeps mRetryTout. With the default options that is 200 against 1000.
        if (conn->mRtnConnect != 0 && (e == EINPROGRESS || e == EALREADY)) {
            interval = conn->mInprogressRetryTout;
        }
        chosen = true;
        break;
    }
    freeaddrinfo(res);
    if (!chosen) {
        conn->mClean();
        BKAPPLOG(LOG_CRIT, "ERROR : socket open fail");
        return nullptr;
    }

    // Comes last, once the socket, the peer address and the connect result are in the record,
    // because the first expiry reads all three.
    if (registerRetryTimer(conn, interval, &r) != uTrue) {
        BKAPPLOG(LOG_CRIT,
                 "<mRequestConnection:TCP> ERROR : tmTiemr bkCTCPEClientRetryFn hostName[%s] "
                 "portNo[%d]. err(%s:%u)",
                 conn->mHostName, conn->mPortNum, bkUtilRtn2Str(r), static_cast<unsigned>(r));
        conn->mClean();
        return nullptr;
    }
    // The guard saves formatting both addresses when the debug line would not be written.
    if (BK_ON(LOG_DEB0)) {
        xc8 loc[64];
        xc8 peer[64];
        bkCTCPAddr2Str(conn->mConnType, &conn->mLocAddr, loc, sizeof(loc));
        bkCTCPAddr2Str(conn->mConnType, &conn->mPeerAddr, peer, sizeof(peer));
        BKLOG(LOG_DEB0,
              "TCPREQ: hostName(%s) portNum(%d) localHostName(%s) retryNum(%d) retryTout(%d) "
              "inprogressRetryTout(%d) localPortNum(%d) isSoftClose(%d) conn(%x) fd(%d) Loc(%s) "
              "Peer(%s) mInprogressRetryCount(%d)",
              conn->mHostName, conn->mPortNum,
              conn->mLocalHostName[0] != 0 ? conn->mLocalHostName : "NULL",
              static_cast<int>(retryNum), static_cast<int>(retryTout < 100 ? 100 : retryTout),
              static_cast<int>(inprogressRetryTout == 0 ? 1 : inprogressRetryTout), localPortNum,
              isSoftClose, static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd, loc,
              peer, static_cast<int>(conn->mInprogressRetryCount));
    }
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::mRequestConnection");
    return conn;
}

BkRtn bkCTCPRequestConnection(BkCTCPEntity* pEntity, BkIPvMode ipmode, char* remoteHost,
                              xui16 rport, char* localHost, xui16 lport, void* userPtr,
                              BkCTCPReqConnOpt* opt, BkCTCPConn** cliConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPRequestConnection");
    // A null localHost is allowed here and means that no local address is bound. A remote port of
    // 0 is refused.
    if (pEntity == nullptr || remoteHost == nullptr || cliConn == nullptr || opt == nullptr ||
        rport == 0) {
        BKAPPLOG(LOG_MIN, "bkCTCPRequestConnnection : null input(%p,%p,%u,%p, %p)", (void*)pEntity,
                 (void*)remoteHost, static_cast<unsigned>(rport), (void*)cliConn, (void*)opt);
        return bkRtn_BADARG;
    }
    // The cast to unsigned turns a negative mode into a very large number, so one comparison
    // refuses values on both sides of the range.
    if (static_cast<xui32>(ipmode) >= static_cast<xui32>(bkIPvModeMax)) {
        BKAPPLOG(LOG_MIN, "bkCTCPRequestConnnection : invalid ipmode(%d)",
                 static_cast<int>(ipmode));
        return bkRtn_BADARG;
    }
    BkCTCPConn* conn = pEntity->mRequestConnection(
        remoteHost, rport, localHost, opt->mPri, userPtr, opt->mRetryNum, opt->mRetryTout,
        opt->mInprogressRetryTout, lport, opt->mIsSoftClose, opt->mOnePollRcvNum, ipmode);
    // The different causes, such as a full table, a failed lookup or no usable socket, all reach
    // the caller as bkRtn_BADVAL; the log holds the detail. cliConn is written only on success.
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPRequestConnnection : invalid value");
        return bkRtn_BADVAL;
    }
    *cliConn = conn;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPRequestConnection");
    return bkRtn_SUCCESS;
}

// ---- UNIX-domain ------------------------------------------------------------------

BkCTCPConn* BkCTCPEntity::mRequestConnection(char* peerName, char* localName, xc8 pri,
                                             void* userPtr, xui32 retryNum, xui32 retryTout,
                                             xui32 inprogressRetryTout, Boolean forced,
                                             xui32 onePollRcvNum) {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::mRequestConnection");
    if (!fitsField(peerName) || !fitsField(localName)) {
        BKAPPLOG(LOG_MIN, "<mRequestConnection:UnTCP> : path too long(%s)(%s)",
                 peerName != nullptr ? peerName : "", localName != nullptr ? localName : "");
        return nullptr;
    }
    BkCTCPConn* conn = takeClientSlot(this, bkCTCPConnTypeUnTCP, peerName, localName, pri, userPtr,
                                      retryNum, onePollRcvNum);
    if (conn == nullptr)
        return nullptr;
    conn->mIsSoftClose = uFalse;
    conn->mForced = forced;
    // Scaled by ten as for TCP but without a minimum, so 100 becomes 1000 and 0 stays 0. Here
    // mInprogressRetryTout is the real wait between tests, as this kind of connection does not use
    // the shared list.
    conn->mRetryTout = retryTout * 10;
    conn->mInprogressRetryTout = inprogressRetryTout * 10;
    conn->mHints.ai_family = 0;
    conn->mLocAddr.mUnAddr.sun_family = AF_UNIX;
    conn->mPeerAddr.mUnAddr.sun_family = AF_UNIX;
    BkRtn r = bkUtilSetAddrUn(conn->mLocalHostName, &conn->mLocAddr.mUnAddr);
    // Follows the name being converted, so the single error line below prints the one that was
    // refused.
    const xc8* bad = conn->mLocalHostName;
    if (r == bkRtn_SUCCESS) {
        r = bkUtilSetAddrUn(conn->mHostName, &conn->mPeerAddr.mUnAddr);
        bad = conn->mHostName;
    }
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_MIN, "mRequestConnection: invalid hostName[%s] err{%s:%u}", bad,
                 bkUtilRtn2Str(r), static_cast<unsigned>(r));
        conn->mClean();
        return nullptr;
    }
    conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (conn->mFd < 0) {
        BKAPPLOG(LOG_CRIT, "<mRequestConnection:UnTCP> ERROR : socket open [%s]",
                 std::strerror(errno));
        conn->mFd = -1;
        conn->mClean();
        return nullptr;
    }
    // Without a local name the socket stays unbound. With one, bind fails if the path already
    // exists, so mForced allows a leftover socket file to be removed first. The result of unlink
    // is ignored because a missing file is the normal case.
    if (conn->mLocalHostName[0] != 0) {
        if (conn->mForced == uTrue)
            (void)unlink(conn->mLocalHostName);
        if (bind(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr.mUnAddr), kUnAddrLen) !=
            0) {
            BKAPPLOG(LOG_CRIT, "<mRequestConnection:UnTCP> ERROR : socket localbind [%s](%s)",
                     std::strerror(errno), conn->mLocalHostName);
            conn->mClean();
            return nullptr;
        }
    }
    r = bkUtilSetUnTCPFd(conn->mFd, BK_SOCK_ALL);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_CRIT, "<mRequestConnection:UnTCP> ERROR : socket option set [%s] err[%s,%u]",
                 std::strerror(errno), bkUtilRtn2Str(r), static_cast<unsigned>(r));
        conn->mClean();
        return nullptr;
    }
    if (bkCTCPSetSockBuffLen(this, conn->mFd) != uTrue) {
        conn->mClean();
        return nullptr;
    }
    // The outcome is not looked at here. Success, a pending connect and an error are all sorted
    // out at the first expiry, from mRtnConnect and a repeated connect.
    conn->mRtnConnect =
        connect(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mPeerAddr.mUnAddr), kUnAddrLen);
    if (registerRetryTimer(conn, conn->mInprogressRetryTout, &r) != uTrue) {
        BKAPPLOG(
            LOG_CRIT,
            "<mRequestConnection:UnTCP> ERROR : tmTiemr bkCTCPEClientRetryFn peer[%s] local[%s]. "
            "err(%s:%u)",
            conn->mHostName, conn->mLocalHostName, bkUtilRtn2Str(r), static_cast<unsigned>(r));
        conn->mClean();
        return nullptr;
    }
    BKLOG(LOG_DEB0, "<mRequestConnection:UnTCP> Request conn(%x) fd(%d) ",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd);
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::mRequestConnection");
    return conn;
}

BkRtn bkCTCPRequestConnection(BkCTCPEntity* pEntity, char* remoteHost, char* localHost,
                              void* userPtr, BkCTCPReqConnOpt* opt, BkCTCPConn** cliConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPRequestConnection");
    // localHost must not be null here, unlike in the TCP form.
    if (pEntity == nullptr || remoteHost == nullptr || localHost == nullptr || cliConn == nullptr ||
        opt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPRequestConnnection : null input(%p,%p,%p,%p,%p)", (void*)pEntity,
                 (void*)remoteHost, (void*)localHost, (void*)cliConn, (void*)opt);
        return bkRtn_BADARG;
    }
    BkCTCPConn* conn = pEntity->mRequestConnection(
        remoteHost, localHost, opt->mPri, userPtr, opt->mRetryNum, opt->mRetryTout,
        opt->mInprogressRetryTout, opt->mForced, opt->mOnePollRcvNum);
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPRequestConnnection : invalid value");
        return bkRtn_BADVAL;
    }
    *cliConn = conn;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPRequestConnection");
    return bkRtn_SUCCESS;
}

// ---- Retry steps -------------------------------------------------------------------

namespace {

void bkCTCPEstablishClientRetryFn(BkWorld* pWorld, BkSensorTimer* sensor) {
    g_BkCTCPClientRetryCount++;
    // The record travels in the timer's mUserPtr, so the pointer has to stay valid for as long as
    // the timer is registered.
    BkCTCPConn* conn = sensor != nullptr ? static_cast<BkCTCPConn*>(sensor->mUserPtr) : nullptr;
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: bkCTCPEstablishClientRetry conn is null");
        // The timer repeats, so without a record to work on it is removed; otherwise the same
        // error would be logged at each expiry.
        if (sensor != nullptr)
            bkWorldUnregister(pWorld, sensor);
        return;
    }
    BKLOG(LOG_DEB0, "<bkCTCPEstablishClientRetry> Retry(%d) conn(%x) fd(%d)",
          static_cast<int>(g_BkCTCPClientRetryCount),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd);
    if (conn->mEntity == nullptr) {
        BKAPPLOG(LOG_CRIT, "<bkCTCPEstablishClientRetry> ERROR: conn(%x) fd(%d) entity is null",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd);
        conn->mClean();
        // A timer left behind by a cleaned record would only repeat this.
        bkWorldUnregister(pWorld, sensor);
        return;
    }
    // A step returns uTrue when it has dealt with the outcome itself: connected, waiting again or
    // cancelled. uFalse means it could not go on and has told nobody, so the ABORT is sent here. A
    // step that has already called bkCTCPMakeAbort must therefore return uTrue.
    Boolean ok = conn->mConnType == bkCTCPConnTypeUnTCP ? bkCTCPConnectRetryUn(sensor, conn)
                                                        : bkCTCPConnectRetryNet(sensor, conn);
    if (ok != uTrue)
        bkCTCPMakeAbort(conn->mEntity, conn, bkCTCPStateABORT);
}

} // namespace

namespace {

// The start both retry steps share: the record and its service, or null
// after the step's line.
BkCTCPEntity* retryEntity(BkCTCPConn* conn, const char* fn) {
    // The timer function has made both checks already. They are repeated because the two steps
    // have external linkage and can be called from elsewhere.
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s conn is null", fn);
        return nullptr;
    }
    const unsigned cx = static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn));
    if (conn->mEntity == nullptr) {
        BKAPPLOG(LOG_CRIT, "<%s> ERROR: conn(%x) fd(%d) entity is null", fn, cx, conn->mFd);
        return nullptr;
    }
    BKLOG(LOG_DEB0, "<%s> conn(%x) fd(%d)", fn, cx, conn->mFd);
    return conn->mEntity;
}

} // namespace

Boolean bkCTCPConnectRetryNet(BkSensorTimer* sensor, BkCTCPConn* conn) {
    (void)sensor;
    BkCTCPEntity* ent = retryEntity(conn, "bkCTCPConnectRetryNet");
    if (ent == nullptr)
        return uFalse;

    // An open descriptor means an attempt is under way and only needs testing; -1, left by
    // failedAttempt, leads to the new attempt below.
    if (conn->mFd >= 0) {
        // The connect made in the request had succeeded at once. This is the point where the owner
        // gets to hear of it.
        if (conn->mRtnConnect == 0) {
            bkCTCPMakeConnected(ent, conn);
            return uTrue;
        }
        // Repeating connect on the same socket asks for its state: EALREADY while the handshake
        // runs, 0 or EISCONN once it is established, otherwise the error that ended it.
        conn->mRtnConnect = connect(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mPeerAddr),
                                    netAddrLen(conn->mPeerAddr.mBkAddr.mFamily));
        if (conn->mRtnConnect == 0) {
            bkCTCPMakeConnected(ent, conn);
            return uTrue;
        }
        int e = errno;
        // Still pending, so nothing is closed. Only the timer period changes, and the next expiry
        // tests the same socket again.
        if (e == EINPROGRESS || e == EALREADY) {
            inprogressWait(conn, e);
        } else if (e == EISCONN) {
            BKLOG(LOG_DEB0, "EISCONN conn(%x) fd(%d) [%s]",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd,
                  std::strerror(e));
            bkCTCPMakeConnected(ent, conn);
        } else {
            (void)failedAttempt(conn, e);
        }
        return uTrue;
    }

    // A new attempt, from a fresh resolution.
    addrinfo* res = nullptr;
    int gai = getaddrinfo(conn->mHostName, conn->mPortStr, &conn->mHints, &res);
    // A failed lookup ends the request with ABORT through the timer function, whatever mRetryNum
    // still allows. Only failed connects are counted there.
    if (gai != 0) {
        BKAPPLOG(LOG_CRIT, "ERROR : getaddrinfo() Error [%s]", gai_strerror(gai));
        return uFalse;
    }
    // Keeps the latest reason for skipping an address, for the closing log line. It does not
    // influence the flow.
    int lastErr = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        logAddrInfo(ai);
        conn->mFd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (conn->mFd < 0) {
            lastErr = errno;
            conn->mFd = -1;
            continue;
        }
        if (conn->mLocalHostName[0] != 0) {
            // Uses the address and port stored by the request, so a new attempt leaves from the
            // same local end as the first one.
            if (bind(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr),
                     netAddrLen(conn->mLocAddr.mBkAddr.mFamily)) != 0) {
                int e = errno;
                lastErr = e;
                BKAPPLOG(LOG_CRIT, "ERROR : Bind fail err(%d:%s)", e, std::strerror(e));
                close(conn->mFd);
                conn->mFd = -1;
                continue;
            }
            BKLOG(LOG_DEB0, "localHost not null. bind success!!");
        }
        BkRtn r = bkUtilSetTCPFd(conn->mFd, BK_SOCK_ALL, familyMode(ai->ai_family));
        if (r != bkRtn_SUCCESS) {
            lastErr = errno;
            BKAPPLOG(LOG_MIN, "bkUtilSetTCPFd fail: %s", bkUtilRtn2Str(r));
            closeHard(conn);
            continue;
        }
        BkAddr peer;
        pickAddr(conn, ai, &peer);
        conn->mRtnConnect =
            connect(conn->mFd, reinterpret_cast<sockaddr*>(&peer), netAddrLen(peer.mFamily));
        int e = conn->mRtnConnect != 0 ? errno : 0;
        // Passes to the next address without touching mRetryNum, as in the request.
        if (conn->mRtnConnect != 0 && e == EADDRNOTAVAIL) {
            lastErr = e;
            closeHard(conn);
            continue;
        }
        // Resolution may have given a different address this time, so the stored peer is replaced
        // before later expiries test the connect with it.
        std::memcpy(&conn->mPeerAddr.mBkAddr, &peer, sizeof(peer));
        // Freed here because the function returns from inside the loop. The call after the loop
        // serves only the case where the list ran out, so the list is released once on either
        // path.
        freeaddrinfo(res);
        // This runs from the timer and not inside a request, so success can be reported straight
        // away.
        if (conn->mRtnConnect == 0 || e == EISCONN) {
            bkCTCPMakeConnected(ent, conn);
        } else if (e == EINPROGRESS || e == EALREADY) {
            // The new attempt takes the next unused wait. If earlier attempts used five entries
            // (2, 3, 4, 5, 10), this one starts with 20.
            inprogressWait(conn, e);
        } else {
            (void)failedAttempt(conn, e);
        }
        return uTrue;
    }
    // Reached when no address got past the skips above. uFalse makes the timer function end the
    // connection with ABORT, and mRetryNum is not consulted.
    freeaddrinfo(res);
    BKAPPLOG(LOG_CRIT, "ERROR : conn(%x) fd(%d) socket open [%s]",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), conn->mFd,
             std::strerror(lastErr));
    return uFalse;
}

Boolean bkCTCPConnectRetryUn(BkSensorTimer* sensor, BkCTCPConn* conn) {
    (void)sensor;
    BkCTCPEntity* ent = retryEntity(conn, "bkCTCPConnectRetryUn");
    if (ent == nullptr)
        return uFalse;
    const unsigned cx = static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn));

    // Tells a socket opened in this call from one left by the request or an earlier expiry. A
    // stored mRtnConnect says nothing about a new socket.
    bool fresh = false;
    if (conn->mFd < 0) {
        conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (conn->mFd < 0) {
            BKAPPLOG(LOG_CRIT, "<bkCTCPConnectRetryUn> ERROR : conn(%x) fd(%d) socket open [%s]",
                     cx, conn->mFd, std::strerror(errno));
            conn->mFd = -1;
            return uFalse;
        }
        fresh = true;
        if (conn->mLocalHostName[0] != 0) {
            // Closing a bound UNIX-domain socket does not remove its path, so the file made by the
            // previous attempt could block this bind. Without mForced, such a failure returns
            // uFalse and ends in ABORT.
            if (conn->mForced == uTrue)
                (void)unlink(conn->mLocalHostName);
            if (bind(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr.mUnAddr), kUnAddrLen) !=
                0) {
                BKAPPLOG(LOG_CRIT,
                         "<bkCTCPConnectRetryUn> ERROR : conn(%x) fd(%d)socket bind [%s]. %s", cx,
                         conn->mFd, std::strerror(errno), conn->mLocalHostName);
                return uFalse;
            }
        }
        if (bkUtilSetUnTCPFd(conn->mFd, BK_SOCK_ALL) != bkRtn_SUCCESS) {
            BKAPPLOG(LOG_CRIT, "<bkCTCPConnectRetryUn> ERROR : conn(%x) fd(%d) socket option [%s]",
                     cx, conn->mFd, std::strerror(errno));
            return uFalse;
        }
    }
    // Only an older socket can carry a success from the request that has still to be reported. A
    // new one goes on to connect first.
    if (!fresh && conn->mRtnConnect == 0) {
        bkCTCPMakeConnected(ent, conn);
        return uTrue;
    }
    // One call serves two purposes: it starts the connect on a new socket and tests it on one that
    // was already open.
    conn->mRtnConnect =
        connect(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mPeerAddr.mUnAddr), kUnAddrLen);
    if (conn->mRtnConnect == 0) {
        bkCTCPMakeConnected(ent, conn);
        return uTrue;
    }
    int e = errno;
    if (e == EISCONN) {
        BKLOG(LOG_DEB0, "EISCONN conn(%x) fd(%d) [%s]", cx, conn->mFd, std::strerror(e));
        bkCTCPMakeConnected(ent, conn);
        return uTrue;
    }
    // The wait is the same each time, for example 200 for an option value of 20. The shared list,
    // its index and its cancel play no part here.
    if (e == EINPROGRESS || e == EALREADY) {
        bkSensorTimerChangeReload(conn->mSensorTimer, conn->mInprogressRetryTout);
        return uTrue;
    }
    xc8 peer[64];
    BKLOG(LOG_DEB0, "ERROR: conn(%x) fd(%d) mRetryTout(%d) mPeer(%s) connect[%s]", cx, conn->mFd,
          static_cast<int>(conn->mRetryTout), peerStr(conn, peer, sizeof(peer)), std::strerror(e));
    // Counts as failedAttempt does: starting from 2, the first failure leaves 1 and the second
    // cancels, while 0 sets no limit. uTrue is returned after the cancel so that no ABORT follows.
    if (conn->mRetryNum == 1) {
        BKAPPLOG(LOG_CRIT, "<bkCTCPConnectRetryUn> conn->mRetryNum=1");
        bkCTCPMakeAbort(ent, conn, bkCTCPStateCANCEL);
        return uTrue;
    }
    if (conn->mRetryNum == 0) {
        BKAPPLOG(LOG_CRIT, "<bkCTCPConnectRetryUn> conn->mRetryNum=0");
    } else {
        BKAPPLOG(LOG_CRIT, "<bkCTCPConnectRetryUn> conn->mRetryNum(%d)",
                 static_cast<int>(conn->mRetryNum));
        conn->mRetryNum--;
    }
    // With mFd at -1, the expiry after mRetryTout opens, binds and connects a new socket.
    closeHard(conn);
    bkSensorTimerChangeReload(conn->mSensorTimer, conn->mRetryTout);
    return uTrue;
}
