// The spoke simulator against the hub: it links up and is announced, logs
// what the hub sends as JSON lines, serves a handed-over connection as a SIP
// endpoint, and links up again after the hub restarts.
#include "../../platform/peers/spoke/SpokeSip.h"
#include "../peers/BkTestLoop.h"
#include "BkCTCPFixture.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldTrsp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the vorm-spoke program as a child process against a hub that lives in the test process,
// then feeds the simulator's SIP parser directly, without process or socket. The fixture starts
// the hub before the child, and the child's standard output comes back through a pipe into mLog.
// The hub is served inside bktest::runUntil, so waits for either side go through it or through
// printed(), which also collects the child's lines. startHub and stopHub are a pair that a test
// may repeat to play a hub restart while the child runs on.
const xui16 kPort = 30119;
const xui16 kExtPort = 30121;

class SpokeSim : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the signal ignored, a write to a pipe or socket whose other end has gone fails with
        // EPIPE instead of ending the whole test process.
        signal(SIGPIPE, SIG_IGN);
        mWorld = bktest::newWorld();
        startHub();
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        mPid = fork();
        if (mPid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            std::string bin =
                std::string(VORM_TEST_BINARY_DIR) + "/platform/peers/spoke/vorm-spoke";
            // The child's arguments have to agree with startHub: PSLD is its mAppName, 3 its mVcId
            // and kPort its mLdPort. The 2 is the number the test looks up with mGetSpoke(2).
            execl(bin.c_str(), "vorm-spoke", "-b", "PSLD", "-c", "3", "-s", "2", "-p",
                  std::to_string(kPort).c_str(), (char*)nullptr);
            // Reached only when execl fails; _exit keeps the forked copy from running the parent's
            // exit handlers and flushing its buffered output twice.
            _exit(127);
        }
        close(p[1]);
        mOut = p[0];
        // printed() reads inside the loop that serves the hub; a blocking read would stop the hub
        // while the child waits for it.
        fcntl(mOut, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            close(mOut);
        if (mCli >= 0)
            close(mCli);
        // The hub's connections were made in mWorld, so they go before the world is cleaned up.
        stopHub();
        if (mExt != nullptr)
            bkCTCPDestroy(mExt);
        bkWorldCleanUp(mWorld);
    }
    // Called again for the restart with the same port and ids, because the running child still
    // holds the arguments it was started with.
    void startHub() {
        SldAppInfo i;
        memset(&i, 0, sizeof(i));
        i.mWorld = mWorld;
        i.mVcId = 3;
        i.mHostId = 7;
        i.mIPver = bkIPvModeV4;
        strcpy(i.mHostIp, "127.0.0.1");
        strcpy(i.mVcIp, "127.0.0.1");
        i.mLdPort = kPort;
        i.mAppType = sldIMSEntityPCSCF;
        strcpy(i.mAppName, "PSLD");
        i.mMaxUidNum = 100;
        i.mMaxUidWcNum = 10;
        mApp = new SldApp(&i, 0x5D36, uFalse);
        mHub = mApp->mCommMgr;
    }
    void stopHub() {
        // Lets TearDown call this after a test has already stopped the hub.
        if (mApp == nullptr)
            return;
        // The connection entities are reached through mHub and mApp, so they are destroyed first
        // and mApp is deleted last.
        bkCTCPDestroy(mHub->mGetSpokeComm());
        bkCTCPDestroy(mHub->mGetUserComm());
        bkDPassDestroy(mHub->mGetSpokeDpComm());
        if (mApp->mTrspMgr != nullptr)
            bkCTCPDestroy(mApp->mTrspMgr->mTcpTrsp);
        unlink("/tmp/PSLD_3");
        delete mApp;
        mApp = nullptr;
        mHub = nullptr;
    }
    // Runs the hub until the simulator has printed a line holding what.
    bool printed(const std::string& what, long ms = 4000) {
        // The search covers everything printed since the start, so a text split over two reads is
        // still found, but one that was already seen matches at once. It cannot wait for a second
        // occurrence.
        return bktest::runUntil(
            mWorld,
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = read(mOut, buf, sizeof(buf))) > 0)
                    mLog.append(buf, (size_t)n);
                return mLog.find(what) != std::string::npos;
            },
            ms);
    }

    BkWorld* mWorld = nullptr;
    SldApp* mApp = nullptr;
    SldComm* mHub = nullptr;
    BkCTCPEntity* mExt = nullptr;
    pid_t mPid = -1;
    int mOut = -1;
    int mCli = -1;
    std::string mLog;
};

