// Moving connections: finding a record by magic key, taking a connected
// record out and pushing it into another service, the description text,
// and adopting a received record image, which is checked and stripped of
// the sender's pointers, also in a forked child talking to the live peer.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPFixture.h"
#include "BkWorld.h"
#include "ULog.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using ctcptest::Harness;

namespace {

char kLoop4[] = "127.0.0.1";

size_t countEvents(const Harness& h, BkCTCPConn* c, BkCTCPState s) {
    size_t n = 0;
    for (const ctcptest::Event& e : h.mEvents)
        if ((c == nullptr || e.conn == c) && e.state == s)
            n++;
    return n;
}

BkCTCPConn* lastAccepted(const Harness& h) {
    BkCTCPConn* r = nullptr;
    for (const ctcptest::Event& e : h.mEvents)
        if (e.state == bkCTCPStateCONNECTED && e.conn->mChoice == bkCTCPChoiceGClient)
            r = e.conn;
    return r;
}

int dial4(xui16 port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&sa, sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace

TEST(CtcpMove, MagicKeyFindsOnlyItsOwnConnection) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    xui64 key = 0;
    ASSERT_EQ(bkCTCPConnGetMagicKey(c, &key), bkRtn_SUCCESS);
    EXPECT_EQ(bkCTCPConnGetMagicKey(nullptr, &key), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPConnGetMagicKey(c, nullptr), bkRtn_BADARG);
    BkCTCPConn* found = nullptr;
    ASSERT_EQ(bkCTCPFindConn(h.mEnt, key, &found), bkRtn_SUCCESS);
    EXPECT_EQ(found, c);
    EXPECT_EQ(bkCTCPFindConn(nullptr, key, &found), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPFindConn(h.mEnt, key, nullptr), bkRtn_BADARG);

    // The slot taken by the next connection no longer answers to the old key.
    bkCTCPRequestDisConn(h.mEnt, c);
    close(peer);
    found = nullptr;
    EXPECT_EQ(bkCTCPFindConn(h.mEnt, key, &found), bkRtn_BADVAL);
    BkCTCPConn* again = h.push(&peer);
    ASSERT_EQ(again, c);
    EXPECT_EQ(bkCTCPFindConn(h.mEnt, key, &found), bkRtn_BADVAL);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(bkCTCPFindConn(h.mEnt, again->mMagicKey, &found), bkRtn_SUCCESS);
    EXPECT_EQ(found, again);
    // An index beyond the slot array.
    EXPECT_EQ(bkCTCPFindConn(h.mEnt, (again->mMagicKey & ~0xFFFFFFFFull) | 5000u, &found),
              bkRtn_BADVAL);
    close(peer);
    h.destroy();
}

TEST(CtcpMove, TakeOutRefusesUnconnectedAndPushInMovesConnection) {
    Harness a, b;
    ASSERT_TRUE(a.init(bkCTCPEntityNoHead));
    ASSERT_TRUE(b.init(bkCTCPEntityNoHead, nullptr, a.mWorld));
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    BkCTCPConn* srv = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(a.mEnt, bkIPvModeV4, kLoop4, 43001, nullptr, &so, &srv),
              bkRtn_SUCCESS);
    BkCTCPReqConnOpt ro;
    bkCTCPReqConnOptSetDefault(&ro);
    BkCTCPConn* connecting = nullptr;
    // To a port without listener: still connecting when it is taken out.
    ASSERT_EQ(bkCTCPRequestConnection(a.mEnt, bkIPvModeV4, kLoop4, 43002, nullptr, 0, nullptr, &ro,
                                      &connecting),
              bkRtn_SUCCESS);
    BkCTCPConnSpec connSpec;
    EXPECT_EQ(bkCTCPEntityTakeOut(a.mEnt, srv, &connSpec), bkRtn_BADVAL);
    EXPECT_EQ(bkCTCPEntityTakeOut(a.mEnt, connecting, &connSpec), bkRtn_BADVAL);
    EXPECT_EQ(bkCTCPEntityTakeOut(nullptr, srv, &connSpec), bkRtn_BADARG);
    EXPECT_EQ(srv->mState, bkCTCPStateLISTEN);
    EXPECT_EQ(connecting->mState, bkCTCPStateINIT);
    bkCTCPRequestDisConn(a.mEnt, connecting);

