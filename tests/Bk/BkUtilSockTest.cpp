/*
 * Checks the BkUtilSock helpers and the BkAddr record against the running kernel and resolver,
 * with expected values written out as literal texts. Option tests open real sockets, read their
 * state before and after a call, and compare the two; address tests build records with v4() and
 * v6(), or resolve names into them, and compare the printed form. Output records are often filled
 * with a marker byte first, so bytes a call leaves alone can be told from bytes it writes. Many
 * tests also search the fixture's log file, which depends on the log masks set in SetUp. Parts
 * that need ::1 or a private mount namespace skip themselves where the host lacks it.
 */
#include "BkUtilSock.h"

#include "ULogFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Every level on, lines into the fixture's log file.
class BkUtilSock : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        // Assigned after the base SetUp, so these masks are in force when a test body starts.
        // Tests look for INF, MIN, MAJ, CRI and DB0 lines, so dropping a level here can fail a
        // test whose helper still behaves as expected.
        g_logLev =
            LOG_FILE | LOG_INFO | LOG_WARN | LOG_MIN | LOG_MAJ | LOG_CRIT | LOG_DEB0 | LOG_DEB3;
        g_procMask = 0xFFFFFFFF;
    }
    // Reads the file afresh on each call. A string kept from an earlier call lacks lines logged
    // since, so take the text after the calls whose messages you want to find.
    std::string logText() const { return readFile(g_destFile); }
};

// Walks the interface addresses looking for ::1. A failing getifaddrs counts as "not there", which
// makes the dependent tests skip rather than fail.
bool hasLoopbackV6() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // An interface entry may carry no address at all, so ifa_addr is tested before its family is
    // read.
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET6 &&
            IN6_IS_ADDR_LOOPBACK(&((sockaddr_in6*)ifa->ifa_addr)->sin6_addr))
            found = true;
    // getifaddrs allocates the list, and the caller has to release it; the early return above has
    // nothing to free.
    freeifaddrs(list);
    return found;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body. Checks placed before it still run on a host without ::1.
#define REQUIRE_LOOPBACK_V6()                                                                      \
    do {                                                                                           \
        if (!hasLoopbackV6())                                                                      \
            GTEST_SKIP() << "::1 is not configured on loopback in this network namespace";         \
    } while (0)

// Builds an IPv4 record from numeric text and a host-order port. The inet_pton result is not
// examined, so pass only valid numeric text; any other would leave the address at 0.0.0.0.
BkAddr v4(const char* ip, xui16 port) {
    BkAddr a;
    // Clears the whole record, not just the IPv4 part, so the bytes beyond it have a known value.
    memset(&a, 0, sizeof(a));
    a.mIn4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.mIn4.sin_addr);
    a.mIn4.sin_port = htons(port);
    return a;
}

// The IPv6 counterpart of v4(). Flow info and scope id stay 0 from the memset; tests that need
// them set them afterwards.
BkAddr v6(const char* ip, xui16 port) {
    BkAddr a;
    memset(&a, 0, sizeof(a));
    a.mIn6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.mIn6.sin6_addr);
    a.mIn6.sin6_port = htons(port);
    return a;
}

// Reads one int-sized option. It uses EXPECT because gtest's ASSERT macros need a void function;
// when getsockopt fails, the failure is recorded and v normally stays at -1.
int intOpt(int fd, int lev, int opt) {
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, lev, opt, &v, &len), 0);
    return v;
}

// What a socket's options look like, for comparing before and after.
struct SockState {
    // lingerSec means something only with lingerOn set, and noDelay only for TCP sockets.
    bool nonBlock, cloExec, lingerOn;
    int reuse, noDelay, lingerSec, sndBuf, rcvBuf;
};

// Collects the state through fcntl and getsockopt, independently of the helpers under test. Pass
// tcp as false for Unix sockets, which have no TCP_NODELAY to query; noDelay is then a constant 0.
SockState readState(int fd, bool tcp) {
    SockState s;
    // O_NONBLOCK is a file status flag (F_GETFL) while FD_CLOEXEC is a descriptor flag (F_GETFD),
    // hence two different queries.
    s.nonBlock = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    s.cloExec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    linger lg{};
    socklen_t len = sizeof(lg);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    s.lingerOn = lg.l_onoff != 0;
    s.lingerSec = lg.l_linger;
    s.reuse = intOpt(fd, SOL_SOCKET, SO_REUSEADDR);
    s.noDelay = tcp ? intOpt(fd, IPPROTO_TCP, TCP_NODELAY) : 0;
    s.sndBuf = intOpt(fd, SOL_SOCKET, SO_SNDBUF);
    s.rcvBuf = intOpt(fd, SOL_SOCKET, SO_RCVBUF);
    return s;
}

