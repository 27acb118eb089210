// Listeners and accepting: a listener is a record of the service in the
// role Server whose socket listens; set up at once or retried on a world
// timer until it works. Each readiness of the listening socket accepts one
// connection, which becomes a connected record of the same service and
// inherits the listener's priority, user pointer, soft-close setting and
// messages per poll.
//
// accept errors that belong to the new connection (the peer went away, the
// network failed) leave the listener as it is: no remote client can close
// it. Without free descriptors the owner hears FDMAX and the listener stops
// accepting for a short pause instead of spinning on the pending
// connection.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPInt.h"
#include "BkLog.h"
#include "BkWorldInt.h"

#include "BkUtil.h"
#include "ULog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sets up listening records for TCP and UNIX-domain sockets and turns incoming connections into
// connected records. Both mInitializeServer forms fill a record on the stack; startServer takes a
// slot for it and either listens at once or arms a repeating timer that makes the same attempt,
// bkCTCPInitializeServerFn. An attempt that works registers the accept handler, gives up the retry
// timer and reports LISTEN. From then on the record's one timer slot serves the accept pause. The
// owner's callbacks may end a listener, so the accept path compares its magic key before touching
// it again.
const xui32 kHostFieldLen = sizeof(((BkCTCPConn*)nullptr)->mHostName);
// Linux cuts this down to net.core.somaxconn where that is lower.
const int kBacklog = 1024;
// Each retry time is both the first delay and the period: a TCP listener tries after 2000 ms, 4000
// ms and so on until an attempt works, a UNIX-domain one every 200 ms.
const xui32 kRetryMsecTCP = 2000;
const xui32 kRetryMsecUn = 200;
// The full size of a Linux sockaddr_un, 2 bytes of family and 108 of path; for a path name the
// kernel stops at the NUL, so the surplus does no harm.
const socklen_t kUnAddrLen = 110;

// Keeps the low 32 bits of a pointer for a %x in a log line: 0x7f0012345678 is shown as 12345678.
// It serves to tell records apart, not to find them.
unsigned px(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The size of a sockaddr_in or a sockaddr_in6; a family other than AF_INET gets the larger one.
socklen_t netAddrLen(int family) {
    return family == AF_INET ? 16 : 28;
}

BkIPvMode familyMode(int family) {
    if (family == AF_INET6)
        return bkIPvModeV6;
    if (family == AF_INET)
        return bkIPvModeV4;
    return bkIPvModeAll;
}

void bkCTCPInitializeServerRetryFn(BkWorld* pWorld, BkSensorTimer* sensor);
void bkCTCPHandleAcceptFn(BkWorld* pWorld, BkSensorRdFd* sensor);
void bkCTCPAcceptResumeFn(BkWorld* pWorld, BkSensorTimer* sensor);

// The timer repeats, so a failed attempt needs no new registration. The world's result goes out
// through rtn for the caller's log line.
Boolean registerServerRetry(BkCTCPConn* conn, xui32 msec, BkRtn* rtn) {
    *rtn = bkCTCPRegisterTimer(conn, bkCTCPInitializeServerRetryFn, msec, msec);
    return *rtn == bkRtn_SUCCESS ? uTrue : uFalse;
}

// Errors of accept that concern only the connection being accepted; Linux
// passes the new socket's pending network errors through accept.
bool acceptKeepsListener(int e) {
    switch (e) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, as on Linux, a second case label with it would not compile.
    case EWOULDBLOCK:
#endif
    // A shortage of kernel memory can pass, so it does not cost the listener either.
    case ENOMEM:
    case EFAULT:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EPERM:
    case ENOBUFS:
        return true;
    // EMFILE and ENFILE also end up here; the accept handler sorts them out next and pauses. What
    // then remains, such as EBADF or EINVAL, speaks of the listening socket itself and closes it.
    default:
        return false;
    }
}

