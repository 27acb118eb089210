// Addresses and socket options of the event world.
#include "BkUtilSock.h"
#include "BkLog.h"

#include "GenUtil.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

// Fills address records from host names or literals, turns them back into text, and applies them
// to sockets, interface look-ups, network masks and multicast groups. The family field of a record
// decides which view of it is read, so it has to be set before most other calls mean anything. An
// IPv6 name look-up also stores the index of the owning local interface as scope id, and the
// multicast calls later pass that id to the system. Text functions called without a buffer return
// static ones, whose content lasts until the next such call.
const xuc8 bkBitTab[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};

namespace {

// Static texts. The IPv6 and UNIX-domain ones hold the longest text their
// long forms can make (129 and 114 characters), so nothing is ever cut.
xc8 sAddrStr[BK_ADDR_STR_LEN];
xc8 sSockAddr4Str[40];
xc8 sSockAddr6Str[BK_UTIL_SOCKADDR_STR_LEN];
// Holds the bare IPv6 text while the full line is built; it is written even when the caller brings
// a buffer of its own.
xc8 sSockAddr6Scratch[INET6_ADDRSTRLEN];
xc8 sSockAddrUnStr[BK_UTIL_SOCKADDRUN_STR_LEN];

Boolean isEmptyName(const xc8* s) {
    return (s == nullptr || s[0] == '\0') ? uTrue : uFalse;
}

// getifaddrs with the failure line that both interface look-ups share.
Boolean loadIfAddrs(ifaddrs** list) {
    // On success the list belongs to the caller, who must release it with freeifaddrs; on failure
    // the pointer is null and there is nothing to release.
    if (getifaddrs(list) != 0) {
        // Saved first, because the formatting and logging calls below may change errno.
        int err = errno;
        xc8 num[16];
        snprintf(num, sizeof(num), "%d", err);
        BKAPPLOG(LOG_MAJ, "getifaddrs() fail: errno(%s): %s", num, strerror(err));
        *list = nullptr;
        return uFalse;
    }
    return uTrue;
}

// The IPv6 rule of bkUtilSetAddrFromHostName.
BkRtn setAddrV6(const xc8* hName, BkAddr* addr, xui16 port) {
    // Clears flow label, scope and port as well, so a failed look-up leaves a zeroed record and
    // not the old address.
    memset(addr, 0, sizeof(*addr));
    // No name means the wildcard address, the one used to bind on all interfaces.
    if (isEmptyName(hName)) {
        addr->mIn6.sin6_family = AF_INET6;
        addr->mIn6.sin6_addr = in6addr_any;
        addr->mIn6.sin6_scope_id = 0;
    } else {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_RAW; // one result per address
        addrinfo* res = nullptr;
        int rc = getaddrinfo(hName, nullptr, &hints, &res);
        if (rc != 0) {
            BKAPPLOG(LOG_DEB0, "ERROR : getaddrinfo(for IPv6) Error [%s:%s]", hName,
                     gai_strerror(rc));
            return bkRtn_ESYSTEM;
        }
        if (res == nullptr || res->ai_addr == nullptr) {
            BKAPPLOG(LOG_CRIT, "ERROR getaddrinfo[%s] Error : Addr None", hName);
            if (res)
                freeaddrinfo(res);
            return bkRtn_ESYSTEM;
        }
        // Bounded by both sizes, so neither the result nor the record is overrun.
        size_t len = res->ai_addrlen < sizeof(*addr) ? res->ai_addrlen : sizeof(*addr);
        memcpy(addr, res->ai_addr, len);
        // Only the first result is used. It had to be copied before this call, which releases the
        // whole list.
        freeaddrinfo(res);
        // Replaces whatever scope the resolver gave with the index of the local interface that
        // owns this address, or 0 when none does, as for a remote host.
        if (addr->mFamily == AF_INET6)
            addr->mIn6.sin6_scope_id = (uint32_t)bkUtilGetIfIndex(addr);
    }
    BKAPPLOG(LOG_DEB3, "OK gethostbyname2 or getipnodebyname : hName,ret,port[%s:%d:%d]",
             isEmptyName(hName) ? "" : hName, 0, port);
    // Set after the copy, which would otherwise overwrite it: the look-up had no service name and
    // so returned port 0.
    addr->mIn6.sin6_port = htons(port);
    return bkRtn_SUCCESS;
}

// The IPv4 rule: only family, address and port are written.
BkRtn setAddrV4(const xc8* hName, BkAddr* addr, xui16 port) {
    in_addr ip;
    if (isEmptyName(hName)) {
        ip.s_addr = htonl(INADDR_ANY);
    } else {
        ip.s_addr = inet_addr(hName);
        if (ip.s_addr == INADDR_NONE) {
            hostent* he = gethostbyname(hName);
            // Only an IPv4 entry fits the 4-byte address.
            if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 ||
                he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
                BKAPPLOG(LOG_CRIT, "ERROR [%s] gethostbyname : [%s]", hName,
                         he == nullptr ? hstrerror(h_errno) : "no IPv4 address");
                return bkRtn_ESYSTEM;
            }
            // The look-up result lives in storage the resolver reuses, hence the copy. The bytes
            // are already in network order and need no swap.
            memcpy(&ip.s_addr, he->h_addr_list[0], 4);
        }
    }
    // Reached only once an address is known, so a failed look-up leaves the record untouched.
    addr->mIn4.sin_family = AF_INET;
    addr->mIn4.sin_addr = ip;
    addr->mIn4.sin_port = htons(port);
    return bkRtn_SUCCESS;
}

