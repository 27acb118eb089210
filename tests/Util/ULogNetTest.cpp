// The collector stream over loopback UDP and the datagram sockets.
#include "ULogNet.h"
#include "ULog.h"
#include "ULogFixture.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>

using ::testing::HasSubstr;

namespace {

// One received datagram, split at the fixed head length. The padding after the head's NUL is not
// kept, so size is what shows that a message with an empty line still carried a full 80-byte head.
struct Datagram {
    std::string head; // text up to the head's NUL
    std::string line; // bytes after the 80-byte head
    size_t size = 0;
};

// A log collector on loopback: a UDP socket on a port of the system's choice.
class ULogNet : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        mColl = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(mColl, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        // The port stays 0 from the memset, so bind() takes a free one; getsockname() below is how
        // the test learns which.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(mColl, (struct sockaddr*)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(mColl, (struct sockaddr*)&a, &len), 0);
        mPort = ntohs(a.sin_port);
    }
    void TearDown() override {
        close(mColl);
        ULogFixture::TearDown();
    }

    // Sets the destination the log functions share, namely g_destAddr, m_portNum and m_netFd, so
    // that later log calls reach mColl. The port is known only after SetUp(). A failed assertion
    // here leaves this helper but does not by itself stop the calling test.
    void connectCollector(const char* host = "127.0.0.1") {
        snprintf(g_destAddr, sizeof g_destAddr, "%s", host);
        m_portNum = mPort;
        m_netFd = uLogNetEstablishClient(g_destAddr, m_portNum, g_blkName, g_instId);
        ASSERT_GT(m_netFd, 0);
    }

    // The next datagram; fails the test when none arrives within a second.
    Datagram receive() {
        Datagram d;
        struct pollfd p = {mColl, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) {
            // A fatal assertion cannot be used in a function that returns a value, so the failure
            // is recorded and an empty datagram goes back to the test.
            ADD_FAILURE() << "no datagram";
            return d;
        }
        // Larger than any UDP datagram, so recv() cannot cut one short; static keeps it off the
        // stack.
        static char buf[100000];
        ssize_t n = recv(mColl, buf, sizeof buf, 0);
        if (n < 0)
            return d;
        d.size = (size_t)n;
        // The search for the NUL is bounded by both the bytes received and the head length, so a
        // short datagram or a head without NUL is not read past its end.
        d.head = std::string(buf, strnlen(buf, std::min<size_t>(n, ULOG_HEAD_LEN)));
        // A datagram of 84 bytes gives a line of 4; one of exactly 80, as sent on closing, leaves
        // the line empty.
        if (n > ULOG_HEAD_LEN)
            d.line.assign(buf + ULOG_HEAD_LEN, n - ULOG_HEAD_LEN);
        return d;
    }
    bool nothingPending() {
        struct pollfd p = {mColl, POLLIN, 0};
        // With a timeout of 0 this sees only what has already arrived, so tests call it after
        // receiving the datagrams they expect. An error from poll() counts as not empty.
        return poll(&p, 1, 0) == 0;
    }

    int mColl = -1;
    int mPort = 0;
};