// Stops accepting for a short pause; the listener's timer slot is free once
// it listens. Without a timer the listener keeps accepting as before.
void pauseAccept(BkCTCPConn* conn) {
    // A timer in the slot means that a pause is already running; a second one would overwrite the
    // pointer, and the first sensor could no longer be unregistered through the record.
    if (conn->mSensorRdFd == nullptr || conn->mSensorTimer != nullptr)
        return;
    // The timer comes before the sensor is disabled: in the other order a failed registration
    // would leave a listener that nothing wakes again.
    BkRtn r = bkCTCPRegisterTimer(conn, bkCTCPAcceptResumeFn, BK_CTCP_FDMAX_PAUSE_MSEC,
                                  BK_CTCP_FDMAX_PAUSE_MSEC);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_CRIT, "ERROR : accept pause timer register. err(%s:%u)", bkUtilRtn2Str(r),
                 static_cast<unsigned>(r));
        return;
    }
    bkSensorRdFdDisable(conn->mSensorRdFd);
}

// Ends a pause. The timer was registered as a repeating one, and unregistering it at its first
// firing makes it a single shot.
void bkCTCPAcceptResumeFn(BkWorld* pWorld, BkSensorTimer* sensor) {
    BkCTCPConn* conn = static_cast<BkCTCPConn*>(sensor->mUserPtr);
    bkWorldUnregister(pWorld, sensor);
    if (conn == nullptr || conn->mSensorTimer != sensor)
        return;
    // The slot must be empty again before accepting goes on, or the next shortage of descriptors
    // could not start a pause.
    conn->mSensorTimer = nullptr;
    if (conn->mEntity != nullptr && conn->mSensorRdFd != nullptr) {
        BKLOG(LOG_DEB0, "accept resumed. fd(%d)", conn->mFd);
        bkSensorRdFdEnable(conn->mSensorRdFd);
    }
}

} // namespace

Boolean bkCTCPInitializeServerFn(BkCTCPConn* conn);

BkRtn bkCTCPInitServerOptSetDefault(BkCTCPInitServerOpt* opt) {
    if (opt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitServerOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mPri = 0;
    opt->mIsRetry = uFalse;
    opt->mIsSoftClose = uFalse;
    opt->mForced = uFalse;
    // With 1 the listener takes the service's own number of messages per poll; serverBase lets
    // only a larger value replace it.
    opt->mOnePollRcvNum = 1;
    return bkRtn_SUCCESS;
}

// ---- Creating -----------------------------------------------------------------------

namespace {

// What both kinds of listener record start with.
void serverBase(BkCTCPEntity* ent, BkCTCPConn* base, BkCTCPConnType type, char pri, void* userPtr,
                xui32 onePollRcvNum) {
    base->mInitConn(ent->mWorld);
    base->mPri = pri;
    base->mUserPtr = userPtr;
    base->mConnType = type;
    base->mChoice = bkCTCPChoiceServer;
    base->mEntity = ent;
    // Both 0 and 1 mean no wish of the caller: with a service value of 8, a request of 1 gives 8
    // and a request of 4 gives 4.
    base->mOnePollRcvNum = onePollRcvNum > 1 ? onePollRcvNum : ent->mOnePollRcvNum;
}

// The common end of both set-ups: the slot, then listening at once, or the
// retry timer when asked for (the first attempt comes with its firing).
BkCTCPConn* startServer(BkCTCPEntity* ent, BkCTCPConn* base, Boolean isRetry) {
    // The sensors registered later keep a pointer to their record, so they must get the slot's
    // record and not base, which lives on the caller's stack. From here on a failure has to give
    // the slot back with mCleanHard.
    BkCTCPConn* conn = ent->mTakeSlot(base);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR : server Set BkCTCPConn");
        return nullptr;
    }
    const bool tcp = conn->mConnType == bkCTCPConnTypeTCP;
    if (!tcp)
        BKLOG(LOG_DEB0, "new conn[0x%p] id[%u]", (void*)conn, conn->mArrId);
    if (isRetry == uTrue) {
        BkRtn r = bkRtn_SUCCESS;
        if (registerServerRetry(conn, tcp ? kRetryMsecTCP : kRetryMsecUn, &r) != uTrue) {
            if (tcp)
                BKAPPLOG(LOG_CRIT, "ERROR : hName[%s] portNo[%d] retry. err[%s,%u]",
                         conn->mHostName, conn->mPortNum, bkUtilRtn2Str(r),
                         static_cast<unsigned>(r));
            else
                BKAPPLOG(LOG_CRIT, "ERROR : hName[%s] retry. err[%s,%u]", conn->mLocalHostName,
                         bkUtilRtn2Str(r), static_cast<unsigned>(r));
            conn->mCleanHard();
            return nullptr;
        }
        // A record returned here does not listen yet. The owner learns of success from the LISTEN
        // event, and failed attempts leave only log lines.
        return conn;
    }
    // The LISTEN event is raised inside this call, so the owner's handler runs before the caller
    // has received the record's pointer.
    if (bkCTCPInitializeServerFn(conn) != uTrue) {
        // The attempt has already closed its descriptor and set mFd to -1; what is left for the
        // clean is the record and its slot.
        conn->mCleanHard();
        return nullptr;
    }
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::mInitializeServer");
    return conn;
}

} // namespace