// setsockopt of one int option at level lev.
int setIntOpt(xi32 fd, int lev, int opt, int val) {
    return setsockopt(fd, lev, opt, &val, sizeof(val));
}

// One socket buffer set to the standard size (false after the line when
// refused), and its size as the system took it in the trace.
bool setBufSize(xi32 fd, int opt, const char* name) {
    if (setIntOpt(fd, SOL_SOCKET, opt, BK_SOCK_BUF_SIZE) < 0) {
        BKAPPLOG(LOG_CRIT, "ERROR: %s [%s]", name, strerror(errno));
        return false;
    }
    // Reading the size back is for the trace alone: a failure here is logged and the function
    // still returns true. The system may adjust the request; Linux, for one, reports double the
    // size asked for.
    int got = 0;
    socklen_t len = sizeof(got);
    if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) < 0) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "getsockopt(fd(%d) %s) Fail. err(%d,%s)", fd, name, err, strerror(err));
    } else {
        BKLOG(LOG_INFO, "fd(%d) %s: (%d)", fd, name, got);
    }
    return true;
}

// Steps shared by TCP and UNIX-domain sockets up to the buffer sizes; the
// no-delay step runs only for TCP.
BkRtn setSockFd(xi32 fd, xui32 flag, Boolean isTcp) {
    // The steps stop at the first failure, and options already set stay set, so after an error the
    // caller holds a partly configured descriptor that is still open.
    if (flag & BK_SOCK_NONBLOCK) {
        // This sets the status flags to exactly this value; the earlier ones are not read and
        // merged in.
        if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: NonBlocking [%s]", strerror(errno));
            return bkRtn_ESYSTEM;
        }
    }
    if (flag & BK_SOCK_REUSEADDR) {
        if (setIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: MakeReusable [%s]", strerror(errno));
            return bkRtn_ESYSTEM;
        }
    }
    if (flag & BK_SOCK_LINGER) {
        linger lg;
        lg.l_onoff = 1;
        lg.l_linger = 0; // a close resets the connection
        if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) < 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: SO_LINGER [%s]", strerror(errno));
            return bkRtn_ESYSTEM;
        }
    }
    // The option belongs to the TCP level, so for a UNIX-domain socket the flag is skipped without
    // an error.
    if (isTcp && (flag & BK_SOCK_NODELAY)) {
        if (setIntOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1) < 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: TCP_NODELAY [%s]", strerror(errno));
            return bkRtn_ESYSTEM;
        }
    }
    if (flag & BK_SOCK_CLOEXEC) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: FD_CLOEXEC [%s]", strerror(errno));
            return bkRtn_ESYSTEM;
        }
    }
    // The size is touched only when its flag is set. For TCP the receive buffer should be chosen
    // before listen or connect, since the window scale is agreed during the handshake.
    if ((flag & BK_SOCK_SNDBUF) && !setBufSize(fd, SO_SNDBUF, "SO_SNDBUF"))
        return bkRtn_ESYSTEM;
    if ((flag & BK_SOCK_RCVBUF) && !setBufSize(fd, SO_RCVBUF, "SO_RCVBUF"))
        return bkRtn_ESYSTEM;
    return bkRtn_SUCCESS;
}

