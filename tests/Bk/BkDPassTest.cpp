// Descriptor-passing service: listeners (path checks, modes, LISTEN before
// the call returns), accepting with the peer-credential check, clients with
// their retries, removal, destruction and the small accessors.
#include "BkDPass.h"
#include "BkWorld.h"
#include "ULog.h"
#include "ULogCapture.h"

#include "../peers/BkDPassTestKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bktest;

namespace {

const std::string kPath = "/tmp/DPTEST_3";

// Closing a bound Unix socket does not remove its file, so this leaves a socket path on which
// nobody listens. A failed assertion here leaves just this helper, not the calling test.
void makeSocketFile(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
    close(s);
}

// What alreadyBind answers; the test sets it for each case and then reads g_bindAsked to see how
// often the service asked.
Boolean g_bindAnswer = uFalse;
int g_bindAsked = 0;
Boolean alreadyBind(BkDPassEntity*, BkDPassConn*) {
    g_bindAsked++;
    return g_bindAnswer;
}

class DPassTest : public DPassFixture {
  protected:
    void SetUp() override {
        DPassFixture::SetUp();
        unlink(kPath.c_str()); // listener paths outlive their listeners
    }
};

} // namespace

TEST_F(DPassTest, ListenerReportsListenBeforeReturningAndIsOwnerOnly) {
    DPassRec rec;
    BkDPassEntity* e = service(&rec);
    BkDPassConn* srv = nullptr;
    rec.pendingOut = &srv;
    // With an empty umask nothing in the process trims the mode, so the 0600 checked below must
    // come from the service itself. The old mask returns right after the call.
    mode_t old = umask(0);
    ASSERT_EQ(bkDPassInitializeServer(e, (xc8*)kPath.c_str(), nullptr, nullptr, &srv),
              bkRtn_SUCCESS);
    umask(old);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].state, bkDPassStateLISTEN);
    EXPECT_EQ(rec.events[0].conn, srv);
    EXPECT_TRUE(rec.listenBeforeReturn);
    EXPECT_EQ(srv->mState, bkDPassStateLISTEN);
    EXPECT_EQ(srv->mChoice, bkDPassChoiceServer);
    EXPECT_EQ(srv->mPri, 0);
    struct stat st;
    ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    xi32 n = 0;
    bkDPassGetConnHoldNum(e, &n);
    EXPECT_EQ(n, 1);
    // A disconnected listener leaves its path for the next set-up.
    EXPECT_EQ(bkDPassRequestDisConn(e, srv), bkRtn_SUCCESS);
    EXPECT_EQ(lstat(kPath.c_str(), &st), 0);
    bkDPassGetConnHoldNum(e, &n);
    EXPECT_EQ(n, 0);
}

// An existing path may be replaced if mForced is set or the callback agrees, and even then just
// when it is a socket. Refused calls must return bkRtn_BADVAL, hold no connection and report no
// LISTEN.
TEST_F(DPassTest, ExistingPathIsReplacedOnlyWhenAllowedAndOnlyWhenASocket) {
    struct Case {
        const char* name;
        bool regularFile;
        Boolean forced;
        BkDPassAlreadyBind cb;
        Boolean answer;
        BkRtn rtn;
        const char* line; // expected in the log, or null
        bool refusedLine; // the already-exist line must not appear
    } cases[] = {
        {"forced socket", false, uTrue, nullptr, uFalse, bkRtn_SUCCESS, nullptr, false},
        {"no permission", false, uFalse, nullptr, uFalse, bkRtn_BADVAL,
         "already exist but conn->mForced is uFalse", false},
        {"callback no", false, uFalse, alreadyBind, uFalse, bkRtn_BADVAL,
         "bkDPassInitializeServerFn() Fail", true},
        {"callback yes", false, uFalse, alreadyBind, uTrue, bkRtn_SUCCESS, nullptr, false},
        {"forced regular file", true, uTrue, nullptr, uFalse, bkRtn_BADVAL,
         "exists and is not a socket", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DPassRec rec;
        BkDPassEntity* e = service(&rec);
        // The round before leaves its file behind, and makeSocketFile could not bind to a path
        // that exists.
        unlink(kPath.c_str());
        if (c.regularFile) {
            int f = open(kPath.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(f, 0);
            close(f);
        } else {
            makeSocketFile(kPath);
        }
        BkDPassInitServerOpt opt;
        bkDPassInitServerOptSetDefault(&opt);
        opt.mForced = c.forced;
        opt.mAlreadyBind = c.cb;
        g_bindAnswer = c.answer;
        g_bindAsked = 0;
        BkDPassConn* srv = nullptr;
        BkRtn rtn = bkRtn_SUCCESS;
        std::string out = uLogCaptured(LOG_MIN | LOG_CRIT, [&] {
            rtn = bkDPassInitializeServer(e, (xc8*)kPath.c_str(), nullptr, &opt, &srv);
        });
        EXPECT_EQ(rtn, c.rtn) << out;
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        if (c.refusedLine) {
            // When a callback refuses, the message about mForced must stay out of the log, because
            // that flag did not decide the matter.
            EXPECT_EQ(out.find("already exist"), std::string::npos) << out;
        }
        // The callback is asked exactly once where one is set, and its count stays 0 in the other
        // cases.
        EXPECT_EQ(g_bindAsked, c.cb != nullptr ? 1 : 0);
        struct stat st;
        // The path exists after each case, refused or not, and a regular file is still a regular
        // file: a refusal must not delete what it found.
        ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), c.regularFile);
        xi32 n = -1;
        bkDPassGetConnHoldNum(e, &n);
        EXPECT_EQ(n, rtn == bkRtn_SUCCESS ? 1 : 0);
        EXPECT_EQ(rec.count(bkDPassStateLISTEN), rtn == bkRtn_SUCCESS ? 1 : 0);
        if (srv != nullptr)
            bkDPassRequestDisConn(e, srv);
    }
    unlink(kPath.c_str());
}