BkCTCPConn* BkCTCPEntity::mInitializeServer(char* hostName, xui16 portNum, char pri, void* userPtr,
                                            Boolean isRetry, Boolean isSoftClose,
                                            xui32 onePollRcvNum, BkIPvMode IPvMode) {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::mInitializeServer");
    const xc8* host = hostName != nullptr ? hostName : "";
    // A name as long as the field leaves no room for the NUL. It is refused because snprintf would
    // cut it silently, and the listener would then use another name.
    if (std::strlen(host) >= kHostFieldLen) {
        BKAPPLOG(LOG_MIN, "mInitializeServer : host name too long(%s)", host);
        return nullptr;
    }
    BkCTCPConn base;
    serverBase(this, &base, bkCTCPConnTypeTCP, pri, userPtr, onePollRcvNum);
    std::snprintf(base.mHostName, sizeof(base.mHostName), "%s", host);
    base.mIsSoftClose = isSoftClose;
    base.mPortNum = portNum;
    base.mIPvMode = IPvMode;

    // The name must resolve now even for a listener that retries: a failure returns null before
    // any slot is taken or timer armed.
    BkRtn r = bkUtilSetAddrFromHostName(IPvMode, base.mHostName, &base.mLocAddr.mBkAddr, portNum);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_MIN, "ERROR: host[%s], error[%s]", base.mHostName, bkUtilRtn2Str(r));
        return nullptr;
    }
    // Holds the later getaddrinfo in bkCTCPListen to the family found here; mPortStr is the
    // service text for the same call.
    base.mHints.ai_family = base.mLocAddr.mBkAddr.mFamily;
    std::snprintf(base.mPortStr, sizeof(base.mPortStr), "%u", static_cast<unsigned>(portNum));

    return startServer(this, &base, isRetry);
}

// The UNIX-domain form has no soft-close argument, since mClean closes such records hard whatever
// they ask for. What it has instead is forced, which removes an existing file at the path before
// each bind.
BkCTCPConn* BkCTCPEntity::mInitializeServer(char* localName, char pri, void* userPtr,
                                            Boolean isRetry, Boolean forced, xui32 onePollRcvNum) {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::mInitializeServer");
    const xc8* path = localName != nullptr ? localName : "";
    if (std::strlen(path) >= kHostFieldLen) {
        BKAPPLOG(LOG_MIN, "mInitializeServer : path too long(%s)", path);
        return nullptr;
    }
    BkCTCPConn base;
    serverBase(this, &base, bkCTCPConnTypeUnTCP, pri, userPtr, onePollRcvNum);
    std::snprintf(base.mLocalHostName, sizeof(base.mLocalHostName), "%s", path);
    base.mForced = forced;
    base.mIPvMode = bkIPvModeAll;
    base.mHints.ai_family = 0;

    base.mLocAddr.mUnAddr.sun_family = AF_UNIX;
    BkRtn r = bkUtilSetAddrUn(base.mLocalHostName, &base.mLocAddr.mUnAddr);
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_MIN, "mInitializeServer : invalid hostName[%s] err{%s:%u}",
                 base.mLocalHostName, bkUtilRtn2Str(r), static_cast<unsigned>(r));
        return nullptr;
    }
    BKLOG(LOG_DEB0, "conn.localaddr[%s]", base.mLocAddr.mUnAddr.sun_path);
    return startServer(this, &base, isRetry);
}