    int peer = dial4(43001);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(a.pumpUntil([&] { return lastAccepted(a) != nullptr; }));
    BkCTCPConn* acc = lastAccepted(a);
    int tag = 1;
    acc->mUserPtr = &tag;
    acc->mPri = 0;
    // Queued messages are dropped by the take-out: the peer does not read,
    // so the socket fills and later messages wait in the send queue.
    GenPool* q = acc->mMsg->mOutgoingMsg;
    std::string big(8000, 'q');
    for (int i = 0; i < 1000 && q->mCurPCount == 0; i++)
        ASSERT_EQ(bkCTCPConnSend(acc, &big[0], 8000, uFalse), bkRtn_SUCCESS);
    ASSERT_GT(q->mCurPCount, 0u);
    xui32 held = a.holdNum();
    xi32 fd = acc->mFd;
    size_t eventsBefore = a.mEvents.size();
    ASSERT_EQ(bkCTCPEntityTakeOut(a.mEnt, acc, &connSpec), bkRtn_SUCCESS);
    EXPECT_EQ(a.mEvents.size(), eventsBefore);
    EXPECT_EQ(a.holdNum(), held - 1);
    EXPECT_EQ(q->mCurPCount, 0u);
    EXPECT_EQ(connSpec.mFd, fd);
    EXPECT_EQ(connSpec.mChoice, bkCTCPChoiceGClient);
    EXPECT_EQ(connSpec.mType, bkCTCPConnTypeTCP);
    EXPECT_EQ(connSpec.mState, bkCTCPStateCONNECTED);
    EXPECT_EQ(acc->mEntity, nullptr);
    // The descriptor is still open and still the same connection; what the
    // socket had taken before still reaches the peer.
    ctcptest::setNonBlock(peer);
    for (int idle = 0; idle < 10;) {
        char sink[65536];
        if (read(peer, sink, sizeof sink) > 0) {
            idle = 0;
        } else {
            idle++;
            usleep(5000);
        }
    }
    fcntl(peer, F_SETFL, 0);
    ASSERT_EQ(write(peer, "x", 1), 1);
    a.pumpFor(20);
    EXPECT_TRUE(a.mMsgs.empty());

    std::string text = bkCTCPConnSpec2Str(&connSpec);
    EXPECT_EQ(text.rfind("fd(" + std::to_string(fd) + ") loc(127.0.0.1/43001) peer(127.0.0.1/", 0),
              0u)
        << text;
    EXPECT_NE(text.find(") ty(TCP) ch(GClient) st(bkCTCPStateCONNECTED)"), std::string::npos)
        << text;
    EXPECT_STREQ(bkCTCPConnSpec2Str(nullptr), "");

    BkCTCPConnSpec bad = connSpec;
    bad.mFd = -1;
    BkCTCPConn* out = reinterpret_cast<BkCTCPConn*>(&bad);
    std::string log = uLogCaptured(
        LOG_MIN, [&] { EXPECT_EQ(bkCTCPEntityPushIn(b.mEnt, &bad, &out), bkRtn_BADVAL); });
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(log.find("mPushIn : invalid fd(-1)<0 "), std::string::npos) << log;
    EXPECT_NE(log.find("bkCTCPEntityPushIn : push in spec(fd(-1) loc("), std::string::npos) << log;