// On Linux sun_path has 108 bytes including the closing zero. "/tmp/" and 103 letters make 108
// characters and leave no room for it, while 102 letters make 107 and just fit. The client's
// target and its own local path are checked alike.
TEST_F(DPassTest, PathsThatDoNotFitAreRefused) {
    DPassRec rec;
    BkDPassEntity* e = service(&rec);
    std::string longPath = "/tmp/" + std::string(103, 'p'); // 108 characters
    std::string fits = "/tmp/" + std::string(102, 'p');     // 107 characters
    BkDPassConn* c = nullptr;
    EXPECT_EQ(bkDPassInitializeServer(e, (xc8*)longPath.c_str(), nullptr, nullptr, &c),
              bkRtn_BADVAL);
    EXPECT_EQ(bkDPassRequestConnect(e, (xc8*)longPath.c_str(), nullptr, nullptr, nullptr, &c),
              bkRtn_BADVAL);
    EXPECT_EQ(
        bkDPassRequestConnect(e, (xc8*)kPath.c_str(), (xc8*)longPath.c_str(), nullptr, nullptr, &c),
        bkRtn_BADVAL);
    // None of the three refused calls may write to the output pointer.
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(bkDPassInitializeServer(e, (xc8*)fits.c_str(), nullptr, nullptr, &c), bkRtn_SUCCESS);
    EXPECT_STREQ(c->mLocAddr.sun_path, fits.c_str());
    bkDPassRequestDisConn(e, c);
    unlink(fits.c_str());
}

