// Listeners: arguments, the IP modes of an empty or named host, what an
// accepted connection inherits, a busy port with and without retrying,
// UNIX-domain listeners, and the accept failures: a connection taken
// before the listener's accept (EAGAIN), no free descriptor (FDMAX with a
// paused, surviving listener) and a socket that stopped listening (BADDATA).
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPFixture.h"
#include "BkDrivenClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

using ctcptest::Harness;

namespace {

// These are arrays because the test tables hold hosts as plain char*, to which a string literal
// does not convert.
char kEmpty[] = "";
char kLoop4[] = "127.0.0.1";
char kLoop6[] = "::1";

// Counts over the whole log kept by the harness, so the result is a total since the log began and
// not since the last pump. A null c matches any connection, which suits accepted records whose
// pointer the test does not know beforehand.
size_t countEvents(const Harness& h, BkCTCPConn* c, BkCTCPState s) {
    size_t n = 0;
    for (const ctcptest::Event& e : h.mEvents)
        if ((c == nullptr || e.conn == c) && e.state == s)
            n++;
    return n;
}

// The loop runs to the end, so with several accepts the newest wins. The choice is read from the
// record as it is now, not from the event, so call this while the accepted record is still in
// place. A null result means nothing was accepted yet, which makes it usable as a pump condition.
BkCTCPConn* lastAccepted(const Harness& h) {
    BkCTCPConn* r = nullptr;
    for (const ctcptest::Event& e : h.mEvents)
        if (e.state == bkCTCPStateCONNECTED && e.conn->mChoice == bkCTCPChoiceGClient)
            r = e.conn;
    return r;
}

// A blocking client socket connected to addr:port (-1 on failure).
int dial(int family, const char* addr, xui16 port) {
    // A blocking connect is enough here: the kernel completes the handshake into the listener's
    // backlog, so the call returns before the service has run its accept. The tests can therefore
    // dial first and pump the loop afterwards in the same thread.
    int s = socket(family, SOCK_STREAM, 0);
    int rc;
    if (family == AF_INET) {
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        rc = connect(s, (sockaddr*)&sa, sizeof(sa));
    } else {
        sockaddr_in6 sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &sa.sin6_addr);
        rc = connect(s, (sockaddr*)&sa, sizeof(sa));
    }
    // A refused connection is an expected outcome for some callers: the IP mode test reads -1 as
    // "this family is not served".
    if (rc != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The result stays -1 when the option cannot be read, as on an IPv4 socket, and so differs from
// both real values, 0 and 1.
int v6Only(int fd) {
    int v = -1;
    socklen_t l = sizeof(v);
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &l);
    return v;
}

} // namespace

TEST(CtcpListen, OptionsAndRefusedArguments) {
    BkCTCPInitServerOpt o;
    ASSERT_EQ(bkCTCPInitServerOptSetDefault(&o), bkRtn_SUCCESS);
    EXPECT_EQ(o.mPri, 0);
    EXPECT_EQ(o.mIsRetry, uFalse);
    EXPECT_EQ(o.mIsSoftClose, uFalse);
    EXPECT_EQ(o.mForced, uFalse);
    EXPECT_EQ(o.mOnePollRcvNum, 1u);
    EXPECT_EQ(bkCTCPInitServerOptSetDefault(nullptr), bkRtn_BADARG);

    // One service takes all the refused calls below, so the zero hold count and the empty event
    // log at the end cover them together: a refusal may neither keep a connection slot nor call
    // back.
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPConn* s = nullptr;
    // Port 0, which to the system would mean "pick one", is refused as an argument.
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kEmpty, 0, nullptr, &o, &s),
              bkRtn_BADARG);
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, (BkIPvMode)3, kEmpty, 42000, nullptr, &o, &s),
              bkRtn_BADARG);
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, nullptr, 42000, nullptr, &o, &s),
              bkRtn_BADARG);
    EXPECT_EQ(bkCTCPInitializeServer(nullptr, bkIPvModeV4, kEmpty, 42000, nullptr, &o, &s),
              bkRtn_BADARG);
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kEmpty, 42000, nullptr, nullptr, &s),
              bkRtn_BADARG);
    // The overload without IP mode and port is the UNIX-domain one. It too needs somewhere to put
    // the new record.
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, kEmpty, nullptr, &o, nullptr), bkRtn_BADARG);
    // The top-level domain "invalid" is reserved and does not resolve. The argument is well formed
    // but unusable, hence BADVAL here where the calls above give BADARG.
    char bad[] = "no.such.host.invalid";
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, bad, 42000, nullptr, &o, &s),
              bkRtn_BADVAL);
    // Sixty characters still fit Linux's 108-byte sun_path, so the refusal expected here is not
    // the system's own address limit.
    std::string longName(60, 'a');
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, &longName[0], nullptr, &o, &s), bkRtn_BADVAL);
    EXPECT_EQ(h.holdNum(), 0u);
    EXPECT_TRUE(h.mEvents.empty());
    h.destroy();
}