// The IPv4 or IPv6 address bytes of a record and their length, by family.
xuc8* addrBytes(BkAddr* a, xui32* len) {
    // Any family other than AF_INET is treated as IPv6, so callers check the family first, as
    // startNetwork does. The pointer leads into the record itself, and writing through it changes
    // the address.
    if (a->mFamily == AF_INET) {
        *len = 4;
        return (xuc8*)&a->mIn4.sin_addr;
    }
    *len = 16;
    return (xuc8*)&a->mIn6.sin6_addr;
}

// Sets family and port 0 of nwaddr (the port sits at the same offset in
// every family); uFalse for a family without addresses.
Boolean startNetwork(BkAddr* addr, BkAddr* nwaddr) {
    // Written before the check, so even a refused family changes nwaddr. On success this family is
    // what makes addrBytes choose the right field of nwaddr. Flow label and scope are not touched.
    nwaddr->mFamily = addr->mFamily;
    nwaddr->mIn4.sin_port = 0;
    if (addr->mFamily != AF_INET && addr->mFamily != AF_INET6) {
        BKAPPLOG(LOG_MIN, "Not Support Family(%d)", addr->mFamily);
        return uFalse;
    }
    return uTrue;
}

// addr AND mask into nwaddr, over the address length of addr's family.
void andAddr(BkAddr* addr, const xuc8* mask, BkAddr* nwaddr) {
    // Needs startNetwork to have run, so that both records have the same family and one length
    // fits both.
    xui32 len = 0;
    const xuc8* src = addrBytes(addr, &len);
    xuc8* dst = addrBytes(nwaddr, &len);
    for (xui32 i = 0; i < len; ++i)
        dst[i] = src[i] & mask[i];
}

} // namespace

/* ----------------------------------------------------------------- BkAddr */

Boolean BkAddr::mIsIPv4() {
    return mFamily == AF_INET ? uTrue : uFalse;
}

Boolean BkAddr::mIsIPv6() {
    return mFamily == AF_INET6 ? uTrue : uFalse;
}

// A record of an unknown family counts as null, so uTrue does not prove that an IPv4 or IPv6
// wildcard is stored.
Boolean BkAddr::mIsNullAddr() {
    if (mFamily == AF_INET)
        return mIn4.sin_addr.s_addr == htonl(INADDR_ANY) ? uTrue : uFalse;
    if (mFamily == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&mIn6.sin6_addr) ? uTrue : uFalse;
    return uTrue;
}

Boolean BkAddr::mIsMulticastAddr() {
    if (mFamily == AF_INET)
        return IN_MULTICAST(ntohl(mIn4.sin_addr.s_addr)) ? uTrue : uFalse;
    if (mFamily == AF_INET6)
        return mIn6.sin6_addr.s6_addr[0] == 0xFF ? uTrue : uFalse;
    return uFalse;
}

// bkIPvModeAll here means that the family is neither IPv4 nor IPv6, not that the record holds
// both.
BkIPvMode BkAddr::mGetIPvMode() {
    if (mFamily == AF_INET6)
        return bkIPvModeV6;
    if (mFamily == AF_INET)
        return bkIPvModeV4;
    return bkIPvModeAll;
}

xui32 BkAddr::mGetFamily() {
    return mFamily;
}

// Points into the record, in network order: one word for IPv4, four for IPv6. Any other family
// gets the IPv6 position, so check the family before reading.
xui32* BkAddr::mGetAddrBin() {
    if (mFamily == AF_INET)
        return (xui32*)&mIn4.sin_addr;
    return (xui32*)&mIn6.sin6_addr;
}

xc8* BkAddr::mGetAddrStr(xc8* addrStr, xui32 addrStrBufSize) {
    // Without a buffer the size argument is ignored and the shared static text is returned; the
    // next such call overwrites it.
    if (addrStr == nullptr) {
        addrStr = sAddrStr;
        addrStrBufSize = sizeof(sAddrStr);
    }
    // With no room even for the terminator, the buffer must stay untouched.
    if (addrStrBufSize == 0)
        return addrStr;
    addrStr[0] = '\0';
    const void* src = nullptr;
    if (mFamily == AF_INET)
        src = &mIn4.sin_addr;
    else if (mFamily == AF_INET6)
        src = &mIn6.sin6_addr;
    // inet_ntop writes nothing past the given size and fails when the text
    // does not fit; the buffer then keeps the empty text.
    if (src && inet_ntop(mFamily, src, addrStr, addrStrBufSize) == nullptr)
        addrStr[0] = '\0';
    return addrStr;
}