// The differences a flag bit is expected to make to a fresh socket.
void expectOnly(const SockState& before, const SockState& after, xui32 flag, bool tcp) {
    // Each check follows one pattern: if the bit is in flag the option must be on, otherwise it
    // must equal its earlier value. With flag 0x02, for example, reuse must be nonzero and
    // non-blocking, linger, close-on-exec and both buffer sizes must be unchanged.
    EXPECT_EQ(after.nonBlock, (flag & 0x01) ? true : before.nonBlock);
    // The int options are compared as zero or nonzero, since the kernel only promises a nonzero
    // value for an enabled one.
    EXPECT_EQ(after.reuse != 0, (flag & 0x02) ? true : before.reuse != 0);
    EXPECT_EQ(after.lingerOn, (flag & 0x04) ? true : before.lingerOn);
    if (flag & 0x04) {
        // Linger on with 0 seconds makes close() drop a TCP connection with a reset instead of the
        // normal shutdown, so the time matters as much as the switch.
        EXPECT_EQ(after.lingerSec, 0);
    }
    if (tcp) {
        EXPECT_EQ(after.noDelay != 0, (flag & 0x08) ? true : before.noDelay != 0);
    }
    EXPECT_EQ(after.cloExec, (flag & 0x10) ? true : before.cloExec);
    if (flag & 0x20)
        EXPECT_GE(after.sndBuf, BK_SOCK_BUF_SIZE); // Linux grants twice the request
    else
        EXPECT_EQ(after.sndBuf, before.sndBuf);
    if (flag & 0x40)
        EXPECT_GE(after.rcvBuf, BK_SOCK_BUF_SIZE);
    else
        EXPECT_EQ(after.rcvBuf, before.rcvBuf);
}

} // namespace

/* ---------------------------------------------------------- socket options */

TEST_F(BkUtilSock, EachTcpBitSetsItsOptionOnly) {
    // Covers no bits, the seven single bits that expectOnly knows, and all eight together. In 0xFF
    // the bit 0x80 is set too, and expectOnly expects no visible effect from it.
    const xui32 flags[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0xFF};
    for (xui32 flag : flags) {
        SCOPED_TRACE(flag);
        // A new socket for each flag, because options set in one round would otherwise show up in
        // the next round's "before" state.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        SockState before = readState(fd, true);
        EXPECT_EQ(bkUtilSetTCPFd(fd, flag, bkIPvModeV4), bkRtn_SUCCESS);
        expectOnly(before, readState(fd, true), flag, true);
        close(fd);
    }
}

// The expected numbers come from getsockopt after the call, not from BK_SOCK_BUF_SIZE, because the
// kernel may grant a different size. The log has to carry the granted value.
TEST_F(BkUtilSock, BufferSizesAreReadBackAndLogged) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bkUtilSetTCPFd(fd, BK_SOCK_ALL, bkIPvModeV4), bkRtn_SUCCESS);
    const int snd = intOpt(fd, SOL_SOCKET, SO_SNDBUF);
    const int rcv = intOpt(fd, SOL_SOCKET, SO_RCVBUF);
    const std::string log = logText();
    EXPECT_NE(log.find("fd(" + std::to_string(fd) + ") SO_SNDBUF: (" + std::to_string(snd) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("fd(" + std::to_string(fd) + ") SO_RCVBUF: (" + std::to_string(rcv) + ")"),
              std::string::npos)
        << log;
    close(fd);
}

// The IPv6 mode alone turns on IPV6_V6ONLY, even with flag 0. The other options must stay as they
// were, which expectOnly confirms with the same 0.
TEST_F(BkUtilSock, V6ModeSetsV6OnlyEvenWithoutFlags) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    SockState before = readState(fd, true);
    EXPECT_EQ(bkUtilSetTCPFd(fd, 0, bkIPvModeV6), bkRtn_SUCCESS);
    EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    expectOnly(before, readState(fd, true), 0, true);
    close(fd);

    // The other modes leave it alone.
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    // The default is read from the fresh socket instead of assumed, since on Linux it follows a
    // system-wide setting.
    const int dflt = intOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY);
    EXPECT_EQ(bkUtilSetTCPFd(fd, BK_SOCK_ALL, bkIPvModeAll), bkRtn_SUCCESS);
    EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY), dflt);
    close(fd);
}

// An IPv4 socket refuses IPV6_V6ONLY. That refusal leaves a log line but the call still returns
// success, unlike the flag-driven options in the next test, whose refusal gives bkRtn_ESYSTEM.
TEST_F(BkUtilSock, V6OnlyFailureIsOnlyLogged) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bkUtilSetTCPFd(fd, 0, bkIPvModeV6), bkRtn_SUCCESS);
    EXPECT_NE(logText().find("setsockopt(fd(" + std::to_string(fd) + ") IPV6_V6ONLY) Fail. err("),
              std::string::npos);
    close(fd);
}

// Fixes the order in which options are applied: non-blocking, then address reuse, then the rest.
// The first refusal ends the call, and what was already applied is not rolled back.
TEST_F(BkUtilSock, FirstRefusedOptionStopsAndKeepsEarlierOnes) {
    // A pipe takes O_NONBLOCK but refuses every socket option.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(bkUtilSetTCPFd(p[0], BK_SOCK_ALL, bkIPvModeV4), bkRtn_ESYSTEM);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(p[0], F_GETFD) & FD_CLOEXEC); // never reached
    const std::string log = logText();
    EXPECT_NE(log.find("CRI ERROR: MakeReusable [" + std::string(strerror(ENOTSOCK)) + "]"),
              std::string::npos)
        << log;
    // Linger comes after the refused reuse step, so it must not appear in the log, not even as an
    // error.
    EXPECT_EQ(log.find("SO_LINGER"), std::string::npos);

    EXPECT_EQ(bkUtilSetUnTCPFd(p[1], BK_SOCK_REUSEADDR), bkRtn_ESYSTEM);
    // With descriptor -1 even the fcntl for non-blocking fails, so this reaches the error path of
    // the very first step, which a pipe passes.
    EXPECT_EQ(bkUtilSetTCPFd(-1, BK_SOCK_NONBLOCK, bkIPvModeV4), bkRtn_ESYSTEM);
    EXPECT_NE(logText().find("ERROR: NonBlocking ["), std::string::npos);
    close(p[0]);
    close(p[1]);
}