TEST_F(DPassTest, AcceptedConnectionInheritsFromItsListener) {
    DPassRec srvRec, cliRec;
    BkDPassEntity* srvE = service(&srvRec);
    BkDPassEntity* cliE = service(&cliRec);
    // The service gets just the address as user pointer; the number 7 is never read.
    int owner = 7;
    BkDPassInitServerOpt opt;
    bkDPassInitServerOptSetDefault(&opt);
    // A listener set up without options has priority 0, so a 1 on the accepted connection must
    // have come from this listener.
    opt.mPri = 1;
    BkDPassConn* srv = nullptr;
    ASSERT_EQ(bkDPassInitializeServer(srvE, (xc8*)kPath.c_str(), &owner, &opt, &srv),
              bkRtn_SUCCESS);
    BkDPassConn* acc = nullptr;
    BkDPassConn* cli = client(cliE, kPath, &cliRec, &srvRec, &acc);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(cliRec.events.back().state, bkDPassStateCONNECTED);
    EXPECT_EQ(cli->mState, bkDPassStateCONNECTED);
    EXPECT_EQ(cli->mChoice, bkDPassChoiceClient);
    // The client's 1 is not inherited: the default connect options also give priority 1.
    EXPECT_EQ(cli->mPri, 1);
    EXPECT_EQ(srvRec.events.back().state, bkDPassStateCONNECTED);
    EXPECT_EQ(acc->mChoice, bkDPassChoiceGClient);
    EXPECT_EQ(acc->mPri, 1);
    EXPECT_EQ(acc->mUserPtr, &owner);
    EXPECT_STREQ(acc->mLocalName, kPath.c_str());
    EXPECT_STREQ(acc->mLocAddr.sun_path, kPath.c_str());
    EXPECT_STREQ(acc->mPeerName, ""); // the client is bound to no path
    EXPECT_STREQ(bkDPassConnPrintInfo(acc),
                 ("choice(bkDPassChoiceGClient), fd(" + std::to_string(acc->mFd) +
                  "), state(bkDPassStateCONNECTED), local(" + kPath + ") peer()")
                     .c_str());

    // Then a peer bound to a path: its own full address.
    int s = keep(plainConnect(kPath, "/tmp/spoke_07"));
    ASSERT_GE(s, 0);
    // The first client already counted once, so this waits for the second CONNECTED.
    ASSERT_TRUE(runUntil(mWorld, [&] { return srvRec.count(bkDPassStateCONNECTED) == 2; }));
    BkDPassConn* acc2 = srvRec.events.back().conn;
    EXPECT_STREQ(acc2->mPeerName, "/tmp/spoke_07");
    EXPECT_STREQ(acc2->mPeerAddr.sun_path, "/tmp/spoke_07");
    BkDPassConnInfo info;
    ASSERT_EQ(bkDPassConnGetInfo(acc2, &info), bkRtn_SUCCESS);
    EXPECT_STREQ(info.mRemoteName, "/tmp/spoke_07");
    EXPECT_EQ(info.mChoice, bkDPassChoiceGClient);
    unlink("/tmp/spoke_07");
}

TEST_F(DPassTest, PeerClosingAbortsAndRemovesTheConnection) {
    DPassRec rec;
    BkDPassEntity* e = service(&rec);
    listener(e, kPath);
    int s = plainConnect(kPath);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(runUntil(mWorld, [&] { return rec.count(bkDPassStateCONNECTED) == 1; }));
    BkDPassConn* acc = rec.events.back().conn;
    // The descriptor number is saved now because the connection is removed with the abort, and acc
    // must not be read after that. The later comparison uses just the pointer's value.
    int accFd = acc->mFd;
    close(s);
    ASSERT_TRUE(runUntil(mWorld, [&] { return rec.count(bkDPassStateABORT) == 1; }));
    EXPECT_EQ(rec.events.back().conn, acc);
    xi32 n = 0;
    bkDPassGetConnHoldNum(e, &n);
    EXPECT_EQ(n, 1); // the listener
    // F_GETFD fails on a closed descriptor, which shows that the removal also closed the socket.
    EXPECT_EQ(fcntl(accFd, F_GETFD), -1);
}

TEST_F(DPassTest, FullTableClosesTheAcceptedSocketAndKeepsListening) {
    DPassRec rec;
    BkDPassInitOpt opt;
    bkDPassInitOptSetDefault(&opt);
    // The listener takes the single place and the table may not grow, so the accepted socket finds
    // no room. The client's connect still succeeds, since the kernel completes it from the
    // backlog.
    opt.mMaxEleNum = 1;
    opt.mGrowNum = 0;
    BkDPassEntity* e = service(&rec, &opt);
    BkDPassConn* srv = listener(e, kPath);
    int s = keep(plainConnect(kPath));
    std::string out = uLogCaptured(LOG_CRIT, [&] { runFor(mWorld, 30); });
    EXPECT_NE(out.find("ERROR : new BkDPassConn Set. err("), std::string::npos) << out;
    char b;
    // A result of 0 is the end of the stream. Were the socket left open without being served, this
    // blocking read would hang.
    EXPECT_EQ(recv(s, &b, 1, 0), 0); // closed by the service
    EXPECT_EQ(srv->mState, bkDPassStateLISTEN);
    EXPECT_EQ(rec.count(bkDPassStateCONNECTED), 0);
}