xui16 BkAddr::mGetPort() {
    if (mFamily == AF_INET)
        return ntohs(mIn4.sin_port);
    if (mFamily == AF_INET6)
        return ntohs(mIn6.sin6_port);
    return 0;
}

// Clears the address bytes only; family and port keep their values, and an unknown family is left
// as it is.
void BkAddr::mSetNullAddr() {
    if (mFamily == AF_INET)
        mIn4.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (mFamily == AF_INET6)
        mIn6.sin6_addr = in6addr_any;
}

BkRtn BkAddr::mSetAddr(BkIPvMode ipmode, const xc8* hName, xui16 port) {
    return bkUtilSetAddrFromHostName(ipmode, hName, this, port);
}

// Takes the port in host order. The family must be set beforehand, or the call does nothing.
void BkAddr::mSetPort(xui16 port) {
    if (mFamily == AF_INET)
        mIn4.sin_port = htons(port);
    else if (mFamily == AF_INET6)
        mIn6.sin6_port = htons(port);
}

void BkAddr::mDisplay() {
    if (mFamily == AF_INET || mFamily == AF_INET6) {
        BKAPPLOG(LOG_INFO, "mode(%s) addr(%s) port(%d)", mFamily == AF_INET ? "MODE_V4" : "MODE_V6",
                 mGetAddrStr(nullptr, 0), mGetPort());
    } else {
        BKAPPLOG(LOG_INFO, "unknown mode(%d)", mFamily);
    }
}

/* ---------------------------------------------------------- socket options */

BkRtn bkUtilSetTCPFd(xi32 fd, xui32 flag, BkIPvMode ipmode) {
    BkRtn rtn = setSockFd(fd, flag, uTrue);
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    // Limits the socket to IPv6 traffic, so that an IPv4 socket can use the same port beside it.
    // It has to happen before bind. A refusal is only logged and the function still reports
    // success.
    if (ipmode == bkIPvModeV6) {
        if (setIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) < 0) {
            int err = errno;
            BKAPPLOG(LOG_INFO, "setsockopt(fd(%d) IPV6_V6ONLY) Fail. err(%d,%s)", fd, err,
                     strerror(err));
        }
    }
    return bkRtn_SUCCESS;
}

BkRtn bkUtilSetUnTCPFd(xi32 fd, xui32 flag) {
    return setSockFd(fd, flag, uFalse);
}

/* ------------------------------------------------------ interface look-ups */

xi32 bkUtilGetIfIndex(BkAddr* addr) {
    if (addr == nullptr || addr->mFamily != AF_INET6)
        return 0;
    ifaddrs* list = nullptr;
    if (!loadIfAddrs(&list))
        return 0;
    xi32 idx = 0;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs can list interfaces that have no address, so the pointer is tested before the
        // family is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const sockaddr_in6* a6 = (const sockaddr_in6*)ifa->ifa_addr;
        // Compares the 16 address bytes and not the scope. If two interfaces carry the same
        // link-local address, the first one listed wins.
        if (memcmp(&a6->sin6_addr, &addr->mIn6.sin6_addr, 16) == 0) {
            idx = (xi32)if_nametoindex(ifa->ifa_name);
            BKAPPLOG(LOG_DEB0, "interface: name(%s) index(%d)", ifa->ifa_name, idx);
            break;
        }
    }
    // The interface names belong to the list, so it is released only after the last use of them.
    freeifaddrs(list);
    return idx;
}