// Follows one stream through its kind letters at the end of the head: O with the first message, W
// with the next, C when the stream ends, and O again once the net flag is back.
TEST_F(ULogNet, StreamOpensWritesAndCloses) {
    connectCollector();
    g_logLev = LOG_FILE | LOG_NET | LOG_INFO | LOG_TTY;
    testing::internal::CaptureStdout();
    uLogGen(LOG_INFO, "n.cpp", 1, "first");
    uLogGen(LOG_INFO, "n.cpp", 2, "second");
    std::string tty = testing::internal::GetCapturedStdout();

    Datagram d1 = receive();
    EXPECT_EQ(d1.head, "BLK_3 O");
    EXPECT_THAT(d1.line, HasSubstr("(n.cpp         ,    1) INF NET first\n"));
    EXPECT_EQ(d1.line.back(), '\n');
    Datagram d2 = receive();
    EXPECT_EQ(d2.head, "BLK_3 W");
    EXPECT_THAT(d2.line, HasSubstr("INF NET second\n"));
    // The terminal gets the same lines; the file takes none of them.
    EXPECT_EQ(tty, d1.line + d2.line);
    EXPECT_FALSE(exists(g_destFile));

    // Clearing the flag sends nothing by itself. The next uLogGen() call finds the stream open
    // without LOG_NET, sends the closing datagram, and writes its own message to the file.
    g_logLev &= ~(xui32)(LOG_NET | LOG_TTY);
    uLogGen(LOG_INFO, "n.cpp", 3, "after");
    Datagram c = receive();
    EXPECT_EQ(c.head, "BLK_3 C");
    EXPECT_EQ(c.size, (size_t)ULOG_HEAD_LEN);
    EXPECT_TRUE(nothingPending());
    std::string file = readFile(g_destFile);
    EXPECT_THAT(file, HasSubstr("INF after\n"));
    EXPECT_EQ(file.find("NET"), std::string::npos);

    g_logLev |= LOG_NET;
    uLogGen(LOG_INFO, "n.cpp", 4, "again");
    EXPECT_EQ(receive().head, "BLK_3 O");
}

TEST_F(ULogNet, SendFailureEndsTheStreamAndIsLoggedToTheFile) {
    connectCollector();
    g_logLev = LOG_FILE | LOG_NET | LOG_INFO;
    uLogGen(LOG_INFO, "n.cpp", 1, "first");
    EXPECT_EQ(receive().head, "BLK_3 O");

    // Larger than any UDP datagram: the send fails.
    std::string big(70000, 'b');
    // The 70000 characters exceed the 65507 bytes that fit in a UDP datagram over IPv4, so
    // sendto() refuses the message. The small closing datagram still gets through.
    uLogGen(LOG_INFO, "n.cpp", 2, "%s", big.c_str());
    Datagram c = receive();
    EXPECT_EQ(c.head, "BLK_3 C");
    EXPECT_EQ(c.size, (size_t)ULOG_HEAD_LEN);
    // The open stream and the wish for one are separate states: bLogNetFlag drops while LOG_NET
    // stays set in g_logLev. That is why the next message opens a new stream with O.
    EXPECT_FALSE(bLogNetFlag);
    EXPECT_EQ(g_logLev & LOG_NET, (xui32)LOG_NET);
    // 90 is EMSGSIZE on Linux.
    EXPECT_THAT(readFile(g_destFile), HasSubstr("MIN ERROR uLogNetWriteMsg sendto(90:"));

    uLogGen(LOG_INFO, "n.cpp", 3, "next");
    Datagram d = receive();
    EXPECT_EQ(d.head, "BLK_3 O");
    EXPECT_THAT(d.line, HasSubstr("INF NET next\n"));
}

TEST_F(ULogNet, NetWithoutSocketReachesOnlyTheTerminal) {
    // No collector was connected, so there is no socket to send on. LOG_NET still keeps the line
    // out of the file, although LOG_FILE is set.
    g_logLev = LOG_FILE | LOG_NET | LOG_TTY;
    testing::internal::CaptureStdout();
    uLogGen(LOG_INFO, "n.cpp", 1, "tty only");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("INF NET tty only\n"));
    EXPECT_FALSE(exists(g_destFile));
    EXPECT_TRUE(nothingPending());
}

TEST_F(ULogNet, CollectorNamedByHostName) {
    connectCollector("localhost");
    // The resolved address is held in network byte order, hence the conversions on either side of
    // these comparisons.
    EXPECT_EQ(m_serverUdpAddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(m_serverUdpAddr.sin_port), mPort);
    // The client's own port is the system's choice.
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(m_netFd, (struct sockaddr*)&a, &len), 0);
    // An unbound socket would report port 0, so this shows that the client was bound while being
    // set up, before it sent anything.
    EXPECT_NE(a.sin_port, 0);
}