    BkCTCPConn* moved = nullptr;
    ASSERT_EQ(bkCTCPEntityPushIn(b.mEnt, &connSpec, &moved), bkRtn_SUCCESS);
    ASSERT_EQ(countEvents(b, moved, bkCTCPStateCONNECTED), 1u);
    EXPECT_EQ(moved->mPri, 1);
    EXPECT_EQ(moved->mUserPtr, nullptr);
    EXPECT_EQ(moved->mIsSoftClose, uTrue);
    EXPECT_STREQ(moved->mLocalHostName, "127.0.0.1");
    EXPECT_EQ(moved->mPortNum, 43001);
    EXPECT_NE(moved->mMagicKey, acc->mMagicKey);
    // The byte written while it was out is read by its new service.
    ASSERT_TRUE(b.pumpUntil([&] { return !b.mMsgs.empty(); }));
    EXPECT_EQ(b.mMsgs[0], "x");
    char r[] = "back";
    ASSERT_EQ(bkCTCPConnSend(moved, r, 4, uTrue), bkRtn_SUCCESS);
    char got[4];
    ASSERT_TRUE(ctcptest::readAll(peer, got, 4));
    EXPECT_EQ(std::string(got, 4), "back");
    close(peer);
    b.destroy();
    a.destroy();
}

TEST(CtcpMove, AdoptedImageIsCheckedAndStripped) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ctcptest::setNonBlock(sv[0]);

    // An image as a careless or hostile sender might make it.
    BkCTCPConn img;
    std::memset(static_cast<void*>(&img), 0x5A, sizeof(img));
    img.mConnType = bkCTCPConnTypeUnTCP;
    img.mChoice = bkCTCPChoiceGClient;
    img.mState = bkCTCPStateCONNECTED;
    img.mIPvMode = bkIPvModeAll;
    img.mPri = 0;
    img.mIsSoftClose = uFalse;
    img.mForced = uFalse;
    img.mIsEnable = uFalse;
    img.mOnePollRcvNum = 2;
    img.mLocAddr.mUnAddr.sun_family = AF_UNIX;
    img.mPeerAddr.mUnAddr.sun_family = AF_UNIX;

    struct Bad {
        const char* what;
        void (*spoil)(BkCTCPConn*);
    } bads[] = {
        {"type", [](BkCTCPConn* c) { c->mConnType = (BkCTCPConnType)7; }},
        {"choice", [](BkCTCPConn* c) { c->mChoice = (BkCTCPChoice)0; }},
        {"state", [](BkCTCPConn* c) { c->mState = (BkCTCPState)10; }},
        {"ipmode", [](BkCTCPConn* c) { c->mIPvMode = (BkIPvMode)3; }},
        {"pri", [](BkCTCPConn* c) { c->mPri = 9; }},
        {"soft", [](BkCTCPConn* c) { c->mIsSoftClose = (Boolean)2; }},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.what);
        BkCTCPConn spoilt;
        std::memcpy(static_cast<void*>(&spoilt), &img, sizeof(img));
        b.spoil(&spoilt);
        BkCTCPConn* nc = nullptr;
        EXPECT_EQ(bkCTCPEntitySetConn(h.mEnt, &spoilt, sv[0], &nc), bkRtn_BADVAL);
        EXPECT_EQ(nc, nullptr);
    }
    EXPECT_EQ(h.holdNum(), 0u);
    EXPECT_TRUE(h.mEvents.empty());
    BkCTCPConn* nc = nullptr;
    EXPECT_EQ(bkCTCPEntitySetConn(nullptr, &img, sv[0], &nc), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPEntitySetConn(h.mEnt, nullptr, sv[0], &nc), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPEntitySetConn(h.mEnt, &img, -1, &nc), bkRtn_BADVAL);
    // The descriptor stayed the caller's through every refusal.
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    char ch;
    ASSERT_EQ(read(sv[0], &ch, 1), 1);

    ASSERT_EQ(bkCTCPEntitySetConn(h.mEnt, &img, sv[0], &nc), bkRtn_SUCCESS);
    ASSERT_EQ(countEvents(h, nc, bkCTCPStateCONNECTED), 1u);
    EXPECT_EQ(nc->mEntity, h.mEnt);
    EXPECT_EQ(nc->mWorld, h.mWorld);
    EXPECT_EQ(nc->mFd, sv[0]);
    EXPECT_EQ(nc->mUserPtr, &h); // the receiving service's own pointer
    EXPECT_EQ(nc->mCopyPtr, nullptr);
    EXPECT_EQ(nc->mHints.ai_addr, nullptr);
    EXPECT_EQ(nc->mHints.ai_canonname, nullptr);
    EXPECT_EQ(nc->mHints.ai_next, nullptr);
    EXPECT_EQ(nc->mSoftTmID, 0u);
    EXPECT_EQ(nc->mMsg, h.mEnt->mConnArray->mArray[nc->mArrId]->mPtr);
    EXPECT_EQ(std::strlen(nc->mHostName), sizeof(nc->mHostName) - 1);
    EXPECT_EQ(std::strlen(nc->mLocalHostName), sizeof(nc->mLocalHostName) - 1);
    EXPECT_LT(std::strlen(nc->mPortStr), sizeof(nc->mPortStr));
    EXPECT_EQ(nc->mChoice, bkCTCPChoiceGClient);
    EXPECT_EQ(nc->mPri, 0);
    EXPECT_EQ(nc->mOnePollRcvNum, 2u);
    EXPECT_EQ(nc->mState, bkCTCPStateCONNECTED);
    // Descriptions of the record stay within their texts.
    EXPECT_NE(bkCTCPConnPrintInfo(nc, nullptr, 0), nullptr);
    ASSERT_EQ(write(sv[1], "hi", 2), 2);
    ASSERT_TRUE(h.pumpUntil([&] { return !h.mMsgs.empty(); }));
    EXPECT_EQ(h.mMsgs[0], "hi");
    close(sv[1]);
    h.destroy();
}