// 0x08 is the no-delay bit, which a Unix socket cannot honour. It has to be accepted and dropped
// without an error.
TEST_F(BkUtilSock, UnixSocketTakesItsBitsAndIgnoresNoDelay) {
    const xui32 flags[] = {0x08, 0x01, 0x02, 0x04, 0x10, 0x20, 0x40, 0xFF};
    for (xui32 flag : flags) {
        SCOPED_TRACE(flag);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        SockState before = readState(fd, false);
        EXPECT_EQ(bkUtilSetUnTCPFd(fd, flag), bkRtn_SUCCESS);
        // The no-delay bit is masked out of the expectation: for flag 0x08 this leaves 0, so
        // nothing may change, and for 0xFF the other options must still be on.
        expectOnly(before, readState(fd, false), flag & ~0x08u, false);
        close(fd);
    }
}

/* ------------------------------------------------------------ BkAddr basics */

TEST_F(BkUtilSock, AddrPredicates) {
    BkAddr none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(none.mIsNullAddr(), uTrue);
    EXPECT_EQ(none.mIsMulticastAddr(), uFalse);
    EXPECT_EQ(none.mGetIPvMode(), bkIPvModeAll);
    EXPECT_EQ(none.mGetPort(), 0);
    // A record with family 0 has no known layout, so setting the port or the null address must
    // change nothing. The 0x5A fill makes a stray write visible in the memcmp.
    memset(&none, 0x5A, sizeof(none));
    none.mFamily = 0;
    BkAddr copy = none;
    none.mSetPort(80);
    none.mSetNullAddr();
    EXPECT_EQ(memcmp(&none, &copy, sizeof(none)), 0);

    struct {
        BkAddr a;
        Boolean isNull, isMc;
        BkIPvMode mode;
    } cases[] = {
        {v4("0.0.0.0", 1), uTrue, uFalse, bkIPvModeV4},
        {v4("239.1.2.3", 1), uFalse, uTrue, bkIPvModeV4},
        {v4("224.0.0.1", 1), uFalse, uTrue, bkIPvModeV4},
        {v4("240.0.0.1", 1), uFalse, uFalse, bkIPvModeV4},
        {v4("223.255.255.255", 1), uFalse, uFalse, bkIPvModeV4},
        {v6("::", 1), uTrue, uFalse, bkIPvModeV6},
        {v6("ff02::1", 1), uFalse, uTrue, bkIPvModeV6},
        {v6("fe80::1", 1), uFalse, uFalse, bkIPvModeV6},
    };
    // Taken by reference since the body modifies the record. The trace text is captured before
    // that, so it shows the original address and port 1.
    for (auto& c : cases) {
        SCOPED_TRACE(bkUtilGetSockAddr(&c.a, uTrue, nullptr));
        EXPECT_EQ(c.a.mIsNullAddr(), c.isNull);
        EXPECT_EQ(c.a.mIsMulticastAddr(), c.isMc);
        EXPECT_EQ(c.a.mGetIPvMode(), c.mode);
        EXPECT_EQ(c.a.mGetPort(), 1);
        c.a.mSetPort(5060);
        EXPECT_EQ(c.a.mGetPort(), 5060);
        // Nulling clears only the address. The port set to 5060 just above has to survive it.
        c.a.mSetNullAddr();
        EXPECT_EQ(c.a.mIsNullAddr(), uTrue);
        EXPECT_EQ(c.a.mGetPort(), 5060);
    }
}

// The full text takes 38 characters plus a terminator. With a limit of 10 the result is an empty
// string, not a cut-off address, and the byte just past the limit must keep its 'x'.
TEST_F(BkUtilSock, AddrStrIsBoundedByTheCallersSize) {
    BkAddr a = v6("2001:db8:1234:5678:9abc:def0:1234:5678", 0);
    xc8 buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_STREQ(a.mGetAddrStr(buf, 10), "");
    EXPECT_EQ(buf[10], 'x');
    // A null buffer makes the method return the text from storage of its own, whatever the size
    // argument.
    EXPECT_STREQ(a.mGetAddrStr(nullptr, 0), "2001:db8:1234:5678:9abc:def0:1234:5678");
    BkAddr b = v4("10.0.0.1", 0);
    EXPECT_STREQ(b.mGetAddrStr(buf, sizeof(buf)), "10.0.0.1");
    BkAddr none;
    memset(&none, 0, sizeof(none));
    EXPECT_STREQ(none.mGetAddrStr(buf, sizeof(buf)), "");
}

TEST_F(BkUtilSock, DisplayLogsModeAddressAndPort) {
    BkAddr a = v6("::1", 80);
    a.mDisplay();
    BkAddr b = v4("192.168.0.1", 5060);
    b.mDisplay();
    BkAddr none;
    memset(&none, 0, sizeof(none));
    // Family 1 is neither IPv4 nor IPv6, so the display falls back to printing the bare family
    // number.
    none.mFamily = 1;
    none.mDisplay();
    const std::string log = logText();
    EXPECT_NE(log.find("INF mode(MODE_V6) addr(::1) port(80)"), std::string::npos) << log;
    EXPECT_NE(log.find("INF mode(MODE_V4) addr(192.168.0.1) port(5060)"), std::string::npos);
    EXPECT_NE(log.find("INF unknown mode(1)"), std::string::npos);
}

/* ------------------------------------------------------------ address texts */

