// The hub-to-spoke hand-off end to end: an external TCP client's connection
// is accepted here (the hub), passed with its connection record to a spoke
// peer in another process, and the client then talks to the spoke although
// the hub closed its own copy right after handing it over.
#include "BkCTCP.h"
#include "BkDPass.h"
#include "BkWorld.h"
#include "ULog.h"

#include "../peers/BkDPassTestKit.h"
#include "../peers/BkSpokePeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bktest;

namespace {

const std::string kHubPath = "/tmp/VORM_7"; // "/tmp/<block>_<vc>"
const std::string kSpokePath = "/tmp/spoke_03";

// The record the hub hands over with an accepted external connection.
BkCTCPConn recordOf(int fd) {
    // mInitConn has to come first, because the assignments below replace the values it sets.
    BkCTCPConn rec;
    rec.mInitConn(nullptr);
    rec.mFd = fd;
    rec.mConnType = bkCTCPConnTypeTCP;
    rec.mChoice = bkCTCPChoiceGClient;
    rec.mState = bkCTCPStateCONNECTED;
    rec.mIPvMode = bkIPvModeV4;
    socklen_t len = sizeof(BkAddr);
    getsockname(fd, (sockaddr*)&rec.mLocAddr.mBkAddr, &len);
    // getsockname wrote the real address length into len, so the full buffer size is set again
    // before the next call.
    len = sizeof(BkAddr);
    getpeername(fd, (sockaddr*)&rec.mPeerAddr.mBkAddr, &len);
    rec.mPortNum = rec.mLocAddr.mBkAddr.mGetPort();
    rec.mLocAddr.mBkAddr.mGetAddrStr(rec.mHostName, sizeof(rec.mHostName));
    return rec;
}

// Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back for
// the caller. On -1 the port is left unwritten.
int tcpListen(xui16* port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof(a)) != 0 || listen(s, 8) != 0)
        return -1;
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

// The kernel completes a loopback connect from the listen backlog, so this returns before anyone
// calls accept. That lets one thread play both the client and the hub.
int tcpConnect(xui16 port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, (sockaddr*)&a, sizeof(a)) != 0)
        return -1;
    return s;
}

// Failures come back as plain text, so the caller's comparison shows what went wrong. The 3000 ms
// poll keeps a silent spoke from hanging the test.
std::string ask(int s, const std::string& what) {
    if (write(s, what.data(), what.size()) != (ssize_t)what.size())
        return "write failed";
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1)
        return "no answer";
    char buf[512];
    ssize_t n = read(s, buf, sizeof(buf));
    return n > 0 ? std::string(buf, (size_t)n) : "closed";
}

enum class Spoke { ForkAdopt, ForkBare, Program };

// The parent gets fork's result, -1 included. The child never returns into the test: it ends with
// 127 when the program can't be run, 3 when set-up fails and 4 when the world's loop returns.
pid_t startSpoke(Spoke how) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (how == Spoke::Program) {
        std::string prog = std::string(VORM_TEST_BINARY_DIR) + "/tests/peers/bk_spoke_peer";
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl(prog.c_str(), prog.c_str(), kHubPath.c_str(), "3", (char*)nullptr);
        _exit(127);
    }
    g_World = nullptr; // the child's first world takes the signals
    BkWorld* w = newWorld(uTrue);
    static bkpeer::SpokePeer peer;
    bkpeer::SpokePeerOpt opt;
    opt.hubPath = kHubPath;
    opt.slot = 3;
    opt.adopt = how == Spoke::ForkAdopt;
    opt.retryTout = 10;
    if (w == nullptr || !peer.start(w, opt))
        _exit(3);
    bkWorldRun(w);
    _exit(4);
}

class HandOffTest : public DPassFixture, public ::testing::WithParamInterface<Spoke> {
  protected:
    void SetUp() override {
        // Either path may be left over from an earlier run. A stale spoke path would also spoil
        // the check at the end that the path has gone.
        DPassFixture::SetUp();
        unlink(kHubPath.c_str());
        unlink(kSpokePath.c_str());
    }
};

} // namespace