TEST(CtcpMove, ImageLeavesWithoutPointersAndIsAdoptedInChild) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    so.mIsSoftClose = uTrue;
    so.mOnePollRcvNum = 3;
    int tag = 3;
    BkCTCPConn* srv = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, 43010, &tag, &so, &srv),
              bkRtn_SUCCESS);
    srv->mCopyPtr = &tag;
    int peer = dial4(43010);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(h.pumpUntil([&] { return lastAccepted(h) != nullptr; }));
    BkCTCPConn* acc = lastAccepted(h);

    BkCTCPConn image;
    ASSERT_EQ(bkCTCPConnMakeImage(acc, &image), bkRtn_SUCCESS);
    EXPECT_EQ(bkCTCPConnMakeImage(nullptr, &image), bkRtn_BADARG);
    EXPECT_EQ(image.mEntity, nullptr);
    EXPECT_EQ(image.mWorld, nullptr);
    EXPECT_EQ(image.mMsg, nullptr);
    EXPECT_EQ(image.mSensorRdFd, nullptr);
    EXPECT_EQ(image.mSensorWrFd, nullptr);
    EXPECT_EQ(image.mUserPtr, nullptr);
    EXPECT_EQ(image.mCopyPtr, nullptr);
    EXPECT_EQ(image.mMagicKey, 0u);
    EXPECT_EQ(image.mFd, -1);
    EXPECT_EQ(std::memcmp(&image.mPeerAddr, &acc->mPeerAddr, sizeof(BkCTCPAddr)), 0);
    EXPECT_EQ(image.mChoice, bkCTCPChoiceGClient);
    EXPECT_EQ(image.mIsSoftClose, uTrue);
    const xi32 fd = acc->mFd;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A receiving process: its own world and service adopt the image
        // with the descriptor it inherited, and answer the live peer.
        Harness c;
        if (!c.init(bkCTCPEntityNoHead))
            _exit(10);
        BkCTCPConn* nc = nullptr;
        if (bkCTCPEntitySetConn(c.mEnt, &image, fd, &nc) != bkRtn_SUCCESS)
            _exit(11);
        if (countEvents(c, nc, bkCTCPStateCONNECTED) != 1)
            _exit(12);
        if (nc->mChoice != bkCTCPChoiceGClient || nc->mOnePollRcvNum != 3 ||
            nc->mIsSoftClose != uTrue || nc->mPri != 0 || nc->mIPvMode != bkIPvModeV4)
            _exit(13);
        if (std::memcmp(&nc->mPeerAddr, &image.mPeerAddr, sizeof(BkCTCPAddr)) != 0)
            _exit(14);
        if (ntohs(nc->mLocAddr.mBkAddr.mIn4.sin_port) != 43010)
            _exit(15);
        if (!c.pumpUntil([&] { return !c.mMsgs.empty(); }, 3000))
            _exit(16);
        if (c.mMsgs[0] != "hello")
            _exit(17);
        char r[] = "world";
        if (bkCTCPConnSend(nc, r, 5, uTrue) != bkRtn_SUCCESS)
            _exit(18);
        _exit(0);
    }
    ASSERT_TRUE(ctcptest::writeAll(peer, "hello", 5));
    char got[5];
    ASSERT_TRUE(ctcptest::readAll(peer, got, 5));
    EXPECT_EQ(std::string(got, 5), "world");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(peer);
    h.destroy();
}