BkRtn bkCTCPInitializeServer(BkCTCPEntity* pEntity, BkIPvMode ipmode, char* localHost, xui16 port,
                             void* userPtr, BkCTCPInitServerOpt* opt, BkCTCPConn** srvConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPInitializeServer");
    // Port 0 is refused at this entry only; the method below takes it, and bkCTCPListen then reads
    // the port that the kernel chose.
    if (pEntity == nullptr || localHost == nullptr || srvConn == nullptr || opt == nullptr ||
        port == 0) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitializeServer : invalid null input(%p,%p,%u,%p,%p)",
                 (void*)pEntity, (void*)localHost, static_cast<unsigned>(port), (void*)opt,
                 (void*)srvConn);
        return bkRtn_BADARG;
    }
    if (ipmode != bkIPvModeAll && ipmode != bkIPvModeV6 && ipmode != bkIPvModeV4) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitializeServer : invalid ipmode(%d)", static_cast<int>(ipmode));
        return bkRtn_BADARG;
    }
    BkCTCPConn* conn =
        pEntity->mInitializeServer(localHost, port, opt->mPri, userPtr, opt->mIsRetry,
                                   opt->mIsSoftClose, opt->mOnePollRcvNum, ipmode);
    // Whatever went wrong below, be it the name, the slot, the timer or the socket, the caller
    // gets BADVAL; the cause is in the log alone. The caller's srvConn is left as it was.
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitializeServer : invalid value");
        return bkRtn_BADVAL;
    }
    *srvConn = conn;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPInitializeServer");
    return bkRtn_SUCCESS;
}

// The overload without IP mode and port makes a UNIX-domain listener. It reads mForced and leaves
// mIsSoftClose of the options unused, the reverse of the TCP one.
BkRtn bkCTCPInitializeServer(BkCTCPEntity* pEntity, char* localHost, void* userPtr,
                             BkCTCPInitServerOpt* opt, BkCTCPConn** srvConn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPInitializeServer");
    if (pEntity == nullptr || localHost == nullptr || srvConn == nullptr || opt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitializeServer : invalid null input(%p,%p,%p,%p)",
                 (void*)pEntity, (void*)localHost, (void*)opt, (void*)srvConn);
        return bkRtn_BADARG;
    }
    BkCTCPConn* conn = pEntity->mInitializeServer(localHost, opt->mPri, userPtr, opt->mIsRetry,
                                                  opt->mForced, opt->mOnePollRcvNum);
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitializeServer : invalid value");
        return bkRtn_BADVAL;
    }
    *srvConn = conn;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPInitializeServer");
    return bkRtn_SUCCESS;
}

// ---- Set-up attempt and listen step -----------------------------------------------------