TEST_F(BkUtilSock, AddressTexts) {
    BkAddr flow = v6("2001:db8::1", 5060);
    // The long form prints the flow field as stored, without converting from network order.
    // 0x12345 is stored as the bytes 00 01 23 45, which a little-endian machine reads as
    // 0x45230100.
    flow.mIn6.sin6_flowinfo = htonl(0x12345);
    flow.mIn6.sin6_scope_id = 3;
    BkAddr odd;
    memset(&odd, 0, sizeof(odd));
    odd.mFamily = AF_UNIX;
    struct {
        BkAddr a;
        Boolean isAll;
        const char* text;
    } cases[] = {
        {v4("192.168.0.1", 5060), uFalse, "192.168.0.1/5060"},
        {v4("192.168.0.1", 5060), uTrue, "2:(c0a80001)192.168.0.1/5060"},
        {v4("0.0.0.0", 0), uTrue, "2:(0)0.0.0.0/0"},
        {v6("::1", 0), uFalse, "::1"},
        {v6("::1", 80), uFalse, "::1/80"},
        {v6("::1", 80), uTrue,
         "INET6:10/Flw:0x0/::1(00000000.00000000.00000000.00000001)/P:80/Scp:0"},
        {flow, uTrue,
         "INET6:10/Flw:0x45230100/2001:db8::1(20010db8.00000000.00000000.00000001)/P:5060/Scp:3"},
        {odd, uFalse, ""},
        {odd, uTrue, ""},
    };
    // Both ways of receiving the text must agree: a null buffer, where the function supplies
    // storage, and a caller's buffer, whose own address must come back. In the short form an IPv6
    // port of 0 is left out, while IPv4 still prints "/0".
    for (auto& c : cases) {
        EXPECT_STREQ(bkUtilGetSockAddr(&c.a, c.isAll, nullptr), c.text);
        xc8 own[BK_UTIL_SOCKADDR_STR_LEN];
        EXPECT_EQ(bkUtilGetSockAddr(&c.a, c.isAll, own), own);
        EXPECT_STREQ(own, c.text);
    }
}

// Drives each field to its longest printed form to show that the text fits in
// BK_UTIL_SOCKADDR_STR_LEN with room for the terminator.
TEST_F(BkUtilSock, WidestTextsFitTheStaticBuffers) {
    BkAddr a;
    memset(&a, 0, sizeof(a));
    a.mIn6.sin6_family = AF_INET6;
    memset(&a.mIn6.sin6_addr, 0xFF, 16);
    a.mIn6.sin6_flowinfo = 0xFFFFFFFF;
    a.mIn6.sin6_port = 0xFFFF;
    // The scope id is printed as a signed number, so 0x80000000 becomes -2147483648, one character
    // longer than the largest positive value.
    a.mIn6.sin6_scope_id = 0x80000000;
    std::string t = bkUtilGetSockAddr(&a, uTrue, nullptr);
    EXPECT_EQ(t, "INET6:10/Flw:0xffffffff/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
                 "(ffffffff.ffffffff.ffffffff.ffffffff)/P:65535/Scp:-2147483648");
    EXPECT_LT(t.size(), (size_t)BK_UTIL_SOCKADDR_STR_LEN);

    sockaddr_un un;
    memset(&un, 'p', sizeof(un)); // a full path field with no terminator
    un.sun_family = AF_UNIX;
    // Linux gives sun_path 108 bytes. With no terminator inside the field, reading has to stop at
    // its end, so exactly 108 letters appear; the leading "1:" of the long form is the family
    // number.
    EXPECT_EQ(std::string(bkUtilGetSockAddrUn(&un, uTrue, nullptr)), "1:" + std::string(108, 'p'));
    EXPECT_EQ(std::string(bkUtilGetSockAddrUn(&un, uFalse, nullptr)), std::string(108, 'p'));
}

TEST_F(BkUtilSock, UnixPathsAreCopiedWithinTheField) {
    sockaddr_un un;
    // The nonzero fill shows that the rest of the path field is cleared after a short path, not
    // merely terminated by one zero byte.
    memset(&un, 0x77, sizeof(un));
    un.sun_family = 0x1234; // not the function's to set
    EXPECT_EQ(bkUtilSetAddrUn("/tmp/VORM_3", &un), bkRtn_SUCCESS);
    EXPECT_EQ(un.sun_family, 0x1234);
    EXPECT_STREQ(un.sun_path, "/tmp/VORM_3");
    for (size_t i = strlen("/tmp/VORM_3"); i < sizeof(un.sun_path); ++i)
        ASSERT_EQ(un.sun_path[i], 0) << i;
    un.sun_family = AF_UNIX;
    EXPECT_STREQ(bkUtilGetSockAddrUn(&un, uFalse, nullptr), "/tmp/VORM_3");
    EXPECT_STREQ(bkUtilGetSockAddrUn(&un, uTrue, nullptr), "1:/tmp/VORM_3");

    // The limit is the 108-byte field less one terminator: 107 characters are accepted, 108 are
    // refused.
    const std::string fits(107, 'a'), tooLong(108, 'b');
    EXPECT_EQ(bkUtilSetAddrUn(fits.c_str(), &un), bkRtn_SUCCESS);
    EXPECT_EQ(std::string(un.sun_path), fits);
    // Snapshot taken while the record holds the accepted path, to prove that a refused path leaves
    // the earlier contents intact.
    sockaddr_un before = un;
    EXPECT_EQ(bkUtilSetAddrUn(tooLong.c_str(), &un), bkRtn_BADARG);
    EXPECT_EQ(memcmp(&un, &before, sizeof(un)), 0);
    EXPECT_EQ(bkUtilSetAddrUn(nullptr, &un), bkRtn_BADARG);
    EXPECT_EQ(bkUtilSetAddrUn("x", nullptr), bkRtn_BADARG);
    EXPECT_NE(logText().find("MIN Invalid NULL Input for bkUtilSetAddrUn()"), std::string::npos);
}