xi32 bkUtilGetIfIndexByPeerAddr(BkAddr* pAddr) {
    // Unlike bkUtilGetIfIndex, which wants an address of this host, this one looks for the
    // interface whose network contains the peer. 0 means none was found.
    if (pAddr == nullptr) {
        BKLOG(LOG_MIN, "pAddr is NULL");
        return 0;
    }
    if (pAddr->mFamily != AF_INET6)
        return 0;
    ifaddrs* list = nullptr;
    if (!loadIfAddrs(&list))
        return 0;
    xi32 idx = 0;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr ||
            ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const xuc8* loc = ((const sockaddr_in6*)ifa->ifa_addr)->sin6_addr.s6_addr;
        const xuc8* mask = ((const sockaddr_in6*)ifa->ifa_netmask)->sin6_addr.s6_addr;
        const xuc8* peer = pAddr->mIn6.sin6_addr.s6_addr;
        xuc8 locNet[16], peerNet[16];
        // Both addresses are cut with the interface's own mask. With a /64 mask, local 2001:db8::1
        // and peer 2001:db8::99 both become 2001:db8:: and match.
        for (int i = 0; i < 16; ++i) {
            locNet[i] = loc[i] & mask[i];
            peerNet[i] = peer[i] & mask[i];
        }
        BKLOG(LOG_DEB0, "if_name(%s),netmask(%s)", ifa->ifa_name,
              genUtilGetHexDump(mask, 16, uFalse));
        BKLOG(LOG_DEB0, "if_name(%s),locNetAddr(%s)", ifa->ifa_name,
              genUtilGetHexDump(locNet, 16, uFalse));
        BKLOG(LOG_DEB0, "if_name(%s),peerNetAddr(%s)", ifa->ifa_name,
              genUtilGetHexDump(peerNet, 16, uFalse));
        // The search ends at the first match in list order, even if a later interface has a
        // longer, closer mask.
        if (memcmp(locNet, peerNet, 16) == 0) {
            idx = (xi32)if_nametoindex(ifa->ifa_name);
            BKLOG(LOG_DEB0, "interface: name(%s) index(%d)", ifa->ifa_name, idx);
            break;
        }
    }
    freeifaddrs(list);
    return idx;
}

/* ------------------------------------------------------- names and modes */

BkRtn bkUtilSetAddrFromHostName(BkIPvMode ipmode, const xc8* hName, BkAddr* addr, xui16 port) {
    if (addr == nullptr) {
        BKLOG(LOG_MIN, "bkUtilSetAddrFromHostName : invalid input(%p)", (void*)addr);
        return bkRtn_BADARG;
    }
    switch (ipmode) {
    case bkIPvModeV4:
        return setAddrV4(hName, addr, port);
    case bkIPvModeV6:
        return setAddrV6(hName, addr, port);
    case bkIPvModeAll:
        if (setAddrV6(hName, addr, port) == bkRtn_SUCCESS)
            return bkRtn_SUCCESS;
        if (setAddrV4(hName, addr, port) == bkRtn_SUCCESS)
            return bkRtn_SUCCESS;
        return bkRtn_ESYSTEM;
    default:
        return bkRtn_BADVAL;
    }
}

BkRtn bkUtilGetIPvMode(const xc8* ipstr, BkIPvMode* ipmode, BkAddr* bkaddr) {
    if (ipstr == nullptr || ipmode == nullptr) {
        BKLOG(LOG_MIN, "bkUtilGetIPvMode : invalid input(%p,%p)", (const void*)ipstr,
              (void*)ipmode);
        return bkRtn_BADARG;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps the resolver from listing one address several times, once per
    // type; the count below depends on that.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(ipstr, nullptr, &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno, which must be read before another call
        // changes it. Other codes have their own texts in gai_strerror.
        int err = (rc == EAI_SYSTEM) ? errno : rc;
        BKAPPLOG(LOG_MAJ, "ERROR : fail getaddrinfo() [ip:%s]. err(%d:%s)", ipstr, err,
                 rc == EAI_SYSTEM ? strerror(err) : gai_strerror(rc));
        return bkRtn_BADARG;
    }
    if (res == nullptr)
        return bkRtn_BADARG;
    // The number of results decides the mode: one gives the mode of its family, two give
    // bkIPvModeAll, and three or more are refused with bkRtn_BADARG.
    int count = 0;
    for (addrinfo* r = res; r; r = r->ai_next)
        ++count;
    addrinfo* chosen = nullptr;
    if (count == 2) {
        *ipmode = bkIPvModeAll;
        // Takes the first entry if it is IPv6 and otherwise the second, which exists because the
        // count is 2.
        chosen = (res->ai_family == AF_INET6) ? res : res->ai_next;
    } else if (count == 1) {
        *ipmode = res->ai_family == AF_INET6  ? bkIPvModeV6
                  : res->ai_family == AF_INET ? bkIPvModeV4
                                              : bkIPvModeAll;
        chosen = res;
    } else {
        freeaddrinfo(res);
        return bkRtn_BADARG;
    }
    // The address is optional output. Its port is 0, as no service was asked for, and bytes past
    // the copied length keep their old content.
    if (bkaddr && chosen->ai_addr) {
        size_t len = chosen->ai_addrlen < sizeof(*bkaddr) ? chosen->ai_addrlen : sizeof(*bkaddr);
        memcpy(bkaddr, chosen->ai_addr, len);
    }
    freeaddrinfo(res);
    return bkRtn_SUCCESS;
}