TEST(CtcpListen, IpModesOfEmptyAndNamedHosts) {
    // Each row has its own port, so what one case leaves behind cannot disturb the next. In the
    // first row a single IPv6 socket with V6ONLY off serves both families, IPv4 clients arriving
    // as mapped addresses; the other rows take one family each.
    struct Case {
        BkIPvMode mode;
        char* host;
        xui16 port;
        int family;     // of the listening socket
        int wantV6Only; // -1: not an IPv6 socket
        bool takesV4, takesV6;
    } cases[] = {
        {bkIPvModeAll, kEmpty, 42001, AF_INET6, 0, true, true},
        {bkIPvModeV6, kEmpty, 42002, AF_INET6, 1, false, true},
        {bkIPvModeV4, kEmpty, 42003, AF_INET, -1, true, false},
        {bkIPvModeV4, kLoop4, 42004, AF_INET, -1, true, false},
        {bkIPvModeV6, kLoop6, 42005, AF_INET6, 1, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.port);
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
        BkCTCPInitServerOpt o;
        bkCTCPInitServerOptSetDefault(&o);
        BkCTCPConn* s = nullptr;
        ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, k.mode, k.host, k.port, nullptr, &o, &s),
                  bkRtn_SUCCESS);
        // The loop has not been pumped yet: LISTEN is reported from within the initialize call
        // itself.
        ASSERT_EQ(countEvents(h, s, bkCTCPStateLISTEN), 1u);
        EXPECT_EQ(s->mState, bkCTCPStateLISTEN);
        EXPECT_EQ(s->mChoice, bkCTCPChoiceServer);
        EXPECT_EQ(s->mLocAddr.mBkAddr.mFamily, k.family);
        // The record keeps the mode of the socket it got, not the one asked for: a request for
        // bkIPvModeAll reads back as bkIPvModeV6.
        EXPECT_EQ(s->mIPvMode, k.family == AF_INET6 ? bkIPvModeV6 : bkIPvModeV4);
        EXPECT_STREQ(s->mPortStr, std::to_string(k.port).c_str());
        if (k.wantV6Only >= 0) {
            EXPECT_EQ(v6Only(s->mFd), k.wantV6Only);
        }

        int c4 = dial(AF_INET, "127.0.0.1", k.port);
        int c6 = dial(AF_INET6, "::1", k.port);
        EXPECT_EQ(c4 >= 0, k.takesV4);
        EXPECT_EQ(c6 >= 0, k.takesV6);
        // The number of dials that got through is the number of accepts to wait for: 2 for the
        // first row, 1 for the others.
        size_t want = (c4 >= 0) + (c6 >= 0);
        EXPECT_TRUE(
            h.pumpUntil([&] { return countEvents(h, nullptr, bkCTCPStateCONNECTED) == want; }));
        if (c4 >= 0)
            close(c4);
        if (c6 >= 0)
            close(c6);
        h.destroy();
    }
}