// bkIPvModeAll and bkIPvModeMax name no single address family, so the binary address cannot be
// interpreted and the call returns bkRtn_BADVAL.
TEST_F(BkUtilSock, InetNtop) {
    BkAddr a = v6("fe80::2", 0);
    BkAddr b = v4("10.9.8.7", 0);
    xc8 buf[INET6_ADDRSTRLEN];
    EXPECT_EQ(bkUtilInetNtop(bkIPvModeV6, a.mGetAddrBin(), buf, sizeof(buf)), bkRtn_SUCCESS);
    EXPECT_STREQ(buf, "fe80::2");
    EXPECT_EQ(bkUtilInetNtop(bkIPvModeV4, b.mGetAddrBin(), buf, sizeof(buf)), bkRtn_SUCCESS);
    EXPECT_STREQ(buf, "10.9.8.7");
    EXPECT_EQ(bkUtilInetNtop(bkIPvModeV4, b.mGetAddrBin(), buf, 4), bkRtn_SUCCESS);
    EXPECT_EQ(bkUtilInetNtop(bkIPvModeAll, b.mGetAddrBin(), buf, sizeof(buf)), bkRtn_BADVAL);
    EXPECT_EQ(bkUtilInetNtop(bkIPvModeMax, b.mGetAddrBin(), buf, sizeof(buf)), bkRtn_BADVAL);
    EXPECT_NE(logText().find("MAJ bkUtilInetNtop: ipmode fail"), std::string::npos);
}

/* --------------------------------------------------------------- resolution */

namespace {

// One resolver case and its expected outcome. The family is compared on failure too, where it
// shows what state the record was left in; text is read only on success, so failing rows pass
// null.
struct Resolve {
    BkIPvMode mode;
    const char* name;
    BkRtn rtn;
    sa_family_t family;
    const char* text; // bkUtilGetSockAddr long form
};

void checkResolve(const Resolve& c, xui16 port) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " name " +
                 (c.name ? "\"" + std::string(c.name) + "\"" : "null"));
    BkAddr a;
    // The fill gives the family a recognisable 0xEEEE. If that value remains after a failed call
    // the family was not touched, while 0 means the record was cleared first.
    memset(&a, 0xEE, sizeof(a));
    EXPECT_EQ(bkUtilSetAddrFromHostName(c.mode, c.name, &a, port), c.rtn);
    EXPECT_EQ(a.mFamily, c.family);
    if (c.rtn == bkRtn_SUCCESS) {
        EXPECT_STREQ(bkUtilGetSockAddr(&a, uTrue, nullptr), c.text);
        EXPECT_EQ(a.mGetPort(), port);
    }
}

} // namespace

// Shows how the modes treat a failure differently: the IPv4 rule leaves the family as it was
// (0xEEEE), the IPv6 and All rules leave it 0. An empty or null name yields the wildcard address,
// which is IPv6 under bkIPvModeAll.
TEST_F(BkUtilSock, ResolutionOfIPv4TextsAndEmptyNames) {
    const Resolve cases[] = {
        {bkIPvModeV4, "127.0.0.1", bkRtn_SUCCESS, AF_INET, "2:(7f000001)127.0.0.1/80"},
        {bkIPvModeAll, "127.0.0.1", bkRtn_SUCCESS, AF_INET, "2:(7f000001)127.0.0.1/80"},
        // No IPv4-mapped answers: the IPv6 rule refuses an IPv4 text and
        // leaves the record cleared.
        {bkIPvModeV6, "127.0.0.1", bkRtn_ESYSTEM, 0, nullptr},
        {bkIPvModeV4, "", bkRtn_SUCCESS, AF_INET, "2:(0)0.0.0.0/80"},
        {bkIPvModeV4, nullptr, bkRtn_SUCCESS, AF_INET, "2:(0)0.0.0.0/80"},
        {bkIPvModeV6, "", bkRtn_SUCCESS, AF_INET6,
         "INET6:10/Flw:0x0/::(00000000.00000000.00000000.00000000)/P:80/Scp:0"},
        {bkIPvModeAll, nullptr, bkRtn_SUCCESS, AF_INET6,
         "INET6:10/Flw:0x0/::(00000000.00000000.00000000.00000000)/P:80/Scp:0"},
        {bkIPvModeV4, "localhost", bkRtn_SUCCESS, AF_INET, "2:(7f000001)127.0.0.1/80"},
        // Invalid host-name characters fail in the resolver, without a query.
        {bkIPvModeV4, "bad name!", bkRtn_ESYSTEM, 0xEEEE, nullptr},
        {bkIPvModeV6, "bad name!", bkRtn_ESYSTEM, 0, nullptr},
        {bkIPvModeAll, "bad name!", bkRtn_ESYSTEM, 0, nullptr},
        {bkIPvModeV4, "::1", bkRtn_ESYSTEM, 0xEEEE, nullptr},
    };
    for (const Resolve& c : cases)
        checkResolve(c, 80);
    const std::string log = logText();
    // The two resolver paths log at different levels, CRI for gethostbyname and DB0 for
    // getaddrinfo, so the second search needs LOG_DEB0 in the mask from SetUp.
    EXPECT_NE(log.find("CRI ERROR [bad name!] gethostbyname : ["), std::string::npos) << log;
    EXPECT_NE(log.find("DB0 ERROR : getaddrinfo(for IPv6) Error [bad name!:"), std::string::npos);
}