TEST_F(DPassTest, GrowingTableKeepsEarlierConnections) {
    DPassRec rec;
    BkDPassInitOpt opt;
    bkDPassInitOptSetDefault(&opt);
    // The table starts with one place and grows by one: the listener and three clients need four,
    // so it has to grow three times.
    opt.mMaxEleNum = 1;
    opt.mGrowNum = 1;
    BkDPassEntity* e = service(&rec, &opt);
    BkDPassConn* srv = listener(e, kPath);
    for (int i = 0; i < 3; i++)
        keep(plainConnect(kPath));
    ASSERT_TRUE(runUntil(mWorld, [&] { return rec.count(bkDPassStateCONNECTED) == 3; }));
    // srv was obtained before the table grew and is still used here. Growing must therefore leave
    // existing connection objects at their addresses.
    EXPECT_EQ(srv->mState, bkDPassStateLISTEN);
    EXPECT_STREQ(srv->mLocalName, kPath.c_str());
    xi32 maxId = 0;
    bkDPassGetMaxEleNUm(e, &maxId);
    EXPECT_EQ(maxId, 4);
    for (int i = 0; i < 4; i++) {
        BkDPassConn* c = nullptr;
        bkDPassGetBkDPassConn(e, i, &c);
        // Each connection must know its own place in the table, also after growth.
        EXPECT_EQ(c->mArrayIdx, (xui32)i);
    }
}

// mRetryNum counts all attempts, the first included: 1 means one connect and no retry, 3 means
// three connects. After the last failure the client gets a single CANCEL and is removed.
TEST_F(DPassTest, ClientRetriesAndCancels) {
    struct Case {
        xui32 retryNum;
        int failedAttempts;
    } cases[] = {{1, 1}, {3, 3}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.retryNum);
        DPassRec rec;
        BkDPassEntity* e = service(&rec);
        BkDPassReqConnOpt opt;
        bkDPassReqConnOptSetDefault(&opt);
        opt.mRetryNum = c.retryNum;
        // The log search below contains this value as "mRetryTout(10)", so the two must be changed
        // together.
        opt.mRetryTout = 10;
        BkDPassConn* cli = nullptr;
        std::string out;
        out = uLogCaptured(LOG_DEB3, [&] {
            ASSERT_EQ(
                bkDPassRequestConnect(e, (xc8*)"/tmp/nobody_listens", nullptr, nullptr, &opt, &cli),
                bkRtn_SUCCESS);
            // The request returns success before any outcome is known. The failure arrives later
            // as an event, once the world runs.
            EXPECT_TRUE(rec.events.empty());
            EXPECT_TRUE(runUntil(
                mWorld, [&] { return !rec.events.empty(); }, 2000));
        });
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].state, bkDPassStateCANCEL);
        EXPECT_EQ(rec.events[0].conn, cli);
        size_t attempts = 0;
        // Counts the connect lines in the log by searching on from one character past each hit.
        for (size_t p = out.find("mRetryTout(10) connect"); p != std::string::npos;
             p = out.find("mRetryTout(10) connect", p + 1))
            attempts++;
        EXPECT_EQ(attempts, (size_t)c.failedAttempts) << out;
        xi32 n = -1;
        bkDPassGetConnHoldNum(e, &n);
        EXPECT_EQ(n, 0);
    }
}