TEST(CtcpListen, AcceptedConnectionInheritsListenerSettings) {
    Harness h;
    BkCTCPInitOpt eo;
    bkCTCPInitOptSetDefault(&eo);
    eo.mSockBuffLen = 32768;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead, &eo));
    BkCTCPInitServerOpt o;
    bkCTCPInitServerOptSetDefault(&o);
    // All three values differ from the defaults (0, uFalse and 1), so an accepted record that
    // merely got defaults would be noticed.
    o.mPri = 1;
    o.mIsSoftClose = uTrue;
    o.mOnePollRcvNum = 3;
    int tag = 5;
    BkCTCPConn* s = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 42010, &tag, &o, &s),
              bkRtn_SUCCESS);
    // Set on the listener's record before anyone dials, so that the accept finds it there to hand
    // on.
    s->mCopyPtr = &h;
    // CONNECTED comes from the accept itself, within the same pass.
    xui32 acceptCycle = 0;
    h.mOnEvent = [&](BkCTCPConn*, BkCTCPState st) {
        if (st == bkCTCPStateCONNECTED)
            acceptCycle = h.mCycle;
    };
    int c = dial(AF_INET, "127.0.0.1", 42010);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(h.pumpUntil([&] { return lastAccepted(h) != nullptr; }));
    BkCTCPConn* a = lastAccepted(h);
    EXPECT_EQ(acceptCycle, h.mCycle);
    EXPECT_EQ(a->mChoice, bkCTCPChoiceGClient);
    EXPECT_EQ(a->mState, bkCTCPStateCONNECTED);
    EXPECT_EQ(a->mPri, 1);
    EXPECT_EQ(a->mUserPtr, &tag);
    EXPECT_EQ(a->mIsSoftClose, uTrue);
    EXPECT_EQ(a->mOnePollRcvNum, 3u);
    EXPECT_EQ(a->mCopyPtr, &h);
    EXPECT_EQ(a->mConnType, bkCTCPConnTypeTCP);
    // Host name and port text describe a requested target, which an accepted connection does not
    // have; the remote end is in mPeerAddr, compared below.
    EXPECT_EQ(a->mHostName[0], 0);
    EXPECT_EQ(a->mPortNum, 0);
    // The client's own local address is the peer address of the accepted side, so the two must
    // match byte for byte, including the port the system chose.
    sockaddr_in mine;
    socklen_t l = sizeof(mine);
    getsockname(c, (sockaddr*)&mine, &l);
    EXPECT_EQ(std::memcmp(&a->mPeerAddr.mBkAddr, &mine, sizeof(mine)), 0);
    EXPECT_EQ(ntohs(a->mLocAddr.mBkAddr.mIn4.sin_port), 42010);
    // The service's socket buffer length replaces the 256000-byte default.
    int rcv = 0;
    l = sizeof(rcv);
    // Linux doubles the size it is given, so 32768 reads back as 65536, still well below 256000.
    getsockopt(a->mFd, SOL_SOCKET, SO_RCVBUF, &rcv, &l);
    EXPECT_LT(rcv, 256000);
    close(c);
    h.destroy();
}

// The local address of an accepted connection is its socket's own, whether
// taken from a listener on one address or asked of a wildcard's socket.
TEST(CtcpListen, AcceptedConnectionHasItsSocketsLocalAddress) {
    struct Case {
        char* host;
        xui16 port;
    } cases[] = {{kLoop4, 42014}, {kEmpty, 42015}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host);
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
        BkCTCPInitServerOpt o;
        bkCTCPInitServerOptSetDefault(&o);
        BkCTCPConn* s = nullptr;
        ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, k.host, k.port, nullptr, &o, &s),
                  bkRtn_SUCCESS);
        int c = dial(AF_INET, "127.0.0.1", k.port);
        ASSERT_GE(c, 0);
        ASSERT_TRUE(h.pumpUntil([&] { return lastAccepted(h) != nullptr; }));
        BkCTCPConn* a = lastAccepted(h);
        BkCTCPAddr own;
        // The comparison covers the whole BkCTCPAddr, while getsockname fills just the 16 bytes of
        // an IPv4 address. The rest must be zero on both sides or equal addresses would compare as
        // different.
        std::memset(&own, 0, sizeof(own));
        socklen_t l = sizeof(BkAddr);
        ASSERT_EQ(getsockname(a->mFd, (sockaddr*)&own, &l), 0);
        EXPECT_EQ(std::memcmp(&a->mLocAddr, &own, sizeof(own)), 0);
        close(c);
        h.destroy();
    }
}