TEST_F(BkUtilSock, ResolutionOfLoopbackV6) {
    REQUIRE_LOOPBACK_V6();
    // The scope id is expected to be the index of the interface that holds the address. It is
    // looked up by name because the number can differ between hosts.
    const std::string lo = std::to_string(if_nametoindex("lo"));
    // A named string, because the cases below keep only its c_str() pointer; a temporary would be
    // gone before checkResolve reads it.
    const std::string text =
        "INET6:10/Flw:0x0/::1(00000000.00000000.00000000.00000001)/P:5/Scp:" + lo;
    const Resolve cases[] = {
        {bkIPvModeV6, "::1", bkRtn_SUCCESS, AF_INET6, text.c_str()},
        {bkIPvModeAll, "::1", bkRtn_SUCCESS, AF_INET6, text.c_str()},
        // An address no interface holds keeps scope 0.
        {bkIPvModeV6, "2001:db8::7", bkRtn_SUCCESS, AF_INET6,
         "INET6:10/Flw:0x0/2001:db8::7(20010db8.00000000.00000000.00000007)/P:5/Scp:0"},
    };
    for (const Resolve& c : cases)
        checkResolve(c, 5);
}

TEST_F(BkUtilSock, V4RuleWritesOnlyFamilyAddressAndPort) {
    BkAddr a;
    memset(&a, 0xAB, sizeof(a));
    ASSERT_EQ(bkUtilSetAddrFromHostName(bkIPvModeV4, "10.1.2.3", &a, 7), bkRtn_SUCCESS);
    const xuc8* raw = (const xuc8*)&a;
    // Family, port and IPv4 address take 2 + 2 + 4 bytes, so byte 8 is the first one the call must
    // leave at 0xAB.
    for (size_t i = 8; i < sizeof(a); ++i)
        EXPECT_EQ(raw[i], 0xAB) << i;
    EXPECT_STREQ(bkUtilGetSockAddr(&a, uFalse, nullptr), "10.1.2.3/7");

    BkAddr b;
    memset(&b, 0xAB, sizeof(b));
    BkAddr before = b;
    // Neither bkIPvModeMax nor a number outside the enum selects a rule. Both must be refused
    // before anything is written, as the memcmp confirms.
    EXPECT_EQ(bkUtilSetAddrFromHostName(bkIPvModeMax, "10.1.2.3", &b, 7), bkRtn_BADVAL);
    EXPECT_EQ(bkUtilSetAddrFromHostName((BkIPvMode)77, "10.1.2.3", &b, 7), bkRtn_BADVAL);
    EXPECT_EQ(memcmp(&b, &before, sizeof(b)), 0);
    EXPECT_EQ(b.mSetAddr(bkIPvModeV4, "10.1.2.4", 8), bkRtn_SUCCESS);
    EXPECT_STREQ(bkUtilGetSockAddr(&b, uFalse, nullptr), "10.1.2.4/8");
}

