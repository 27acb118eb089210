// Addresses and sockets of the event world: BkAddr, an IPv4 or IPv6 socket
// address that is byte for byte the system's own (handed straight to bind,
// connect and sendto, and carried unchanged inside records passed to other
// processes), and the free functions that fill it from names under an IP
// mode, print it, derive networks from it, find interface indices, join
// multicast groups and give sockets the fixed set of options every
// connection of the system uses.
//
// Text results live in static buffers that the next call for the same kind
// of text overwrites (one thread; callers use the text at once).
#ifndef VORM_BKUTILSOCK_H
#define VORM_BKUTILSOCK_H

#include "BkType.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

// Socket option bits of bkUtilSetTCPFd and bkUtilSetUnTCPFd.
#define BK_SOCK_NONBLOCK 0x01
#define BK_SOCK_REUSEADDR 0x02
#define BK_SOCK_LINGER 0x04
#define BK_SOCK_NODELAY 0x08 // TCP only
#define BK_SOCK_CLOEXEC 0x10
#define BK_SOCK_SNDBUF 0x20
#define BK_SOCK_RCVBUF 0x40
#define BK_SOCK_ALL 0xFF

// Buffer size asked for by BK_SOCK_SNDBUF and BK_SOCK_RCVBUF.
#define BK_SOCK_BUF_SIZE 256000

// Room a caller's buffer needs for any text of bkUtilGetSockAddr (the long
// IPv6 form at its widest is 129 characters) and bkUtilGetSockAddrUn (family
// and a full 108-byte path).
#define BK_UTIL_SOCKADDR_STR_LEN 160
#define BK_UTIL_SOCKADDRUN_STR_LEN 128
// Room of the static text of BkAddr::mGetAddrStr and mDisplay.
#define BK_ADDR_STR_LEN 512

// For a prefix remainder r = 0..7, the byte with its r highest bits set.
extern const xuc8 bkBitTab[8];

class BkAddr {
  public:
    union {
        sa_family_t mFamily; // AF_INET or AF_INET6; anything else is no address
        sockaddr_in mIn4;
        sockaddr_in6 mIn6;
    };

    Boolean mIsIPv4();
    Boolean mIsIPv6();
    // uTrue for 0.0.0.0, ::, and every family that is not IPv4 or IPv6.
    Boolean mIsNullAddr();
    Boolean mIsMulticastAddr();
    BkIPvMode mGetIPvMode();
    xui32 mGetFamily();
    // The IPv4 address for AF_INET, the IPv6 address for any other family.
    xui32* mGetAddrBin();
    // Numeric text into addrStr (addrStrBufSize bytes) or, when addrStr is
    // null, into the 512-byte static buffer; empty for other families and
    // when the text does not fit.
    xc8* mGetAddrStr(xc8* addrStr, xui32 addrStrBufSize);
    xui16 mGetPort();
    void mSetNullAddr();
    BkRtn mSetAddr(BkIPvMode ipmode, const xc8* hName, xui16 port);
    void mSetPort(xui16 port);
    void mDisplay();
};

// Exactly the system's socket address: the record crosses process bounds.
static_assert(sizeof(BkAddr) == 28, "BkAddr is the 28-byte sockaddr_in6 union");
static_assert(sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_in) == 16, "socket address sizes");

// Options by flag bits, in bit order; the first refused option ends the call
// with bkRtn_ESYSTEM (earlier ones stay set). bkIPvModeV6 also sets
// IPV6_V6ONLY, whose failure is only logged.
BkRtn bkUtilSetTCPFd(xi32 fd, xui32 flag, BkIPvMode ipmode);
// The same for a UNIX-domain socket; BK_SOCK_NODELAY has no effect.
BkRtn bkUtilSetUnTCPFd(xi32 fd, xui32 flag);

// Index of the interface that holds this IPv6 address; 0 when none.
xi32 bkUtilGetIfIndex(BkAddr* addr);
// Index of the first local IPv6 network (address AND netmask) that holds
// the peer; 0 when none.
xi32 bkUtilGetIfIndexByPeerAddr(BkAddr* pAddr);

// bkIPvModeV4: empty name 0.0.0.0, else dotted text or the first host
// address. bkIPvModeV6: record cleared; empty name ::, else the first IPv6
// address of a passive look-up, scope = index of the interface holding it.
// bkIPvModeAll: V6 first, then V4. bkRtn_ESYSTEM when not resolved,
// bkRtn_BADVAL (record untouched) for another mode.
BkRtn bkUtilSetAddrFromHostName(BkIPvMode ipmode, const xc8* hName, BkAddr* addr, xui16 port);
// The IP version of a text: one address gives its version, two give
// bkIPvModeAll (and the IPv6 one, when first); bkRtn_BADARG otherwise.
BkRtn bkUtilGetIPvMode(const xc8* ipstr, BkIPvMode* ipmode, BkAddr* bkaddr);
// Clears sun_path and copies name with its terminator; the family is the
// caller's. bkRtn_BADARG for a null argument or a name of 108 bytes or more
// (the record is then left as it was).
BkRtn bkUtilSetAddrUn(const xc8* name, sockaddr_un* addr);

// Short form "a.b.c.d/port", "v6text/port" ("v6text" for port 0); long forms
// with family, raw words, flow and scope. obuff, when given, must hold
// BK_UTIL_SOCKADDR_STR_LEN bytes; else a static buffer of the family.
xc8* bkUtilGetSockAddr(BkAddr* addr, Boolean isAll, xc8* obuff);
// The path, or "family:path"; obuff must hold BK_UTIL_SOCKADDRUN_STR_LEN.
xc8* bkUtilGetSockAddrUn(sockaddr_un* addr, Boolean isAll, xc8* obuff);

// Network of addr into nwaddr (family of addr, port 0). uFalse for a null
// argument, a family other than IPv4/IPv6, or a prefix longer than the
// address.
Boolean bkUtilGetNetwork(BkAddr* addr, xui32 preFixLen, BkAddr* nwaddr);
// A mask text that does not parse counts as the all-zero mask.
Boolean bkUtilGetNetwork(BkAddr* addr, const xc8* netMaskStr, BkAddr* nwaddr);
Boolean bkUtilGetNetwork(BkAddr* addr, BkAddr* netmask, BkAddr* nwaddr);

BkRtn bkUtilInetNtop(BkIPvMode ipmode, xui32* ip, xc8* buf, xui32 buflen);

// Multicast interface, join and drop by the family of ifaddr (IPv6 uses its
// scope id as interface index); setsockopt's result, or -1.
xi32 bkUtilMcIf(xi32 fd, BkAddr* ifaddr);
xi32 bkUtilMcJoin(xi32 fd, BkAddr* mcaddr, BkAddr* ifaddr);
xi32 bkUtilMcDrop(xi32 fd, BkAddr* mcaddr, BkAddr* ifaddr);

#endif