TEST_F(ULogNet, NumericCollectorNeedsNoLookUp) {
    // No reverse entry exists for this address; it is used as it stands.
    g_logLev = LOG_FILE;
    int fd = uLogNetEstablishClient("127.0.0.77", 5000, "BLK", 3);
    ASSERT_GT(fd, 0);
    close(fd);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &m_serverUdpAddr.sin_addr, buf, sizeof buf);
    EXPECT_STREQ(buf, "127.0.0.77");
    EXPECT_THAT(readFile(g_destFile), HasSubstr("INF uLogNetEstablishClient(fd="));
}

TEST_F(ULogNet, UnknownHostFails) {
    g_logLev = LOG_FILE;
    // The top-level name "invalid" is reserved and does not resolve. The failure leaves two lines,
    // one from the look-up with the host and one from the function that wanted the socket.
    EXPECT_EQ(uLogNetEstablishClient("no-such-host.invalid", 5000, "BLK", 3), -1);
    std::string log = readFile(g_destFile);
    EXPECT_THAT(log, HasSubstr("CRI ERROR [no-such-host.invalid] gethostbyname : ["));
    EXPECT_THAT(log, HasSubstr("CRI ERROR uLogNetEstablishUdpClient\n"));
}

TEST_F(ULogNet, DirectLineAndRawText) {
    connectCollector();
    std::string longHead(100, 'H');
    EXPECT_EQ(uLogNet(longHead.c_str(), "direct %d", 5), 1);
    Datagram d = receive();
    // The 100 characters are cut to 79, which leaves one byte of the 80-byte head for its NUL.
    EXPECT_EQ(d.head, std::string(79, 'H'));
    // The line is a running number in brackets, date, time with four decimals, block name,
    // instance, then the text and a newline. The next call must carry [2].
    std::regex re(R"(^\[1\] \d{4} \d\d:\d\d:\d\d\.\d{4} BLK 3 direct 5\n$)");
    EXPECT_TRUE(std::regex_match(d.line, re)) << d.line;
    uLogNet("h", "x");
    EXPECT_THAT(receive().line, ::testing::StartsWith("[2] "));
    EXPECT_FALSE(exists(g_destFile));

    g_logLev = LOG_FILE;
    // Raw text goes both to the socket and to the file although LOG_NET is not set, and in both it
    // has no stamp and no added newline.
    EXPECT_EQ(uLogRaw("rawhead", "raw %s", "text"), 1);
    Datagram r = receive();
    EXPECT_EQ(r.head, "rawhead");
    EXPECT_EQ(r.line, "raw text");
    EXPECT_EQ(readFile(g_destFile), "raw text");
}

TEST_F(ULogNet, DirectLineOpensTheSocketOnDemand) {
    snprintf(g_destAddr, sizeof g_destAddr, "127.0.0.1");
    m_portNum = mPort;
    // A descriptor of 0 stands for no socket yet; address and port alone are enough for uLogNet()
    // to open one.
    ASSERT_EQ(m_netFd, 0);
    uLogNet("h", "on demand");
    EXPECT_GT(m_netFd, 0);
    EXPECT_THAT(receive().line, HasSubstr("on demand\n"));
}