TEST_F(BkUtilSock, IPvModeOfNumericTexts) {
    struct {
        const char* text;
        BkRtn rtn;
        BkIPvMode mode;
        const char* addr;
    } cases[] = {
        {"::1", bkRtn_SUCCESS, bkIPvModeV6, "::1"},
        {"10.0.0.1", bkRtn_SUCCESS, bkIPvModeV4, "10.0.0.1"},
        {"fe80::1:2", bkRtn_SUCCESS, bkIPvModeV6, "fe80::1:2"},
        {"bad name!", bkRtn_BADARG, bkIPvModeMax, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to bkIPvModeMax, which is also the expected value for the failing name: an error
        // has to leave the caller's mode unchanged.
        BkIPvMode mode = bkIPvModeMax;
        BkAddr a;
        memset(&a, 0, sizeof(a));
        EXPECT_EQ(bkUtilGetIPvMode(c.text, &mode, &a), c.rtn);
        EXPECT_EQ(mode, c.mode);
        if (c.addr) {
            EXPECT_STREQ(a.mGetAddrStr(nullptr, 0), c.addr);
        }
        // The address output is optional. Passing null must give the same return code.
        EXPECT_EQ(bkUtilGetIPvMode(c.text, &mode, nullptr), c.rtn);
    }
    EXPECT_NE(logText().find("MAJ ERROR : fail getaddrinfo() [ip:bad name!]. err("),
              std::string::npos);
}

// Names with two and three addresses come from a private hosts file, bound
// over /etc/hosts in a mount namespace of this test process alone.
TEST_F(BkUtilSock, IPvModeOfNamesWithSeveralAddresses) {
    // The order matters: the process gets its own mount namespace first, then marks its mounts
    // private so the later bind mount cannot propagate to the host. Both steps need privileges,
    // hence the skip instead of a failure.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace for a test hosts file: " << strerror(errno);
    const std::string hosts = path("hosts");
    // "dual" has one address of each family and is reported as bkIPvModeAll with the IPv6 address
    // in the record. "tri" has three addresses, which is refused with bkRtn_BADARG and leaves the
    // mode alone.
    writeFile(hosts, "127.0.0.1 dual\n::1 dual\n"
                     "127.0.0.2 tri\n127.0.0.3 tri\n::1 tri\n");
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind a test hosts file: " << strerror(errno);

    BkIPvMode mode = bkIPvModeMax;
    BkAddr a;
    memset(&a, 0, sizeof(a));
    EXPECT_EQ(bkUtilGetIPvMode("dual", &mode, &a), bkRtn_SUCCESS);
    EXPECT_EQ(mode, bkIPvModeAll);
    EXPECT_EQ(a.mFamily, AF_INET6);
    EXPECT_STREQ(a.mGetAddrStr(nullptr, 0), "::1");
    // Reset, because the "dual" lookup left bkIPvModeAll here and the next check needs to see that
    // the failed call wrote nothing.
    mode = bkIPvModeMax;
    EXPECT_EQ(bkUtilGetIPvMode("tri", &mode, &a), bkRtn_BADARG);
    EXPECT_EQ(mode, bkIPvModeMax);

    // The IPv6 rule takes the name's IPv6 address, the IPv4 rule its IPv4 one.
    EXPECT_EQ(bkUtilSetAddrFromHostName(bkIPvModeAll, "dual", &a, 1), bkRtn_SUCCESS);
    EXPECT_EQ(a.mFamily, AF_INET6);
    EXPECT_EQ(bkUtilSetAddrFromHostName(bkIPvModeV4, "dual", &a, 1), bkRtn_SUCCESS);
    EXPECT_STREQ(bkUtilGetSockAddr(&a, uFalse, nullptr), "127.0.0.1/1");
    // The namespace stays in use after this test, so the bind mount is removed to give later tests
    // the normal hosts file back.
    umount("/etc/hosts");
}

/* ----------------------------------------------------------------- networks */

TEST_F(BkUtilSock, PrefixNetworks) {
    // The "/0" ending the IPv4 results is the port, which is cleared, not a prefix length. A /20
    // keeps the top four bits of the third byte, turning 37 into 32; a /52 keeps the top four bits
    // of the fourth IPv6 group, turning 12ff into 1000. Prefixes 33 and 129 lie one past the
    // address width.
    struct {
        BkAddr a;
        xui32 prefix;
        Boolean ok;
        const char* net;
    } cases[] = {
        {v4("192.168.7.9", 5060), 24, uTrue, "192.168.7.0/0"},
        {v4("10.1.37.3", 80), 20, uTrue, "10.1.32.0/0"},
        {v4("10.1.37.3", 80), 0, uTrue, "0.0.0.0/0"},
        {v4("10.1.37.3", 80), 1, uTrue, "0.0.0.0/0"},
        {v4("200.1.37.3", 80), 1, uTrue, "128.0.0.0/0"},
        {v4("10.1.37.3", 80), 31, uTrue, "10.1.37.2/0"},
        {v4("10.1.37.3", 80), 32, uTrue, "10.1.37.3/0"},
        {v4("10.1.37.3", 80), 33, uFalse, nullptr},
        {v6("2001:db8:abcd:12ff::1", 80), 52, uTrue, "2001:db8:abcd:1000::"},
        {v6("2001:db8:abcd:12ff::1", 80), 64, uTrue, "2001:db8:abcd:12ff::"},
        {v6("2001:db8:abcd:12ff::1", 80), 127, uTrue, "2001:db8:abcd:12ff::"},
        {v6("2001:db8:abcd:12ff::1", 80), 128, uTrue, "2001:db8:abcd:12ff::1"},
        {v6("2001:db8:abcd:12ff::1", 80), 129, uFalse, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(bkUtilGetSockAddr(&c.a, uFalse, nullptr)) + " prefix " +
                     std::to_string(c.prefix));
        BkAddr nw;
        memset(&nw, 0xCC, sizeof(nw));
        EXPECT_EQ(bkUtilGetNetwork(&c.a, c.prefix, &nw), c.ok);
        // Checked for refused prefixes too: the family is copied and the port zeroed even when the
        // call returns uFalse.
        EXPECT_EQ(nw.mFamily, c.a.mFamily);
        EXPECT_EQ(nw.mGetPort(), 0);
        if (c.net) {
            EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), c.net);
        }
    }
    BkAddr a = v4("1.2.3.4", 1);
    EXPECT_EQ(bkUtilGetNetwork(&a, 8u, nullptr), uFalse);
}

TEST_F(BkUtilSock, MaskNetworks) {
    BkAddr a4 = v4("10.1.37.3", 80);
    BkAddr a6 = v6("2001:db8:abcd:12ff::1", 80);
    BkAddr nw;
    EXPECT_EQ(bkUtilGetNetwork(&a4, "255.255.240.0", &nw), uTrue);
    EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), "10.1.32.0/0");
    // Text that does not parse acts as an all-zero mask: the call succeeds and the network is the
    // null address.
    EXPECT_EQ(bkUtilGetNetwork(&a4, "not a mask", &nw), uTrue);
    EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), "0.0.0.0/0");
    EXPECT_EQ(bkUtilGetNetwork(&a6, "ffff:ffff:ffff:f000::", &nw), uTrue);
    EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), "2001:db8:abcd:1000::");
    // An IPv4 mask text does not parse as an IPv6 mask.
    EXPECT_EQ(bkUtilGetNetwork(&a6, "255.255.0.0", &nw), uTrue);
    EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), "::");

    // The mask record has a port of its own, 9, which must not reach the result.
    BkAddr m4 = v4("255.255.255.0", 9);
    EXPECT_EQ(bkUtilGetNetwork(&a4, &m4, &nw), uTrue);
    EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), "10.1.37.0/0");
    BkAddr m6 = v6("ffff:ffff:ffff:ff00::", 9);
    EXPECT_EQ(bkUtilGetNetwork(&a6, &m6, &nw), uTrue);
    EXPECT_STREQ(bkUtilGetSockAddr(&nw, uFalse, nullptr), "2001:db8:abcd:1200::");

    BkAddr odd;
    memset(&odd, 0, sizeof(odd));
    odd.mFamily = AF_UNIX;
    memset(&nw, 0xCC, sizeof(nw));
    EXPECT_EQ(bkUtilGetNetwork(&odd, 8u, &nw), uFalse);
    // Family and port 0 are set before the family is refused.
    EXPECT_EQ(nw.mFamily, AF_UNIX);
    EXPECT_EQ(nw.mIn4.sin_port, 0);
    EXPECT_EQ(bkUtilGetNetwork(&odd, "255.0.0.0", &nw), uFalse);
    EXPECT_EQ(bkUtilGetNetwork(&odd, &m4, &nw), uFalse);
    EXPECT_NE(logText().find("MIN Not Support Family(1)"), std::string::npos);
}