// Every accepted socket ends with the whole set-up of its kind, whether
// set on it or taken over from the listener: non-blocking, close-on-exec,
// address reuse, zero linger, no-delay (TCP) and 256000-byte buffers.
TEST(CtcpListen, AcceptedSocketHasTheWholeSetUp) {
    char path[] = "/tmp/ctcp-setup.sock";
    struct Case {
        int family;
        const char* addr;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}, {AF_UNIX, path}};
    for (const Case& k : cases) {
        Harness h;
        ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
        BkCTCPInitServerOpt o;
        bkCTCPInitServerOptSetDefault(&o);
        // A socket file left at the path by an earlier run would otherwise make the UNIX-domain
        // case fail to bind.
        o.mForced = uTrue;
        BkCTCPConn* s = nullptr;
        BkRtn r = k.family == AF_UNIX
                      ? bkCTCPInitializeServer(h.mEnt, path, nullptr, &o, &s)
                      : bkCTCPInitializeServer(
                            h.mEnt, k.family == AF_INET ? bkIPvModeV4 : bkIPvModeV6,
                            k.family == AF_INET ? kLoop4 : kLoop6, 42015, nullptr, &o, &s);
        // Just the IPv6 case may be skipped; a failure of the other two is a failure of the test.
        if (r != bkRtn_SUCCESS && k.family == AF_INET6) {
            h.destroy();
            continue; // no IPv6 loopback here
        }
        ASSERT_EQ(r, bkRtn_SUCCESS) << k.addr;
        int c = -1;
        if (k.family == AF_UNIX) {
            c = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un su;
            std::memset(&su, 0, sizeof(su));
            su.sun_family = AF_UNIX;
            std::strcpy(su.sun_path, path);
            ASSERT_EQ(connect(c, (sockaddr*)&su, sizeof(su)), 0);
        } else {
            c = dial(k.family, k.addr, 42015);
        }
        ASSERT_GE(c, 0) << k.addr;
        ASSERT_TRUE(h.pumpUntil([&] { return lastAccepted(h) != nullptr; })) << k.addr;
        int fd = lastAccepted(h)->mFd;
        // An option that cannot be read yields -1, which fails each check below instead of passing
        // by chance.
        auto opt = [&](int level, int name) {
            int v = -1;
            socklen_t l = sizeof(v);
            getsockopt(fd, level, name, &v, &l);
            return v;
        };
        // On Linux an accepted socket does not take these two flags from its listener, so they
        // have to be set for each accepted connection. The options checked after them can be
        // inherited.
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << k.addr;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << k.addr;
        EXPECT_EQ(opt(SOL_SOCKET, SO_REUSEADDR), 1) << k.addr;
        // Linger on with a time of zero makes close reset a TCP connection at once, leaving no
        // TIME_WAIT behind. The start values of -1 show that the system really filled the
        // structure.
        linger lg{-1, -1};
        socklen_t ll = sizeof(lg);
        getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &ll);
        EXPECT_EQ(lg.l_onoff, 1) << k.addr;
        EXPECT_EQ(lg.l_linger, 0) << k.addr;
        if (k.family != AF_UNIX) {
            EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1) << k.addr;
        }
        // The system reports twice the size it was given.
        EXPECT_GE(opt(SOL_SOCKET, SO_SNDBUF), 256000) << k.addr;
        // A lower bound, because the system may cap the request first: with a limit of 212992, the
        // 256000 asked for is cut to that and doubled to 425984, not 512000.
        EXPECT_GE(opt(SOL_SOCKET, SO_RCVBUF), 256000) << k.addr;
        close(c);
        h.destroy();
    }
}

TEST(CtcpListen, BusyPortFailsOrIsRetriedUntilFree) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(42020);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound and listening, this socket holds the port even against a bind with address reuse.
    ASSERT_EQ(bind(busy, (sockaddr*)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(busy, 4), 0);

    // Declared before the harness, so it is destroyed after it and driven time lasts as long as
    // the world whose timers depend on it.
    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPInitServerOpt o;
    bkCTCPInitServerOptSetDefault(&o);
    BkCTCPConn* s = nullptr;
    // Without retrying, the failure comes back from the call itself and the slot is given up
    // again.
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 42020, nullptr, &o, &s),
              bkRtn_BADVAL);
    EXPECT_EQ(h.holdNum(), 0u);

    o.mIsRetry = uTrue;
    // With retrying, success means that the attempts go on, not that the port is bound: the record
    // stays in INIT with a timer armed and no event is sent.
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 42020, nullptr, &o, &s),
              bkRtn_SUCCESS);
    EXPECT_EQ(s->mState, bkCTCPStateINIT);
    EXPECT_NE(s->mSensorTimer, nullptr);
    h.advance(2300); // one failed attempt at 2000 ms
    EXPECT_TRUE(h.mEvents.empty());
    EXPECT_EQ(s->mState, bkCTCPStateINIT);
    // A failed attempt closes its socket, so between attempts the record holds its slot but no
    // descriptor.
    EXPECT_EQ(s->mFd, -1);
    EXPECT_EQ(h.holdNum(), 1u);

    close(busy);
    // The clock stands at 2300 ms, so a budget of 2000 ms reaches 4300 and takes in the attempt
    // due at 4000.
    ASSERT_TRUE(h.advanceUntil([&] { return countEvents(h, s, bkCTCPStateLISTEN) == 1; }, 2000));
    EXPECT_EQ(bktest::DrivenClock::elapsedMs(), 4000); // the next attempt
    // The retry timer must be gone once the listener is up, or it would try to bind again.
    EXPECT_EQ(s->mSensorTimer, nullptr);
    int c = dial(AF_INET, "127.0.0.1", 42020);
    EXPECT_GE(c, 0);
    EXPECT_TRUE(h.pumpUntil([&] { return lastAccepted(h) != nullptr; }));
    close(c);
    h.destroy();
}