BkRtn bkUtilSetAddrUn(const xc8* name, sockaddr_un* addr) {
    if (name == nullptr || addr == nullptr) {
        BKLOG(LOG_MIN, "Invalid NULL Input for bkUtilSetAddrUn()");
        return bkRtn_BADARG;
    }
    // The bounded scan stops at the field size, so a result equal to that size means that no
    // terminator was found within it.
    size_t len = strnlen(name, sizeof(addr->sun_path));
    if (len >= sizeof(addr->sun_path)) {
        // A longer path would not keep its terminator inside the field.
        BKLOG(LOG_MIN, "Too long path for bkUtilSetAddrUn() [%.*s...] max(%zu)", 32, name,
              sizeof(addr->sun_path) - 1);
        return bkRtn_BADARG;
    }
    // Clears the tail behind a shorter name. The family field is not written here; the caller has
    // to set it.
    memset(addr->sun_path, 0, sizeof(addr->sun_path));
    memcpy(addr->sun_path, name, len + 1);
    return bkRtn_SUCCESS;
}

/* ------------------------------------------------------------------ texts */

xc8* bkUtilGetSockAddr(BkAddr* addr, Boolean isAll, xc8* obuff) {
    if (addr == nullptr || (addr->mFamily != AF_INET && addr->mFamily != AF_INET6)) {
        xc8* out = obuff ? obuff : sSockAddr4Str;
        out[0] = '\0';
        return out;
    }
    if (addr->mFamily == AF_INET) {
        xc8* out = obuff ? obuff : sSockAddr4Str;
        // The size of a caller's buffer is assumed, not passed: obuff must have room for
        // BK_UTIL_SOCKADDR_STR_LEN bytes.
        size_t size = obuff ? BK_UTIL_SOCKADDR_STR_LEN : sizeof(sSockAddr4Str);
        xui32 ip = ntohl(addr->mIn4.sin_addr.s_addr);
        xui32 o1 = (ip >> 24) & 0xFF, o2 = (ip >> 16) & 0xFF, o3 = (ip >> 8) & 0xFF, o4 = ip & 0xFF;
        if (isAll == uTrue)
            snprintf(out, size, "%d:(%0x)%d.%d.%d.%d/%d", addr->mFamily, ip, o1, o2, o3, o4,
                     ntohs(addr->mIn4.sin_port));
        else
            snprintf(out, size, "%d.%d.%d.%d/%d", o1, o2, o3, o4, ntohs(addr->mIn4.sin_port));
        return out;
    }
    xc8* out = obuff ? obuff : sSockAddr6Str;
    size_t size = obuff ? BK_UTIL_SOCKADDR_STR_LEN : sizeof(sSockAddr6Str);
    if (inet_ntop(AF_INET6, &addr->mIn6.sin6_addr, sSockAddr6Scratch, sizeof(sSockAddr6Scratch)) ==
        nullptr)
        sSockAddr6Scratch[0] = '\0';
    xui16 port = ntohs(addr->mIn6.sin6_port);
    if (isAll == uTrue) {
        xui32 w[4];
        // Copied into words so they can be swapped and printed as hex: 2001:db8::1 shows as
        // 20010db8.00000000.00000000.00000001.
        memcpy(w, &addr->mIn6.sin6_addr, 16);
        snprintf(out, size, "INET6:%d/Flw:0x%x/%s(%08x.%08x.%08x.%08x)/P:%d/Scp:%d", addr->mFamily,
                 addr->mIn6.sin6_flowinfo, sSockAddr6Scratch, ntohl(w[0]), ntohl(w[1]), ntohl(w[2]),
                 ntohl(w[3]), port, (int)addr->mIn6.sin6_scope_id);
    } else if (port != 0) {
        // The short IPv6 form leaves out a zero port, while the IPv4 form prints /0.
        snprintf(out, size, "%s/%d", sSockAddr6Scratch, port);
    } else {
        snprintf(out, size, "%s", sSockAddr6Scratch);
    }
    return out;
}