Boolean bkCTCPListen(BkCTCPConn* conn) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPListen");
    if (conn == nullptr)
        return uFalse;
    // Stays null unless the host name is looked up; after a successful lookup each way out frees
    // the list.
    addrinfo* res = nullptr;
    // A record that already holds a descriptor skips socket and bind and goes straight to listen.
    if (conn->mFd < 0) {
        if (conn->mHostName[0] != 0) {
            int gai = getaddrinfo(conn->mHostName, conn->mPortStr, &conn->mHints, &res);
            if (gai != 0) {
                BKAPPLOG(LOG_CRIT, "ERROR : getaddrinfo() Error [%s]", gai_strerror(gai));
                return uFalse;
            }
            int lastErr = 0;
            // Takes the first address that gets through socket, options and bind. Each failed step
            // closes its socket and puts mFd back to -1, which is how the test after the loop
            // knows that no address worked. For a name with an IPv6 and an IPv4 address, a failed
            // IPv6 bind leads on to the IPv4 one.
            for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
                conn->mFd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
                if (conn->mFd < 0) {
                    lastErr = errno;
                    conn->mFd = -1;
                    continue;
                }
                if (bkCTCPSetSockBuffLen(conn->mEntity, conn->mFd) != uTrue) {
                    // Saved before close, which may change errno.
                    lastErr = errno;
                    close(conn->mFd);
                    conn->mFd = -1;
                    continue;
                }
                if (bkUtilSetTCPFd(conn->mFd, BK_SOCK_ALL, familyMode(ai->ai_family)) !=
                    bkRtn_SUCCESS) {
                    lastErr = errno;
                    BKAPPLOG(LOG_MIN, "bkUtilSetTCPFd fail");
                    close(conn->mFd);
                    conn->mFd = -1;
                    continue;
                }
                BkAddr a;
                std::memset(&a, 0, sizeof(a));
                // The list entry's own length limits the copy, so an IPv4 address brings 16 bytes
                // and the rest of the zeroed record stays 0.
                std::memcpy(&a, ai->ai_addr,
                            ai->ai_addrlen < sizeof(a) ? ai->ai_addrlen : sizeof(a));
                // A link-local IPv6 address (fe80::/10) is unique only per interface, so bind
                // needs the interface's index in the scope id.
                if (a.mFamily == AF_INET6) {
                    xi32 scope = bkUtilGetIfIndex(&a);
                    a.mIn6.sin6_scope_id = static_cast<uint32_t>(scope);
                    BKLOG(LOG_DEB0, "scode-id set(%d)", scope);
                }
                if (bind(conn->mFd, reinterpret_cast<sockaddr*>(&a), netAddrLen(a.mFamily)) == 0) {
                    // Replaces the address from the set-up with the one that was really bound; the
                    // IP mode, the port step and the accept handler's address shortcut read it
                    // from here.
                    std::memset(&conn->mLocAddr, 0, sizeof(conn->mLocAddr));
                    std::memcpy(&conn->mLocAddr.mBkAddr, &a, sizeof(a));
                    BKLOG(LOG_DEB0, "bind success");
                    break;
                }
                lastErr = errno;
                BKAPPLOG(LOG_CRIT, "ERROR : Bind fail err(%d:%s)", lastErr, std::strerror(lastErr));
                bkCTCPMakeClose(conn->mFd);
                conn->mFd = -1;
            }
            if (conn->mFd < 0) {
                // With several addresses only the last failure is named here; failed binds have
                // lines of their own.
                BKAPPLOG(LOG_CRIT, "ERROR : Could Not open socket err(%d:%s)", lastErr,
                         std::strerror(lastErr));
                freeaddrinfo(res);
                return uFalse;
            }
        } else {
            BKLOG(LOG_DEB0, "hostName is NULL or empty");
            // Without a host name there is no list to walk: the address that mInitializeServer
            // prepared is bound as it is.
            int family = conn->mLocAddr.mBkAddr.mFamily;
            if (family == AF_INET || family == AF_INET6) {
                conn->mFd = socket(family, SOCK_STREAM, 0);
            } else if (family == AF_UNSPEC) {
                BKLOG(LOG_DEB0, "Family=AF_UNSPEC, try IPv6 first!!");
                // IPv4 gets its turn only when the system gives no IPv6 socket. The family that
                // worked is written back, because bind reads it from the address itself.
                conn->mFd = socket(AF_INET6, SOCK_STREAM, 0);
                family = AF_INET6;
                if (conn->mFd < 0) {
                    conn->mFd = socket(AF_INET, SOCK_STREAM, 0);
                    family = AF_INET;
                }
                conn->mLocAddr.mBkAddr.mFamily = static_cast<sa_family_t>(family);
            } else {
                BKAPPLOG(LOG_CRIT, "Unknown family (%d)", family);
                return uFalse;
            }
            if (conn->mFd < 0) {
                BKAPPLOG(LOG_CRIT, "ERROR : TCP server socket open [%s]", std::strerror(errno));
                conn->mFd = -1;
                return uFalse;
            }
            // The mode is still the one the caller asked for; once the bind has worked it is
            // replaced by that of the bound address.
            BkRtn r = bkUtilSetTCPFd(conn->mFd, BK_SOCK_ALL, conn->mIPvMode);
            if (r != bkRtn_SUCCESS) {
                BKAPPLOG(LOG_MIN, "bkUtilSetTCPFd fail: %s", bkUtilRtn2Str(r));
                // The open descriptor is left to bkCTCPInitializeServerFn, which closes it and
                // resets mFd, so that a retry starts with a new socket.
                return uFalse;
            }
            if (bind(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr.mBkAddr),
                     netAddrLen(family)) != 0) {
                int e = errno;
                xc8 txt[BK_UTIL_SOCKADDR_STR_LEN];
                BKAPPLOG(LOG_CRIT, "ERROR : TCP server socket bind [%s]. %s", std::strerror(e),
                         bkUtilGetSockAddr(&conn->mLocAddr.mBkAddr, uFalse, txt));
                return uFalse;
            }
        }
    }
    conn->mIPvMode = bkCTCPAddrIPvMode(&conn->mLocAddr);
    BKLOG(LOG_DEB0, "listen sock IPvMode = %s", bkCTCPIPvMode2Str(conn->mIPvMode));
    if (listen(conn->mFd, kBacklog) != 0) {
        BKAPPLOG(LOG_CRIT, "ERROR: server socket listen [%s]", std::strerror(errno));
        if (res != nullptr)
            freeaddrinfo(res);
        return uFalse;
    }
    int family = conn->mLocAddr.mBkAddr.mFamily;
    // With port 0 the kernel has picked one. If it chose 40123, the address, mPortNum and mPortStr
    // all end up with 40123, and the accept handler finds a port other than 0 in mLocAddr.
    if (conn->mPortNum == 0) {
        if (family == AF_INET || family == AF_INET6) {
            socklen_t len = sizeof(conn->mLocAddr.mBkAddr);
            (void)getsockname(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr.mBkAddr),
                              &len);
            conn->mPortNum = conn->mLocAddr.mBkAddr.mGetPort();
        } else {
            BKAPPLOG(LOG_CRIT, "ERROR:invalid family[%d]", family);
        }
    }
    std::snprintf(conn->mPortStr, sizeof(conn->mPortStr), "%u",
                  static_cast<unsigned>(conn->mPortNum));
    if (res != nullptr)
        freeaddrinfo(res);
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPListen");
    return uTrue;
}