/* -------------------------------------------------------- interface indices */

TEST_F(BkUtilSock, InterfaceIndices) {
    // An address from the documentation range, which no interface is expected to hold. Index 0
    // stands for "no interface", as real indices start at 1.
    BkAddr other = v6("2001:db8::1", 0);
    BkAddr a4 = v4("127.0.0.1", 0);
    EXPECT_EQ(bkUtilGetIfIndex(&other), 0);
    EXPECT_EQ(bkUtilGetIfIndex(&a4), 0);
    EXPECT_EQ(bkUtilGetIfIndexByPeerAddr(&other), 0);
    EXPECT_EQ(bkUtilGetIfIndexByPeerAddr(&a4), 0);
    EXPECT_EQ(bkUtilGetIfIndexByPeerAddr(nullptr), 0);
    EXPECT_NE(logText().find("MIN pAddr is NULL"), std::string::npos);

    REQUIRE_LOOPBACK_V6();
    const xi32 lo = (xi32)if_nametoindex("lo");
    ASSERT_GT(lo, 0);
    BkAddr one = v6("::1", 0);
    EXPECT_EQ(bkUtilGetIfIndex(&one), lo);
    EXPECT_EQ(bkUtilGetIfIndexByPeerAddr(&one), lo);
    const std::string log = logText();
    EXPECT_NE(log.find("interface: name(lo) index(" + std::to_string(lo) + ")"), std::string::npos);
    // ::1 has a 128-bit prefix on loopback, so the logged netmask is four full words.
    EXPECT_NE(log.find("if_name(lo),netmask(ffffffff ffffffff ffffffff ffffffff"),
              std::string::npos)
        << log;
}

/* ---------------------------------------------------------------- multicast */

TEST_F(BkUtilSock, MulticastIPv4) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    BkAddr group = v4("239.1.2.3", 0);
    BkAddr ifa = v4("127.0.0.1", 0);
    // IPv4 names the outgoing interface by its address. The option read back below is in network
    // order, hence the htonl around INADDR_LOOPBACK.
    EXPECT_EQ(bkUtilMcIf(fd, &ifa), 0);
    in_addr got{};
    socklen_t len = sizeof(got);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &got, &len), 0);
    EXPECT_EQ(got.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(bkUtilMcJoin(fd, &group, &ifa), 0);
    // The kernel refuses a second join of the same group on the same interface, and likewise a
    // drop without membership. These failures show that the first join and drop took effect.
    EXPECT_EQ(bkUtilMcJoin(fd, &group, &ifa), -1); // already a member
    EXPECT_EQ(bkUtilMcDrop(fd, &group, &ifa), 0);
    EXPECT_EQ(bkUtilMcDrop(fd, &group, &ifa), -1);
    close(fd);
}

TEST_F(BkUtilSock, MulticastIPv6AndBadFamilies) {
    BkAddr none;
    memset(&none, 0, sizeof(none));
    BkAddr odd = none;
    odd.mFamily = AF_UNIX;
    BkAddr group = v6("ff02::1:3", 0);
    EXPECT_EQ(bkUtilMcIf(3, &none), -1);
    // The group stays a valid IPv6 address, so the refusal comes from the interface record's
    // family. Descriptor 3 is just a number here; this test has opened no socket yet.
    EXPECT_EQ(bkUtilMcJoin(3, &group, &none), -1);
    EXPECT_EQ(bkUtilMcDrop(3, &group, &odd), -1);
    EXPECT_EQ(bkUtilMcIf(3, &odd), -1);
    const std::string log = logText();
    EXPECT_NE(log.find("MAJ not support family(AF_UNSPEC)"), std::string::npos);
    EXPECT_NE(log.find("MAJ unknown family(1)"), std::string::npos);

    REQUIRE_LOOPBACK_V6();
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    BkAddr ifa = v6("::1", 0);
    // IPv6 multicast selects the interface by index, not by address, and v6() leaves the scope id
    // 0, so the index has to be filled in by hand before the calls.
    ifa.mIn6.sin6_scope_id = if_nametoindex("lo");
    EXPECT_EQ(bkUtilMcIf(fd, &ifa), 0);
    EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), (int)ifa.mIn6.sin6_scope_id);
    EXPECT_EQ(bkUtilMcJoin(fd, &group, &ifa), 0);
    EXPECT_EQ(bkUtilMcDrop(fd, &group, &ifa), 0);
    EXPECT_NE(logText().find("MIN interface:" + std::to_string(ifa.mIn6.sin6_scope_id)),
              std::string::npos);
    close(fd);
}