TEST_F(ULogNet, ServerReceivesAndRemembersTheSender) {
    // The host argument has no effect, since the server listens on all addresses. Port 0 lets the
    // system choose, so the client has to take the port from getsockname().
    int srv = uLogNetEstablishServer("ignored", 0);
    ASSERT_GT(srv, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(srv, (struct sockaddr*)&a, &len), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));

    int cli = uLogNetEstablishUdpClient("127.0.0.1", ntohs(a.sin_port));
    ASSERT_GT(cli, 0);
    EXPECT_EQ(uLogNetWriteMsg(cli, "ping", 4), 4);
    struct pollfd p = {srv, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char buf[16];
    EXPECT_EQ(uLogNetReadMsg(srv, buf, sizeof buf), 4);
    struct sockaddr_in me;
    // getsockname() overwrites the length it is given, so it is set again before reuse.
    len = sizeof me;
    getsockname(cli, (struct sockaddr*)&me, &len);
    // Reading replaces the shared m_serverUdpAddr with the sender's address. Code that still needs
    // the earlier destination after a read must set it again.
    EXPECT_EQ(m_serverUdpAddr.sin_port, me.sin_port);
    // Nothing waiting: non-blocking, negative result.
    EXPECT_LT(uLogNetReadMsg(srv, buf, sizeof buf), 0);
    close(srv);
    close(cli);
}

TEST_F(ULogNet, UnixDomainSocketsBindTheirPaths) {
    int srv = uLogNetEstablishUdnServer();
    ASSERT_GT(srv, 0);
    EXPECT_TRUE(exists(ULOG_NET_SERVER_PATH));
    // A socket left by an earlier run is replaced.
    int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // The path the client will build from block name "B" and instance 2.
    strcpy(sa.sun_path, "/tmp/netl_B_2.udm");
    ASSERT_EQ(bind(stale, (struct sockaddr*)&sa, sizeof sa), 0);
    // Closing a Unix socket leaves its file behind, and a later bind() to that path would fail
    // unless the client removed it first.
    close(stale);
    int cli = uLogNetEstablishUdnClient("x", 0, "B", 2);
    ASSERT_GT(cli, 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/netl_B_2.udm", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_STREQ(m_serverUdnAddr.sun_path, ULOG_NET_SERVER_PATH);
    // A block name that makes the path too long binds nothing.
    EXPECT_EQ(uLogNetEstablishUdnClient("x", 0, std::string(200, 'B').c_str(), 2), -1);
    close(srv);
    close(cli);
}

// The client's path is made from the block name: it never leaves /tmp, and
// only a socket there is ever removed.
TEST_F(ULogNet, UnixDomainClientRemovesOnlyItsOwnKindOfFile) {
    g_logLev = LOG_CRIT | LOG_FILE;
    // A regular file lies where block "C", instance 1 would bind. The call must fail and leave the
    // content alone.
    writeFile("/tmp/netl_C_1.udm", "a file of someone else");
    EXPECT_EQ(uLogNetEstablishUdnClient("x", 0, "C", 1), -1);
    EXPECT_EQ(readFile("/tmp/netl_C_1.udm"), "a file of someone else");

    // The directory makes "d/x" lead to a file that exists, so the refusal is due to the slash and
    // not to a missing path.
    ASSERT_EQ(mkdir("/tmp/netl_d", 0700), 0);
    writeFile("/tmp/netl_d/x_1.udm", "keep");
    EXPECT_EQ(uLogNetEstablishUdnClient("x", 0, "d/x", 1), -1);
    EXPECT_EQ(readFile("/tmp/netl_d/x_1.udm"), "keep");
    EXPECT_EQ(uLogNetEstablishUdnClient("x", 0, "../etc", 1), -1);
    EXPECT_THAT(readFile(g_destFile), HasSubstr("ERROR block name(d/x) with '/' refused"));
}

TEST_F(ULogNet, LongBlockNameKeepsTheKindLetter) {
    // Fills g_blkName to the size of its array.
    snprintf(g_blkName, sizeof g_blkName, "%s", std::string(200, 'K').c_str());
    connectCollector();
    g_logLev = LOG_NET;
    uLogGen(LOG_INFO, "n.cpp", 1, "x");
    Datagram d = receive();
    // The head is at its limit of 79 characters, yet it ends in instance and kind letter: the
    // block name is what gets shortened, because a collector could not follow the stream without
    // the letter.
    EXPECT_EQ(d.head.size(), 79u);
    EXPECT_THAT(d.head, ::testing::EndsWith("_3 O"));
}

} // namespace