// One complete attempt, run directly or by the retry timer: socket, bind, listen, read sensor,
// event. On failure after the service check the record goes back to having no descriptor, while
// its timer is left running, so the next firing can start from the beginning.
Boolean bkCTCPInitializeServerFn(BkCTCPConn* conn) {
    BkCTCPEntity* ent = conn->mEntity;
    if (ent == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: conn(%x) fd(%d) entity is null", px(conn), conn->mFd);
        return uFalse;
    }
    bool ok = true;
    if (conn->mConnType == bkCTCPConnTypeUnTCP) {
        if (conn->mFd < 0) {
            conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (conn->mFd < 0) {
                BKAPPLOG(LOG_CRIT, "ERROR : UnTCP server socket open [%s]", std::strerror(errno));
                conn->mFd = -1;
                ok = false;
            }
        }
        if (ok && bkUtilSetUnTCPFd(conn->mFd, BK_SOCK_ALL) != bkRtn_SUCCESS) {
            BKAPPLOG(LOG_CRIT, "ERROR : UnTCP bkUtilSetUnTCPFd");
            ok = false;
        }
        if (ok && bkCTCPSetSockBuffLen(ent, conn->mFd) != uTrue) {
            BKAPPLOG(LOG_CRIT, "ERROR : UnTCP bkCTCPSetSockBuffLen");
            ok = false;
        }
        if (ok) {
            // A socket file left over from an earlier run would make bind fail with EADDRINUSE.
            if (conn->mForced == uTrue)
                (void)unlink(conn->mLocAddr.mUnAddr.sun_path);
            if (bind(conn->mFd, reinterpret_cast<sockaddr*>(&conn->mLocAddr.mUnAddr), kUnAddrLen) !=
                0) {
                BKAPPLOG(LOG_CRIT, "ERROR : UnTCP server socket(%s) bind [%s]",
                         conn->mLocAddr.mUnAddr.sun_path, std::strerror(errno));
                ok = false;
            }
        }
        if (ok && listen(conn->mFd, kBacklog) != 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: UnTCP server socket listen [%s]", std::strerror(errno));
            ok = false;
        }
    } else if (bkCTCPListen(conn) != uTrue) {
        BKAPPLOG(LOG_MIN, "TCPListen fail");
        ok = false;
    }
    if (ok) {
        BkSensorRdFd* rd = nullptr;
        // The UNIX-domain listener also gets the clean-up handler that removes its socket file;
        // bkCTCPHoldStopPath holds a path only for a sensor that has this handler.
        BkRtn r = bkRegisterRd(
            ent->mWorld, bkCTCPHandleAcceptFn, conn->mFd, static_cast<xuc8>(conn->mPri), conn,
            conn->mConnType == bkCTCPConnTypeUnTCP ? bkCTCPHandleCleanRdFd : nullptr, &rd);
        if (r != bkRtn_SUCCESS) {
            BKAPPLOG(LOG_CRIT, "ERROR : server BkSensorRdFd Register err(%s:%u)", bkUtilRtn2Str(r),
                     static_cast<unsigned>(r));
            ok = false;
        } else {
            conn->mSensorRdFd = rd;
            if (conn->mConnType == bkCTCPConnTypeUnTCP)
                bkCTCPHoldStopPath(conn);
        }
    }
    if (!ok) {
        // bkCTCPMakeClose ignores a negative descriptor, so this one exit also serves a failure
        // before the socket existed.
        bkCTCPMakeClose(conn->mFd);
        conn->mFd = -1;
        return uFalse;
    }
    // Only a successful attempt ends the retries. Emptying the slot also makes room for the accept
    // pause, which gives up when it finds a timer there.
    if (conn->mSensorTimer != nullptr) {
        bkWorldUnregister(ent->mWorld, conn->mSensorTimer);
        conn->mSensorTimer = nullptr;
    }
    // The state is set before the event, so an owner that closes the listener in its handler
    // passes the state check of bkCTCPRequestDisConn. The record is not touched after the
    // callback, since it may be gone by then.
    conn->mState = bkCTCPStateLISTEN;
    if (ent->mHandleEvent != nullptr)
        ent->mHandleEvent(ent, conn, bkCTCPStateLISTEN);
    return uTrue;
}