TEST(CtcpListen, UnixDomainListenerPathAndCleanUp) {
    char path[] = "/tmp/ctcp-listen.sock";
    // A plain file occupies the path, so the bind without mForced fails; with mForced the same
    // call replaces it.
    int f = open(path, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPInitServerOpt o;
    bkCTCPInitServerOptSetDefault(&o);
    BkCTCPConn* s = nullptr;
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, path, nullptr, &o, &s), bkRtn_BADVAL);
    o.mForced = uTrue;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, path, nullptr, &o, &s), bkRtn_SUCCESS);
    EXPECT_EQ(s->mConnType, bkCTCPConnTypeUnTCP);
    EXPECT_STREQ(s->mLocalHostName, path);
    EXPECT_EQ(s->mPortNum, 0);

    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un su;
    std::memset(&su, 0, sizeof(su));
    su.sun_family = AF_UNIX;
    std::strcpy(su.sun_path, path);
    ASSERT_EQ(connect(c, (sockaddr*)&su, sizeof(su)), 0);
    ASSERT_TRUE(h.pumpUntil([&] { return lastAccepted(h) != nullptr; }));
    EXPECT_EQ(lastAccepted(h)->mConnType, bkCTCPConnTypeUnTCP);

    // What the world runs for every read sensor when SIGINT/SIGHUP stops it.
    s->mSensorRdFd->mHandleCleanRdFd(h.mWorld, s->mSensorRdFd);
    struct stat st;
    // Checked before the service is destroyed, so the removal is the work of the handler and not
    // of the normal shutdown.
    EXPECT_NE(stat(path, &st), 0);
    close(c);
    h.destroy();
}

// The test's own sensor of priority 0 takes the pending connection first,
// so the listener's accept finds nothing (EAGAIN) and simply stays.
namespace {
// A global, because the sensor's handler is a plain function pointer and cannot capture anything
// from the test.
int g_stolen = -1;
void stealFn(BkWorld*, BkSensorRdFd* s) {
    g_stolen = accept(s->mFd, nullptr, nullptr);
}
} // namespace

TEST(CtcpListen, AcceptFindingNothingKeepsListener) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPInitServerOpt o;
    bkCTCPInitServerOptSetDefault(&o);
    o.mPri = 1;
    BkCTCPConn* s = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 42030, nullptr, &o, &s),
              bkRtn_SUCCESS);
    BkSensorRdFdOpt ro;
    bkSensorRdFdOptSetDefault(&ro);
    ro.mHandleRdFd = stealFn;
    // Both sensors watch the same descriptor, so one pending connection wakes both and the
    // priorities decide which accepts it.
    ro.mFd = s->mFd;
    ro.mPri = 0;
    BkSensorRdFd* thief = nullptr;
    ASSERT_EQ(bkWorldRegister(h.mWorld, &ro, &thief), bkRtn_SUCCESS);
    int c = dial(AF_INET, "127.0.0.1", 42030);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(h.pumpUntil([&] { return g_stolen >= 0; }));
    // Extra passes give the listener's own handler time to run and find the queue empty; stopping
    // at the theft could end the test before that.
    h.pumpFor(20);
    EXPECT_EQ(countEvents(h, nullptr, bkCTCPStateCONNECTED), 0u);
    EXPECT_EQ(countEvents(h, nullptr, bkCTCPStateBADDATA), 0u);
    EXPECT_EQ(s->mState, bkCTCPStateLISTEN);
    EXPECT_EQ(h.holdNum(), 1u);
    // The sensor watches the listener's descriptor, so it is taken out before the service closes
    // that.
    bkWorldUnregister(h.mWorld, thief);
    close(g_stolen);
    close(c);
    h.destroy();
}