TEST_F(SpokeSim, LinksServesSipAndComesBackAfterHubRestart) {
    ASSERT_TRUE(bktest::runUntil(
        mWorld, [&] { return mHub->mGetSpoke(2)->mIsValid == uTrue; }, 5000));

    // Reg goes to the spoke, which logs it.
    ZurOra* m = new ZurOra;
    memset(&m->mHeader, 0, sizeof(m->mHeader));
    SldComm::sMkZurOraVersion(&m->mHeader.mMsgVer);
    m->mHeader.mMsgType = zurOraTypeReg;
    m->mHeader.mLen = sizeof(SldReg);
    snprintf(m->mBody.mReg.mSubs, sizeof(m->mBody.mReg.mSubs), "sip:bob@example.org");
    // The message stays the test's own: it is deleted right after the call.
    mHub->hRegDereg(m);
    delete m;
    EXPECT_TRUE(printed("\"name\":\"zurOraTypeReg\",\"len\":128")) << mLog;
    EXPECT_TRUE(printed("\"subs\":\"sip:bob@example.org\"")) << mLog;

    // An external connection handed over is served as a SIP endpoint.
    ASSERT_TRUE(ctcptest::loopbackClient(mWorld, kExtPort, &mExt, &mCli));
    // Held by reference, so the wait below sees the pointer change when the connection is
    // accepted.
    BkCTCPConn*& accepted = ctcptest::loopbackAccepted();
    ASSERT_TRUE(bktest::runUntil(mWorld, [&] { return accepted != nullptr; }));
    ASSERT_EQ(mHub->mBypassTcpFd(accepted), uTrue);
    // A TCP connection lives as long as some process holds a descriptor for it, so the client
    // stays connected to the simulator, which answers the request below.
    bkCTCPRequestDisConn(mExt, accepted); // the hub's copy goes
    EXPECT_TRUE(printed("\"event\":\"handoff\"")) << mLog;
    std::string req = "OPTIONS sip:spoke@example.org SIP/2.0\r\n"
                      "Via: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:a@example.org>;tag=1\r\n"
                      "To: <sip:spoke@example.org>\r\n"
                      "Call-ID: call-1@example.org\r\n"
                      "CSeq: 7 OPTIONS\r\n"
                      "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(send(mCli, req.data(), req.size(), 0), (ssize_t)req.size());
    std::string ans;
    ASSERT_TRUE(bktest::runUntil(mWorld, [&] {
        char buf[2048];
        ssize_t n = recv(mCli, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            ans.append(buf, (size_t)n);
        // The blank line ends the whole answer, since its Content-Length is 0.
        return ans.find("\r\n\r\n") != std::string::npos;
    }));
    // Max-Forwards is the one request header that is not echoed.
    EXPECT_EQ(ans, "SIP/2.0 200 OK\r\n"
                   "Via: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\n"
                   "From: <sip:a@example.org>;tag=1\r\n"
                   "To: <sip:spoke@example.org>\r\n"
                   "Call-ID: call-1@example.org\r\n"
                   "CSeq: 7 OPTIONS\r\n"
                   "Content-Length: 0\r\n\r\n");

    // The hub goes and comes back: the spoke links up again by itself.
    stopHub();
    // Waiting here makes sure the child has noticed the loss before a new hub listens on the same
    // port.
    EXPECT_TRUE(printed("\"event\":\"lost\",\"link\":\"zurora\"")) << mLog;
    startHub();
    // mHub is read afresh on each pass and now points to the new hub, so a valid spoke here means
    // a new link.
    EXPECT_TRUE(bktest::runUntil(
        mWorld, [&] { return mHub->mGetSpoke(2)->mIsValid == uTrue; }, 6000))
        << mLog;
}

// The simulator's SIP side on a stream: requests cut at their length, compact
// header forms echoed, responses and keep-alives taken without an answer.
TEST(SpokeSip, StreamOfRequestsAndResponses) {
    std::string in = "\r\n\r\n"
                     "MESSAGE sip:b@x SIP/2.0\r\n"
                     "v: SIP/2.0/TCP h1;branch=z9hG4bKa\r\n"
                     "Via: SIP/2.0/TCP h0;branch=z9hG4bKb\r\n"
                     "f: <sip:a@x>;tag=9\r\n"
                     "t: <sip:b@x>\r\n"
                     "i: c2@x\r\n"
                     "CSeq: 2 MESSAGE\r\n"
                     "l: 5\r\n\r\n"
                     "hello"
                     "SIP/2.0 200 OK\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"
                     "BYE sip:b@x SIP/2.0\r\nCall-ID: c3";
    std::string answer, method;
    ASSERT_TRUE(spokesip::nextAnswer(in, &answer, &method));
    // The leading blank lines are skipped, and "l: 5" must count as a length, or "hello" would
    // stay in front of the next message.
    EXPECT_EQ(method, "MESSAGE");
    EXPECT_EQ(answer, "SIP/2.0 200 OK\r\n"
                      "v: SIP/2.0/TCP h1;branch=z9hG4bKa\r\n"
                      "Via: SIP/2.0/TCP h0;branch=z9hG4bKb\r\n"
                      "f: <sip:a@x>;tag=9\r\n"
                      "t: <sip:b@x>\r\n"
                      "i: c2@x\r\n"
                      "CSeq: 2 MESSAGE\r\n"
                      "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(spokesip::nextAnswer(in, &answer, &method));
    // True with an empty answer means a message was taken and nothing is to be sent; false means
    // more bytes are needed.
    EXPECT_TRUE(answer.empty());                              // a response
    EXPECT_FALSE(spokesip::nextAnswer(in, &answer, &method)); // not whole yet
    // An unfinished message stays in the buffer untouched, so that later bytes can be appended to
    // it.
    EXPECT_EQ(in, "BYE sip:b@x SIP/2.0\r\nCall-ID: c3");

    // A Content-Length near the top of the range waits for its body; it
    // does not wrap round into a short message.
    std::string huge = "INFO sip:b@x SIP/2.0\r\nContent-Length: 18446744073709551615\r\n\r\nab";
    // The length is 2^64 - 1 and the header takes 62 bytes. A 64-bit sum would wrap to 61, less
    // than the 64 bytes present, and pass for a whole message.
    EXPECT_FALSE(spokesip::nextAnswer(huge, &answer, &method));
    EXPECT_EQ(huge.size(), 64u);
}

} // namespace