namespace {

// The result can be dropped: after a failure the repeating timer brings the next attempt, and
// after a success this timer is already unregistered.
void bkCTCPInitializeServerRetryFn(BkWorld* pWorld, BkSensorTimer* sensor) {
    BkCTCPConn* conn = static_cast<BkCTCPConn*>(sensor->mUserPtr);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: bkCTCPInitializeServerRetryFn conn is null");
        bkWorldUnregister(pWorld, sensor);
        return;
    }
    BKLOG(LOG_DEB0, "bkCTCPInitializeServerRetryFn : conn[%p]", (void*)conn);
    (void)bkCTCPInitializeServerFn(conn);
}

// ---- Accepting ----------------------------------------------------------------------------

void bkCTCPHandleAcceptFn(BkWorld*, BkSensorRdFd* sensor) {
    BkCTCPConn* srv = static_cast<BkCTCPConn*>(sensor->mUserPtr);
    xi32 lfd = sensor->mFd;
    if (srv == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: serverConn(%d) is null", lfd);
        std::exit(1);
    }
    BkCTCPEntity* ent = srv->mEntity;
    if (ent == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: entity fd(%d) is null", lfd);
        std::exit(1);
    }
    bool un = srv->mConnType == bkCTCPConnTypeUnTCP;
    BkCTCPAddr peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t plen = un ? kUnAddrLen : 28;
    BKLOG(LOG_DEB0, un ? "accept for UNIX TCP" : "accept for network TCP");
    // No signals are held around the call: the listener is non-blocking, so
    // accept never sleeps and is never interrupted, and a handler runs when
    // the call returns, where it would run at the release of a hold, before
    // anything is done with the descriptor. Holding would cost two mask
    // changes and the release a third for every connection. Non-blocking and
    // close-on-exec come with the descriptor itself.
    xi32 fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Taken at once, because the calls before its use may change errno.
    int e = errno;
    if (fd < 0) {
        if (ent->mPeerLine(bkCTCPPeerAcceptFailed, srv) == uTrue)
            BKAPPLOG(LOG_CRIT, "ERROR:openFdNum(%d) serverSocket xaccept(%d) err(%d)[%s]",
                     static_cast<int>(ent->mConnArray->mHoldNum), lfd, e, std::strerror(e));
        if (acceptKeepsListener(e))
            return;
        // Kept for the checks after the callbacks: an owner may close the listener there, and its
        // slot could then hold another connection at the same address.
        BkCTCPMagicKey key = srv->mMagicKey;
        if (e == ENFILE || e == EMFILE) {
            if (ent->mHandleEvent != nullptr)
                ent->mHandleEvent(ent, srv, bkCTCPStateFDMAX);
            // The owner may have closed the listener in its callback.
            if (srv->mEntity == ent && srv->mMagicKey == key)
                pauseAccept(srv);
            return;
        }
        // The listening socket itself has failed. The owner hears BADDATA while the record is
        // still whole, and the record is cleaned afterwards unless the handler has already done
        // so.
        if (ent->mHandleEvent != nullptr)
            ent->mHandleEvent(ent, srv, bkCTCPStateBADDATA);
        if (srv->mEntity == ent && srv->mMagicKey == key)
            srv->mCleanHard();
        return;
    }
    BKLOG(LOG_DEB0, "accept success. fd(%d)", fd);
    // A TCP socket takes address reuse, zero linger, no-delay and the buffer
    // sizes from its listener, which has the whole set-up; setting them again
    // would cost seven calls per connection for nothing. Only the IPv6-only
    // step still runs. A UNIX-domain socket inherits none of them.
    BkRtn r = un ? bkUtilSetUnTCPFd(fd, BK_SOCK_ALL & ~(BK_SOCK_NONBLOCK | BK_SOCK_CLOEXEC))
                 : bkUtilSetTCPFd(fd, 0, familyMode(peer.mBkAddr.mFamily));
    // From here to the slot, a failure costs only the new connection: its descriptor is closed,
    // the owner hears no event and the listener goes on.
    if (r != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_MIN, "bkUtilSetTCPFd fail: %s", bkUtilRtn2Str(r));
        bkCTCPMakeClose(fd);
        return;
    }
    if (bkCTCPSetSockBuffLen(ent, fd) != uTrue) {
        bkCTCPMakeClose(fd);
        return;
    }
    BkCTCPConn base;
    base.mInitConn(ent->mWorld);
    base.mEntity = ent;
    base.mFd = fd;
    // The role matters when closing: mClean refuses a soft close to the role Server, so the
    // inherited mIsSoftClose can take effect only on the accepted record.
    base.mChoice = bkCTCPChoiceGClient;
    base.mPri = srv->mPri;
    base.mUserPtr = srv->mUserPtr;
    base.mConnType = srv->mConnType;
    base.mIsSoftClose = srv->mIsSoftClose;
    base.mOnePollRcvNum = srv->mOnePollRcvNum;
    base.mCopyPtr = srv->mCopyPtr;
    BkCTCPConn* nc = ent->mTakeSlot(&base);
    // Until a slot is taken no record in the service owns the descriptor, so it has to be closed
    // by hand.
    if (nc == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR : new BkCTCPConn Set");
        bkCTCPMakeClose(fd);
        return;
    }
    // accept sets plen to the true length of the peer's address, which can be larger than the room
    // given, hence the limit. An unnamed UNIX-domain peer gives 2, and only the family is copied.
    size_t n = plen < sizeof(nc->mPeerAddr) ? plen : sizeof(nc->mPeerAddr);
    std::memcpy(&nc->mPeerAddr, &peer, n);
    // A listener bound to one IPv4 address gives every connection that
    // address and its port: the connected step need not ask the socket.
    const BkAddr& la = srv->mLocAddr.mBkAddr;
    // A listener on the loopback address and port 7000 passes this test. One bound to INADDR_ANY
    // does not: its connections can arrive on different local addresses, and only the socket knows
    // which.
    bool known = !un && la.mFamily == AF_INET && peer.mBkAddr.mFamily == AF_INET &&
                 la.mIn4.sin_addr.s_addr != htonl(INADDR_ANY) && la.mIn4.sin_port != 0;
    if (known) {
        sockaddr_in loc;
        std::memset(&loc, 0, sizeof(loc));
        loc.sin_family = AF_INET;
        loc.sin_port = la.mIn4.sin_port;
        loc.sin_addr = la.mIn4.sin_addr;
        std::memcpy(&nc->mLocAddr, &loc, sizeof(loc));
    }
    // This must stay the last step: a failed sensor or write, or the owner in its CONNECTED
    // handler, can end the new record before the call returns.
    bkCTCPMakeConnectedAt(ent, nc, known);
}

} // namespace