TEST(CtcpListen, NoFreeDescriptorReportsFdmaxPausesAndSurvives) {
    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPInitServerOpt o;
    bkCTCPInitServerOptSetDefault(&o);
    BkCTCPConn* s = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 42040, nullptr, &o, &s),
              bkRtn_SUCCESS);
    // Dialled before the limit is lowered, since the client needs a descriptor too. The connection
    // then waits in the backlog and keeps the listener readable throughout.
    int c = dial(AF_INET, "127.0.0.1", 42040);
    ASSERT_GE(c, 0);

    // Every descriptor below the lowered limit in use: accept gets EMFILE.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The limit is one above the highest descriptor the test still needs: with 7 and 8 in use it
    // becomes 9, allowing 0 to 8. The loop below then has few gaps to fill.
    int top = c > s->mFd ? c : s->mFd;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(top + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (;;) {
        int d = dup(0);
        if (d < 0)
            break;
        fillers.push_back(d);
    }
    // The last call was the failing dup, so errno still tells why it failed: the limit was
    // reached, and not that descriptor 0 was closed.
    ASSERT_EQ(errno, EMFILE);

    h.advance(550);
    size_t fdmax = countEvents(h, s, bkCTCPStateFDMAX);
    // Reported, but paused 100 ms between tries instead of once per loop pass.
    EXPECT_GE(fdmax, 5u);
    // With a pause of 100 ms, tries at 0, 100 and so on up to 500 make six within 550 ms, or five
    // if the first comes a little later.
    EXPECT_LE(fdmax, 6u);
    EXPECT_EQ(s->mState, bkCTCPStateLISTEN);
    EXPECT_NE(s->mEntity, nullptr);
    EXPECT_EQ(countEvents(h, nullptr, bkCTCPStateBADDATA), 0u);

    for (int d : fillers)
        close(d);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Accepting again once the pause is over.
    ASSERT_TRUE(h.advanceUntil([&] { return lastAccepted(h) != nullptr; }, 200));
    EXPECT_EQ(s->mState, bkCTCPStateLISTEN);
    close(c);
    h.destroy();
}

TEST(CtcpListen, SocketThatStoppedListeningGivesBaddataAndGoes) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPInitServerOpt o;
    bkCTCPInitServerOptSetDefault(&o);
    BkCTCPConn* s = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 42050, nullptr, &o, &s),
              bkRtn_SUCCESS);
    // Copied now, because the record is released further down and the key is needed afterwards to
    // show that it finds nothing.
    BkCTCPMagicKey key = s->mMagicKey;
    bool wasWhole = false;
    // The state has to be looked at inside the callback: the record is still complete while
    // BADDATA is reported and is released after it, so a check after the pump would see a null
    // mEntity.
    h.mOnEvent = [&](BkCTCPConn* c, BkCTCPState st) {
        if (st == bkCTCPStateBADDATA)
            wasWhole = c->mEntity == h.mEnt && c->mState == bkCTCPStateLISTEN && c->mFd >= 0;
    };
    // Shut down, the socket is readable and accept fails with EINVAL.
    shutdown(s->mFd, SHUT_RD);
    ASSERT_TRUE(h.pumpUntil([&] { return countEvents(h, s, bkCTCPStateBADDATA) == 1; }));
    EXPECT_TRUE(wasWhole);
    EXPECT_EQ(s->mEntity, nullptr);
    EXPECT_EQ(h.holdNum(), 0u);
    BkCTCPConn* found = nullptr;
    EXPECT_EQ(bkCTCPFindConn(h.mEnt, key, &found), bkRtn_BADVAL);
    // More passes would show a second BADDATA if the dead socket were still being watched.
    h.pumpFor(20);
    EXPECT_EQ(h.mEvents.size(), 2u); // LISTEN and BADDATA
    h.destroy();
}