xc8* bkUtilGetSockAddrUn(sockaddr_un* addr, Boolean isAll, xc8* obuff) {
    xc8* out = obuff ? obuff : sSockAddrUnStr;
    // As with bkUtilGetSockAddr, the caller's buffer must have the full BK_UTIL_SOCKADDRUN_STR_LEN
    // bytes.
    size_t size = obuff ? BK_UTIL_SOCKADDRUN_STR_LEN : sizeof(sSockAddrUnStr);
    if (addr == nullptr) {
        out[0] = '\0';
        return out;
    }
    // The path field need not be terminated when it is full.
    int plen = (int)strnlen(addr->sun_path, sizeof(addr->sun_path));
    if (isAll == uTrue)
        snprintf(out, size, "%d:%.*s", addr->sun_family, plen, addr->sun_path);
    else
        snprintf(out, size, "%.*s", plen, addr->sun_path);
    return out;
}

BkRtn bkUtilInetNtop(BkIPvMode ipmode, xui32* ip, xc8* buf, xui32 buflen) {
    int af;
    if (ipmode == bkIPvModeV6) {
        af = AF_INET6;
    } else if (ipmode == bkIPvModeV4) {
        af = AF_INET;
    } else {
        BKAPPLOG(LOG_MAJ, "bkUtilInetNtop: ipmode fail");
        return bkRtn_BADVAL;
    }
    if (ip == nullptr || buf == nullptr) {
        BKLOG(LOG_MIN, "bkUtilInetNtop : invalid input(%p,%p)", (void*)ip, (void*)buf);
        return bkRtn_BADARG;
    }
    // A failed conversion, for instance into a buffer that is too short, gives an empty text but
    // still returns success. Callers must test the text; with buflen 0 nothing is written.
    if (inet_ntop(af, ip, buf, buflen) == nullptr && buflen > 0)
        buf[0] = '\0';
    return bkRtn_SUCCESS;
}

/* --------------------------------------------------------------- networks */

Boolean bkUtilGetNetwork(BkAddr* addr, xui32 preFixLen, BkAddr* nwaddr) {
    if (nwaddr == nullptr || addr == nullptr)
        return uFalse;
    if (!startNetwork(addr, nwaddr))
        return uFalse;
    xui32 len = 0;
    const xuc8* src = addrBytes(addr, &len);
    xuc8* dst = addrBytes(nwaddr, &len);
    // The limit is 32 for IPv4 and 128 for IPv6. On refusal nwaddr already has its new family and
    // port 0, but its address bytes are unchanged.
    if (preFixLen > len * 8) {
        BKAPPLOG(LOG_MIN, "Invalid prefix length(%u) for family(%d)", preFixLen, addr->mFamily);
        return uFalse;
    }
    // The target is cleared before the source is read, so nwaddr must be a different record from
    // addr.
    memset(dst, 0, len);
    xui32 whole = preFixLen / 8;
    memcpy(dst, src, whole);
    if (preFixLen % 8)
        dst[whole] = src[whole] & bkBitTab[preFixLen % 8];
    return uTrue;
}

Boolean bkUtilGetNetwork(BkAddr* addr, const xc8* netMaskStr, BkAddr* nwaddr) {
    if (nwaddr == nullptr || addr == nullptr)
        return uFalse;
    if (!startNetwork(addr, nwaddr))
        return uFalse;
    xuc8 mask[16];
    memset(mask, 0, sizeof(mask));
    // A null or unreadable mask counts as all zeros, so the result is the null address and the
    // call still returns uTrue. The second clearing drops anything a failed parse may have left.
    if (netMaskStr == nullptr || inet_pton(addr->mFamily, netMaskStr, mask) != 1)
        memset(mask, 0, sizeof(mask));
    andAddr(addr, mask, nwaddr);
    return uTrue;
}