namespace {

// An image a hostile sender might make: every check passes and its local
// address names a file of its choice.
BkCTCPConn forgedImage(const char* path) {
    BkCTCPConn img;
    std::memset(static_cast<void*>(&img), 0, sizeof(img));
    img.mConnType = bkCTCPConnTypeUnTCP;
    img.mChoice = bkCTCPChoiceGClient;
    img.mState = bkCTCPStateCONNECTED;
    img.mIPvMode = bkIPvModeAll;
    img.mIsSoftClose = uFalse;
    img.mForced = uTrue;
    img.mOnePollRcvNum = 1;
    img.mLocAddr.mUnAddr.sun_family = AF_UNIX;
    std::strncpy(img.mLocAddr.mUnAddr.sun_path, path, sizeof(img.mLocAddr.mUnAddr.sun_path) - 1);
    std::strncpy(img.mLocalHostName, path, sizeof(img.mLocalHostName) - 1);
    img.mPeerAddr.mUnAddr.sun_family = AF_UNIX;
    return img;
}

bool exists(const char* p) {
    struct stat st;
    return lstat(p, &st) == 0;
}

int boundSocket(const char* path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
    if (bind(s, (sockaddr*)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace

namespace {
void raiseHup(BkWorld*, BkSensorTimer*) {
    kill(getpid(), SIGHUP);
}
} // namespace

// The image cannot choose what the process deletes: its local address comes
// from the (unnamed) socket, and the SIGHUP clean-up leaves the file alone,
// whether the loop runs it or the handler ends the process at once.
TEST(CtcpMove, ForgedImageAddressSurvivesCleanUp) {
    const char* victim = "/tmp/ctcp-victim.txt";
    int fd = open(victim, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ctcptest::setNonBlock(sv[0]);
    BkCTCPConn img = forgedImage(victim);
    BkCTCPConn* nc = nullptr;
    ASSERT_EQ(bkCTCPEntitySetConn(h.mEnt, &img, sv[0], &nc), bkRtn_SUCCESS);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->mLocAddr.mUnAddr.sun_path[0], 0);
    EXPECT_STREQ(nc->mLocalHostName, victim) << "the image's text, shown only";

    // The world's clean-up on SIGHUP, in a child (it ends the process).
    for (bool inLoop : {false, true}) {
        SCOPED_TRACE(inLoop ? "in the loop" : "at once");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_World = h.mWorld;
            if (!inLoop) {
                BkWorld::sDoCleanUp(SIGHUP);
                _exit(3);
            }
            // Both, as the signal world sets them: a loop slower than the
            // bound is ended by the timer's SIGINT.
            h.mWorld->sUseDefaultSignalHandler(SIGHUP);
            h.mWorld->sUseDefaultSignalHandler(SIGINT);
            if (bkWorldAddTimer(h.mWorld, raiseHup, 1, 1, nullptr) == nullptr)
                _exit(4);
            bkWorldRun(h.mWorld);
            _exit(5);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_TRUE(exists(victim));
    }
    close(sv[1]);
    h.destroy();
    unlink(victim);
}

// The clean-up handler removes a socket file and nothing else: not a regular
// file, not a link (not even one to a socket).
TEST(CtcpMove, CleanUpHandlerRemovesOnlySockets) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    int peer = -1;
    BkCTCPConn* c = h.push(&peer);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->mSensorRdFd, nullptr);
    const char* sock = "/tmp/ctcp-own.sock";
    const char* file = "/tmp/ctcp-file.txt";
    const char* link = "/tmp/ctcp-link";
    int s = boundSocket(sock);
    ASSERT_GE(s, 0);
    int f = open(file, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
    ASSERT_EQ(symlink(sock, link), 0);
    struct Case {
        const char* path;
        bool removed;
    } cases[] = {{file, false}, {link, false}, {sock, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        std::memset(&c->mLocAddr, 0, sizeof(c->mLocAddr));
        c->mLocAddr.mUnAddr.sun_family = AF_UNIX;
        std::strcpy(c->mLocAddr.mUnAddr.sun_path, k.path);
        bkCTCPHandleCleanRdFd(h.mWorld, c->mSensorRdFd);
        EXPECT_EQ(exists(k.path), !k.removed);
    }
    close(s);
    close(peer);
    unlink(file);
    unlink(link);
    h.destroy();
}

// "Refused, the descriptor is still yours" and "taken, then closed by the
// service's own callback" are told apart.
TEST(CtcpMove, AdoptionResultTellsWhoOwnsTheDescriptor) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    h.mOnEvent = [&](BkCTCPConn* c, BkCTCPState s) {
        if (s == bkCTCPStateCONNECTED)
            bkCTCPMakeAbort(h.mEnt, c, bkCTCPStateABORT);
    };
    for (int viaPushIn = 0; viaPushIn < 2; viaPushIn++) {
        SCOPED_TRACE(viaPushIn ? "push-in" : "adoption");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ctcptest::setNonBlock(sv[0]);
        BkCTCPConn* nc = reinterpret_cast<BkCTCPConn*>(1);
        BkRtn r;
        if (viaPushIn) {
            BkCTCPConnSpec connSpec;
            std::memset(&connSpec, 0, sizeof(connSpec));
            connSpec.mFd = sv[0];
            connSpec.mChoice = bkCTCPChoiceGClient;
            connSpec.mState = bkCTCPStateCONNECTED;
            connSpec.mType = bkCTCPConnTypeUnTCP;
            r = bkCTCPEntityPushIn(h.mEnt, &connSpec, &nc);
        } else {
            BkCTCPConn img = forgedImage("");
            r = bkCTCPEntitySetConn(h.mEnt, &img, sv[0], &nc);
        }
        EXPECT_EQ(r, bkRtn_SUCCESS) << "the service took the descriptor";
        EXPECT_EQ(nc, nullptr);
        // The service closed its end: the peer sees end of file, and the
        // caller must not close sv[0] again.
        char ch;
        EXPECT_EQ(read(sv[1], &ch, 1), 0);
        EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
        close(sv[1]);
    }
    // With the fixture's push: the failed push-in closes only the peer end.
    int peer = -1;
    EXPECT_EQ(h.push(&peer), nullptr);
    h.destroy();
}