TEST_F(DPassTest, ClientKeepsRetryingUntilTheListenerComes) {
    DPassRec cliRec, srvRec;
    BkDPassEntity* cliE = service(&cliRec);
    BkDPassEntity* srvE = service(&srvRec);
    BkDPassReqConnOpt opt;
    bkDPassReqConnOptSetDefault(&opt);
    opt.mRetryTout = 10;
    unlink("/tmp/spoke_01");
    BkDPassConn* cli = nullptr;
    ASSERT_EQ(bkDPassRequestConnect(cliE, (xc8*)kPath.c_str(), (xc8*)"/tmp/spoke_01", nullptr, &opt,
                                    &cli),
              bkRtn_SUCCESS);
    // A run of 50 against a retry delay of 10 leaves room for several failed attempts, and none of
    // them may be reported as an event.
    runFor(mWorld, 50);
    EXPECT_TRUE(cliRec.events.empty());
    listener(srvE, kPath);
    ASSERT_TRUE(runUntil(mWorld, [&] { return !cliRec.events.empty(); }));
    EXPECT_EQ(cliRec.events[0].state, bkDPassStateCONNECTED);
    // The two ends learn of the connection separately, so the server's event is waited for on its
    // own.
    ASSERT_TRUE(runUntil(mWorld, [&] { return srvRec.count(bkDPassStateCONNECTED) == 1; }));
    EXPECT_STREQ(srvRec.events.back().conn->mPeerName, "/tmp/spoke_01");
    // Once connected, the client must have dropped its retry timer.
    EXPECT_EQ(cli->mSensorTimer, nullptr);
    struct stat st;
    ASSERT_EQ(lstat("/tmp/spoke_01", &st), 0);
    // The client's own bound path gets the same owner-only mode as a listener's.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DPassTest, PeerOfAnotherUserIsRefusedUnlessItsGroupIsAllowed) {
    // Only a privileged process can take on another user's id, which the forked peer has to do.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    // child: 0 connected and saw the socket closed, 1 connected and it
    // stayed open, 2 connect refused by the file mode, 3 set-up failed.
    auto peer = [&](gid_t gid) -> pid_t {
        pid_t pid = fork();
        if (pid == 0) {
            // The order matters: after setuid the process has lost the right to change its groups.
            // Clearing the extra groups keeps root's memberships from affecting the result.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(nobody) != 0)
                _exit(3);
            int s = plainConnect(kPath);
            if (s < 0)
                _exit(errno == EACCES ? 2 : 3);
            // If the service keeps the connection open, recv gives up after one second and the
            // child exits with 1 instead of hanging.
            timeval tv{1, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char b;
            ssize_t n = recv(s, &b, 1, 0);
            // A close by the other end can show as end of stream or as a reset, so both count as
            // closed.
            _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
        }
        return pid;
    };
    // The child is polled inside runUntil because the world must keep running to accept and judge
    // the peer; a blocking waitpid would stall both. If the time runs out, st is still -1, which
    // WIFEXITED rejects, and the result is -1.
    auto finish = [&](pid_t pid) -> int {
        int st = -1;
        runUntil(
            mWorld, [&] { return waitpid(pid, &st, WNOHANG) == pid; }, 3000);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };

    DPassRec rec;
    BkDPassEntity* e = service(&rec);
    BkDPassConn* srv = listener(e, kPath);
    // The owner-only file keeps the other user out before any check.
    EXPECT_EQ(finish(peer(nogroup)), 2);
    // With the file opened up, the credential check still refuses it.
    ASSERT_EQ(chmod(kPath.c_str(), 0777), 0);
    std::string out;
    // The child is forked before the capture begins, so it does not inherit the capture.
    pid_t p = peer(nogroup);
    out = uLogCaptured(LOG_CRIT, [&] { EXPECT_EQ(finish(p), 0); });
    EXPECT_NE(out.find("ERROR : peer refused"), std::string::npos) << out;
    EXPECT_NE(out.find("uid(65534)"), std::string::npos) << out;
    EXPECT_EQ(rec.count(bkDPassStateCONNECTED), 0);
    bkDPassRequestDisConn(e, srv);

    // A listener that allows the peer's group: group-owned 0660 file.
    BkDPassInitServerOpt opt;
    bkDPassInitServerOptSetDefault(&opt);
    // The disconnected listener left its socket file behind, so without mForced this set-up would
    // be refused.
    opt.mForced = uTrue;
    opt.mGroup = (xi32)nogroup;
    listener(e, kPath, &opt);
    struct stat st;
    ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
    // Naming a group widens the mode from 0600 to 0660 and gives the file to that group, so both
    // the file mode and the credential check let its members in.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, nogroup);
    p = peer(nogroup);
    ASSERT_TRUE(runUntil(
        mWorld, [&] { return rec.count(bkDPassStateCONNECTED) == 1; }, 3000));
    // Closing our side lets the child see the end.
    bkDPassRequestDisConn(e, rec.events.back().conn);
    EXPECT_EQ(finish(p), 0);
}

// A zero-filled option record asks for nothing: the listener is owner-only
// and group 0 is no group, so a peer of another user in the root group is
// refused like any other.
TEST_F(DPassTest, ZeroFilledServerOptionsMeanOwnerOnly) {
    DPassRec rec;
    BkDPassEntity* e = service(&rec);
    BkDPassInitServerOpt opt;
    memset(&opt, 0, sizeof(opt));
    BkDPassConn* srv = listener(e, kPath, &opt);
    ASSERT_NE(srv, nullptr);
    // The 0 in the record must be stored as -1, the value for no group; kept as 0 it would admit
    // the root group.
    EXPECT_EQ(srv->mGroup, -1);
    struct stat st;
    ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without root no peer can run as another user, so the test ends after the mode and mGroup
    // checks.
    if (geteuid() != 0)
        return;
    // Past the file mode, the credential check alone decides.
    ASSERT_EQ(chmod(kPath.c_str(), 0777), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The peer takes group 0, the same number as in the zeroed record, but another user id. It
        // would get in if that 0 were read as an allowed group.
        if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(65534) != 0)
            _exit(3);
        int s = plainConnect(kPath);
        if (s < 0)
            _exit(3);
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char b;
        ssize_t n = recv(s, &b, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = -1;
    std::string out = uLogCaptured(LOG_CRIT, [&] {
        // The refusal is logged while the world runs, so the wait for the child happens inside the
        // capture.
        runUntil(
            mWorld, [&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer saw its connection closed";
    EXPECT_NE(out.find("ERROR : peer refused"), std::string::npos) << out;
    EXPECT_EQ(rec.count(bkDPassStateCONNECTED), 0);
}

// The child's exit code tells where it stopped: 3 for the service, 4 for the listener, 5 if the
// loop returns. The expected 0 can therefore come only from the handling of the signal.
TEST_F(DPassTest, InterruptRemovesTheListenerPath) {
    unlink(kPath.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        g_World = nullptr; // this process's first world takes the signals
        BkWorld* w = newWorld(uTrue);
        BkDPassEntity* e = nullptr;
        if (w == nullptr ||
            bkDPassInit(w, dpOnRead, nullptr, nullptr, nullptr, &e) != bkRtn_SUCCESS)
            _exit(3);
        BkDPassConn* c = nullptr;
        if (bkDPassInitializeServer(e, (xc8*)kPath.c_str(), nullptr, nullptr, &c) != 0)
            _exit(4);
        bkWorldRun(w);
        _exit(5);
    }
    // A child left running would hold the test's output open: it goes with
    // any early return.
    struct Reap {
        pid_t pid;
        ~Reap() {
            // kill with 0 would hit the whole process group and with -1 nearly all processes, so
            // neither a disarmed guard nor a failed fork may get through.
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    struct stat st;
    // The path appears at its bind, a moment before the child listens on it.
    int s = -1;
    long until = nowMs() + 3000;
    while ((s = plainConnect(kPath)) < 0 && nowMs() < until)
        usleep(1000);
    ASSERT_GE(s, 0) << strerror(errno); // an accepted connection also holds the path
    ASSERT_EQ(lstat(kPath.c_str(), &st), 0);
    // Gives the child time to accept the connection, so that the signal finds both a listener and
    // an accepted connection holding the path.
    usleep(20000);
    kill(pid, SIGINT);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has been waited for and its pid may be reused, so the guard must no longer signal
    // it.
    reap.pid = 0;
    close(s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(lstat(kPath.c_str(), &st), 0);
}

TEST_F(DPassTest, DestroyRemovesWhatIsLeft) {
    DPassRec rec;
    BkDPassEntity* e = service(&rec);
    // Taken before the listener exists, so that listener, accepted socket and client all count as
    // new.
    int before = openFdCount();
    listener(e, kPath);
    int s = keep(plainConnect(kPath));
    ASSERT_TRUE(runUntil(mWorld, [&] { return rec.count(bkDPassStateCONNECTED) == 1; }));
    xui32 rdBefore = mWorld->sRdFdArray[0]->mHoldNum;
    // The listener and the accepted connection are the two read descriptors; both must be gone
    // after the destroy.
    EXPECT_EQ(rdBefore, 2u);
    // The test destroys e itself, so the fixture must not still hold it.
    mEntities.clear();
    EXPECT_EQ(bkDPassDestroy(e), bkRtn_SUCCESS);
    EXPECT_EQ(mWorld->sRdFdArray[0]->mHoldNum, 0u);
    EXPECT_EQ(openFdCount(), before + 1); // only the plain client
    (void)s;
}

// Group names as the group database knows them, or decimal ids as given.
TEST(DPassSmall, GroupIdOfANameOrANumber) {
    // Text that is no known group or plain decimal id gives -1: an empty string, a sign, trailing
    // letters, or 4000000000, which is above the 2147483647 a signed 32-bit id can hold. The
    // expected ids of the names depend on the machine's group database.
    struct Case {
        const char* text;
        xi32 gid;
    } cases[] = {
        {"root", 0},    {"daemon", 1},         {"nogroup", 65534}, {"65534", 65534},
        {"4321", 4321}, {"no-such-group", -1}, {"", -1},           {"-5", -1},
        {"12a", -1},    {"4000000000", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bkDPassGroupId(c.text), c.gid);
    }
    EXPECT_EQ(bkDPassGroupId(nullptr), -1);
}

TEST(DPassSmall, AccessorsAndTexts) {
    EXPECT_EQ(bkDPassInit(nullptr, dpOnRead, nullptr, nullptr, nullptr, nullptr), bkRtn_BADARG);
    BkWorld* w = newWorld();
    ASSERT_NE(w, nullptr);
    BkDPassEntity* e = nullptr;
    EXPECT_EQ(bkDPassInit(w, nullptr, nullptr, nullptr, nullptr, &e), bkRtn_BADARG);
    int owner = 1;
    ASSERT_EQ(bkDPassInit(w, dpOnRead, nullptr, &owner, nullptr, &e), bkRtn_SUCCESS);
    void* p = nullptr;
    EXPECT_EQ(bkDPassGetUserPtr(e, &p), bkRtn_SUCCESS);
    EXPECT_EQ(p, &owner);
    xi32 v = 0;
    EXPECT_EQ(bkDPassGetMaxEleNUm(e, &v), bkRtn_SUCCESS);
    // This reads 1 with no connection in use, so it is no count of live ones;
    // bkDPassGetConnHoldNum gives that.
    EXPECT_EQ(v, 1);
    // A marker address that is never dereferenced. For an unused or out-of-range index the call
    // still returns success, leaves the pointer alone and explains itself just in errorData. A
    // caller has to preset the pointer to tell that nothing was found.
    BkDPassConn* c = (BkDPassConn*)0x1;
    EXPECT_EQ(bkDPassGetBkDPassConn(e, 0, &c), bkRtn_SUCCESS);
    EXPECT_EQ(c, (BkDPassConn*)0x1);
    EXPECT_STREQ(errorData.string, "mArray[0] is not used");
    EXPECT_EQ(bkDPassGetBkDPassConn(e, -1, &c), bkRtn_SUCCESS);
    EXPECT_EQ(c, (BkDPassConn*)0x1);
    // A negative index gets the same answer as one that is too large.
    EXPECT_STREQ(errorData.string, "Too big idx (-1)/(20)");
    EXPECT_EQ(bkDPassGetBkDPassConn(e, 0, nullptr), bkRtn_BADARG);
    BkDPassConn conn;
    // This connection belongs to no service, so the INIT state and the descriptor -1 below are
    // what mInitConn alone sets.
    conn.mInitConn(w);
    conn.mUserPtr = &owner;
    // A null user pointer is refused and the earlier one stays in place.
    EXPECT_EQ(bkDPassConnSetUserPtr(&conn, nullptr), bkRtn_BADARG);
    EXPECT_EQ(conn.mUserPtr, &owner);
    EXPECT_EQ(conn.mFd, -1);
    EXPECT_EQ(conn.mState, bkDPassStateINIT);
    EXPECT_STREQ(bkDPassConnPrintInfo(nullptr), "NULL");
    EXPECT_STREQ(bkDPassState2Str(bkDPassStateOVERFLOW), "bkDPassStateOVERFLOW");
    // Values outside the enum yield a text with their number, so logging a corrupt state still
    // works.
    EXPECT_STREQ(bkDPassState2Str((BkDPassState)7), "Invalid state(7)");
    EXPECT_STREQ(bkDPassChoice2Str(bkDPassChoiceGClient), "bkDPassChoiceGClient");
    EXPECT_STREQ(bkDPassChoice2Str((BkDPassChoice)0), "Invalid choice(0)");
    BkDPassReqConnOpt ro;
    bkDPassReqConnOptSetDefault(&ro);
    EXPECT_EQ(ro.mPri, 1);
    EXPECT_EQ(ro.mRetryTout, 1000u);
    BkDPassInitOpt io;
    bkDPassInitOptSetDefault(&io);
    EXPECT_EQ(io.mQueueLen, 4096u);
    // The service was set up on this world, so it is destroyed before the world is cleaned up.
    EXPECT_EQ(bkDPassDestroy(e), bkRtn_SUCCESS);
    bkWorldCleanUp(w);
}