TEST_P(HandOffTest, ExternalClientTalksToTheSpokeAfterTheHubClosedItsCopy) {
    Spoke how = GetParam();
    // The two fork cases run the peer inside the test binary, so the separate program is needed
    // for this case alone.
    if (how == Spoke::Program &&
        access((std::string(VORM_TEST_BINARY_DIR) + "/tests/peers/bk_spoke_peer").c_str(), X_OK) !=
            0)
        GTEST_SKIP() << "bk_spoke_peer not built";

    // The hub's side as the application sets it up: default options, no
    // send-complete callback, forced listener at priority 0.
    DPassRec rec;
    BkDPassEntity* hub = service(&rec, nullptr, uFalse);
    BkDPassInitServerOpt so;
    bkDPassInitServerOptSetDefault(&so);
    so.mForced = uTrue;
    listener(hub, kHubPath, &so);

    // The hub already listens here, so a forked child starts with copies of the hub's descriptors.
    // The executed program keeps just those not marked close-on-exec.
    pid_t child = startSpoke(how);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(runUntil(
        mWorld, [&] { return rec.count(bkDPassStateCONNECTED) == 1; }, 5000));
    BkDPassConn* spoke = rec.events.back().conn;
    EXPECT_STREQ(spoke->mPeerName, kSpokePath.c_str());

    xui16 port = 0;
    int lsn = keep(tcpListen(&port));
    ASSERT_GE(lsn, 0);
    int client = keep(tcpConnect(port));
    ASSERT_GE(client, 0);
    // The client is already connected and waits in the backlog, so this blocking accept returns at
    // once.
    int accepted = accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    BkCTCPConn image = recordOf(accepted);
    // The options point at image and do not copy it here. Filling image again is therefore enough
    // to reuse them for the second connection.
    BkDPassSendFdOpt o{(void*)&image, (xi32)sizeof(image)};
    ASSERT_EQ(bkDPassConnSendFd(hub, spoke, accepted, &o), bkRtn_SUCCESS);
    close(accepted); // the hub's copy goes at once

    std::string tag = "spoke03[" + std::to_string(child) + "]:";
    // The tag holds the child's pid, so for pid 4321 the answer must be "spoke03[4321]:hello".
    // That proves the other process answered on a connection whose hub copy is already closed.
    EXPECT_EQ(ask(client, "hello"), tag + "hello");
    EXPECT_EQ(ask(client, "again"), tag + "again");

    // A second connection goes the same way.
    int client2 = keep(tcpConnect(port));
    int accepted2 = accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted2, 0);
    image = recordOf(accepted2);
    ASSERT_EQ(bkDPassConnSendFd(hub, spoke, accepted2, &o), bkRtn_SUCCESS);
    close(accepted2);
    EXPECT_EQ(ask(client2, "second"), tag + "second");

    // The spoke must turn SIGINT into an orderly exit with status 0. A death by the signal itself
    // fails WIFEXITED, and the codes from startSpoke fail the check after it.
    kill(child, SIGINT);
    int status = -1;
    // The hub's world does not run during this blocking wait, so the hub can notice the closed
    // connection no earlier than the runUntil below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_NE(lstat(kSpokePath.c_str(), &st), 0) << "the spoke's path outlived it";
    // The spoke is gone: the hub learns it from its read side.
    ASSERT_TRUE(runUntil(mWorld, [&] { return rec.count(bkDPassStateABORT) == 1; }));
    EXPECT_EQ(rec.events.back().conn, spoke);
}

INSTANTIATE_TEST_SUITE_P(Spokes, HandOffTest,
                         ::testing::Values(Spoke::ForkAdopt, Spoke::ForkBare, Spoke::Program),
                         [](const ::testing::TestParamInfo<Spoke>& i) {
                             // The returned text becomes the end of the test's name, so it must be
                             // unique and free of spaces and punctuation.
                             return i.param == Spoke::ForkAdopt  ? std::string("ForkAdopt")
                                    : i.param == Spoke::ForkBare ? std::string("ForkBare")
                                                                 : std::string("Program");
                         });