Boolean bkUtilGetNetwork(BkAddr* addr, BkAddr* netmask, BkAddr* nwaddr) {
    // All three records are required here, whereas the text form accepts a null mask.
    if (nwaddr == nullptr || addr == nullptr || netmask == nullptr)
        return uFalse;
    if (!startNetwork(addr, nwaddr))
        return uFalse;
    // The mask is read at the offsets of addr's family.
    const xuc8* mask = addr->mFamily == AF_INET ? (const xuc8*)&netmask->mIn4.sin_addr
                                                : (const xuc8*)&netmask->mIn6.sin6_addr;
    andAddr(addr, mask, nwaddr);
    return uTrue;
}

/* -------------------------------------------------------------- multicast */

namespace {

// Shared by join and drop; isJoin picks the option and the join's line.
xi32 mcMembership(xi32 fd, BkAddr* mcaddr, BkAddr* ifaddr, Boolean isJoin) {
    if (mcaddr == nullptr || ifaddr == nullptr) {
        BKLOG(LOG_MIN, "bkUtilMc : invalid input(%p,%p)", (void*)mcaddr, (void*)ifaddr);
        return -1;
    }
    if (ifaddr->mFamily == AF_UNSPEC) {
        BKAPPLOG(LOG_MAJ, "not support family(AF_UNSPEC)");
        return -1;
    }
    // The interface's family selects the request, and the group is read in that same family, so
    // both records must match. A drop has to name the same group and interface as the join it
    // undoes.
    if (ifaddr->mFamily == AF_INET) {
        ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr = mcaddr->mIn4.sin_addr;
        // IPv4 names the interface by its local address; the wildcard leaves the choice to the
        // system.
        mreq.imr_interface = ifaddr->mIn4.sin_addr;
        return setsockopt(fd, IPPROTO_IP, isJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq,
                          sizeof(mreq));
    }
    if (ifaddr->mFamily == AF_INET6) {
        ipv6_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.ipv6mr_multiaddr = mcaddr->mIn6.sin6_addr;
        // IPv6 names the interface by index. The scope id holds it when ifaddr was filled by
        // bkUtilSetAddrFromHostName with a local address; 0 lets the system choose.
        mreq.ipv6mr_interface = ifaddr->mIn6.sin6_scope_id;
        if (isJoin)
            BKAPPLOG(LOG_MIN, "interface:%d", (int)mreq.ipv6mr_interface);
        return setsockopt(fd, IPPROTO_IPV6, isJoin ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                          &mreq, sizeof(mreq));
    }
    BKAPPLOG(LOG_MAJ, "unknown family(%d)", ifaddr->mFamily);
    return -1;
}

} // namespace

// Selects the interface that outgoing multicast leaves by; receiving depends on bkUtilMcJoin
// instead. Returns 0 on success and -1 on failure, where errno is meaningful only if setsockopt
// itself was refused.
xi32 bkUtilMcIf(xi32 fd, BkAddr* ifaddr) {
    if (ifaddr == nullptr) {
        BKLOG(LOG_MIN, "bkUtilMcIf : invalid input(%p)", (void*)ifaddr);
        return -1;
    }
    if (ifaddr->mFamily == AF_UNSPEC) {
        BKAPPLOG(LOG_MAJ, "not support family(AF_UNSPEC)");
        return -1;
    }
    if (ifaddr->mFamily == AF_INET) {
        in_addr ia = ifaddr->mIn4.sin_addr;
        return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ia, sizeof(ia));
    }
    if (ifaddr->mFamily == AF_INET6) {
        // As in the join, the scope id is used as the interface index, so it must be filled in
        // before this call.
        unsigned int idx = ifaddr->mIn6.sin6_scope_id;
        return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx));
    }
    BKAPPLOG(LOG_MAJ, "unknown family(%d)", ifaddr->mFamily);
    return -1;
}

xi32 bkUtilMcJoin(xi32 fd, BkAddr* mcaddr, BkAddr* ifaddr) {
    return mcMembership(fd, mcaddr, ifaddr, uTrue);
}

xi32 bkUtilMcDrop(xi32 fd, BkAddr* mcaddr, BkAddr* ifaddr) {
    return mcMembership(fd, mcaddr, ifaddr, uFalse);
}
