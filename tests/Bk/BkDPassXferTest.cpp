// Descriptor transfers: at once, pending and queued behind a full socket,
// overflow, partial sends, arguments out of range, the receive side's
// checks of control messages, what a disconnect drops, and the lines of a
// burst.
#include "BkDPass.h"
#include "BkWorld.h"
#include "ULog.h"
#include "ULogCapture.h"

#include "../peers/BkDPassTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bktest;

namespace {

const std::string kPath = "/tmp/DPXFER_5";

// Argument of transfer `seq`: its number, then filler.
std::string argOf(int seq, size_t len = 528) {
    std::string a(len, (char)('a' + seq % 26));
    snprintf(&a[0], len, "%06d", seq);
    a[6] = '|';
    return a;
}

bool isCloExec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Reads everything the plain peer has, as it arrives.
struct Drain {
    int sock;
    std::string bytes;
    std::vector<int> fds;
    std::vector<size_t> fdAt; // byte offset at which each descriptor came
};

void drainRead(BkWorld*, BkSensorRdFd* s) {
    Drain* d = static_cast<Drain*>(s->mUserPtr);
    std::string data;
    std::vector<int> fds;
    ssize_t n = plainRecvFds(d->sock, &data, &fds, 528, MSG_DONTWAIT);
    if (n <= 0)
        return;
    for (int fd : fds) {
        d->fds.push_back(fd);
        d->fdAt.push_back(d->bytes.size());
    }
    d->bytes += data;
}

class XferTest : public DPassFixture {
  protected:
    void SetUp() override {
        DPassFixture::SetUp();
        unlink(kPath.c_str());
    }
    // Service with a listener and one accepted connection whose far end is
    // a plain socket the test reads itself.
    void accepted(BkDPassInitOpt* opt = nullptr) {
        mE = service(&mRec, opt);
        listener(mE, kPath);
        mPlain = keep(plainConnect(kPath));
        ASSERT_GE(mPlain, 0);
        ASSERT_TRUE(runUntil(mWorld, [&] { return mRec.count(bkDPassStateCONNECTED) == 1; }));
        mAcc = mRec.events.back().conn;
    }
    BkRtn send(int fd, const std::string& arg) {
        BkDPassSendFdOpt o{(void*)arg.data(), (xi32)arg.size()};
        return bkDPassConnSendFd(mE, mAcc, fd, &o);
    }
    void startDrain() {
        mDrain.sock = mPlain;
        BkSensorRdFdOpt o;
        bkSensorRdFdOptSetDefault(&o);
        o.mHandleRdFd = drainRead;
        o.mFd = mPlain;
        o.mUserPtr = &mDrain;
        ASSERT_EQ(bkWorldRegister(mWorld, &o, &mDrainSensor), bkRtn_SUCCESS);
    }
    void TearDown() override {
        if (mDrainSensor != nullptr)
            bkWorldUnregister(mWorld, mDrainSensor);
        for (int fd : mDrain.fds)
            close(fd);
        DPassFixture::TearDown();
    }
    void shrinkBuffers() {
        int v = 1; // the system's minimum
        setsockopt(mAcc->mFd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
        setsockopt(mPlain, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
    }

    DPassRec mRec;
    BkDPassEntity* mE = nullptr;
    BkDPassConn* mAcc = nullptr;
    int mPlain = -1;
    Drain mDrain;
    BkSensorRdFd* mDrainSensor = nullptr;
};

} // namespace

TEST_F(XferTest, TransferAtOnceCompletesInsideTheCallAndArrivesCloseOnExec) {
    DPassRec cliRec;
    mE = service(&mRec);
    BkDPassEntity* cliE = service(&cliRec);
    listener(mE, kPath);
    cliRec.closeReceived = false;
    BkDPassConn* acc = nullptr;
    client(cliE, kPath, &cliRec, &mRec, &acc);
    ASSERT_NE(acc, nullptr);
    int r, w;
    pipePair(&r, &w);
    std::string arg = argOf(1);
    BkDPassSendFdOpt o{(void*)arg.data(), (xi32)arg.size()};
    ASSERT_EQ(bkDPassConnSendFd(mE, acc, w, &o), bkRtn_SUCCESS);
    ASSERT_EQ(mRec.done.size(), 1u);
    EXPECT_EQ(mRec.done[0].fd, w);
    EXPECT_EQ(mRec.done[0].arg, arg);
    close(w);
    ASSERT_TRUE(runUntil(mWorld, [&] { return cliRec.reads.size() == 1; }));
    const DPassRead& got = cliRec.reads[0];
    EXPECT_EQ(got.arg, arg);
    ASSERT_GE(got.fd, 0);
    EXPECT_TRUE(isCloExec(got.fd));
    ASSERT_EQ(write(got.fd, "x", 1), 1);
    char b = 0;
    EXPECT_EQ(read(r, &b, 1), 1);
    EXPECT_EQ(b, 'x');
    close(got.fd);
}

TEST_F(XferTest, ReceiverTakesOneDescriptorAndClosesTheRest) {
    accepted();
    mRec.closeReceived = false;
    // No descriptor: -1 with the bytes.
    ASSERT_EQ(plainSendFds(mPlain, "plain", {}), 5);
    ASSERT_TRUE(runUntil(mWorld, [&] { return mRec.reads.size() == 1; }));
    EXPECT_EQ(mRec.reads[0].fd, -1);
    EXPECT_EQ(mRec.reads[0].arg, "plain");

    int r1, w1, r2, w2, r3, w3;
    pipePair(&r1, &w1);
    pipePair(&r2, &w2);
    pipePair(&r3, &w3);
    int base = openFdCount();
    ASSERT_EQ(plainSendFds(mPlain, "three", {w1, w2, w3}), 5);
    close(w1);
    close(w2);
    close(w3);
    std::string out = uLogCaptured(
        LOG_MIN, [&] { ASSERT_TRUE(runUntil(mWorld, [&] { return mRec.reads.size() == 2; })); });
    EXPECT_NE(out.find("closed 2 extra descriptor(s)"), std::string::npos) << out;
    int kept = mRec.reads[1].fd;
    ASSERT_GE(kept, 0);
    EXPECT_TRUE(isCloExec(kept));
    EXPECT_EQ(openFdCount(), base - 3 + 1);
    // The kept one is the first; the others' pipes have no writer left.
    ASSERT_EQ(write(kept, "k", 1), 1);
    char b;
    EXPECT_EQ(read(r1, &b, 1), 1);
    fcntl(r2, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(r2, &b, 1), 0);
    EXPECT_EQ(read(r3, &b, 1), 0);
    close(kept);
}

TEST_F(XferTest, FullSocketMakesPendingThenQueuedThenOverflowAndKeepsOrder) {
    accepted();
    shrinkBuffers();
    int base = openFdCount();
    std::vector<int> readEnds;
    int firstPending = -1, overflowAt = -1;
    for (int i = 0; i < 10000 && overflowAt < 0; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        size_t doneBefore = mRec.done.size();
        BkRtn rtn = send(p[1], argOf(i));
        close(p[1]); // the caller's copy goes at once
        if (rtn != bkRtn_SUCCESS) {
            close(p[0]);
            overflowAt = i;
            EXPECT_EQ(rtn, bkRtn_BADVAL);
            break;
        }
        readEnds.push_back(p[0]);
        if (firstPending < 0 && mRec.done.size() == doneBefore) {
            firstPending = i;
            EXPECT_EQ(mAcc->mDoingWrite, uTrue);
            EXPECT_EQ(mAcc->mArgSent, 0);
            EXPECT_EQ(mAcc->mSensorWrFd->mEnabled, 1);
        }
    }
    ASSERT_GE(firstPending, 1);
    ASSERT_GT(overflowAt, firstPending + 1) << "nothing was queued";
    EXPECT_EQ(mRec.count(bkDPassStateOVERFLOW), 1);
    EXPECT_EQ(mAcc->mState, bkDPassStateOVERFLOW);
    EXPECT_EQ((int)mRec.done.size(), firstPending);

    startDrain();
    int total = overflowAt;
    ASSERT_TRUE(runUntil(mWorld, [&] {
        return (int)mDrain.fds.size() == total && (int)mDrain.bytes.size() == total * 528;
    }));
    ASSERT_EQ((int)mRec.done.size(), total);
    for (int i = 0; i < total; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mRec.done[i].arg, argOf(i));
        EXPECT_EQ(mDrain.bytes.substr((size_t)i * 528, 528), argOf(i));
        EXPECT_EQ(mDrain.fdAt[i], (size_t)i * 528);
        // Each descriptor still leads to its own pipe.
        char c = (char)('0' + i % 10), b = 0;
        ASSERT_EQ(write(mDrain.fds[i], &c, 1), 1);
        ASSERT_EQ(read(readEnds[i], &b, 1), 1);
        EXPECT_EQ(b, c);
    }
    EXPECT_EQ(mAcc->mDoingWrite, uFalse);
    EXPECT_EQ(mAcc->mSensorWrFd->mEnabled, 0);
    for (int fd : mDrain.fds)
        close(fd);
    mDrain.fds.clear();
    for (int fd : readEnds)
        close(fd);
    // No duplicate is left behind.
    EXPECT_EQ(openFdCount(), base);
}

namespace {
Drain* g_drain = nullptr;
int g_plain = -1;
std::vector<size_t> g_inSocketAtDone;
void doneCountingBytes(BkDPassEntity* e, xi32 fd, void* arg, xi32 len) {
    int q = 0;
    ioctl(g_plain, FIONREAD, &q);
    g_inSocketAtDone.push_back(g_drain->bytes.size() + (size_t)q);
    dpOnDone(e, fd, arg, len);
}
} // namespace

TEST_F(XferTest, PartialSendKeepsTheRestAndCompletesAfterTheLastByte) {
    BkDPassInitOpt opt;
    bkDPassInitOptSetDefault(&opt);
    opt.mQueueLen = 65536;
    accepted(&opt);
    mE->mSendFdCompleteFn = doneCountingBytes;
    g_drain = &mDrain;
    g_plain = mPlain;
    g_inSocketAtDone.clear();
    shrinkBuffers();
    // A small transfer first leaves the socket with less room than one
    // 4096-byte transfer needs: the next one goes out in part.
    auto lenOf = [](int i) -> size_t { return i == 0 ? 16 : 4096; };
    int sent = 0, partialAt = -1;
    std::vector<int> readEnds;
    for (int i = 0; i < 200; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(send(p[1], argOf(i, lenOf(i))), bkRtn_SUCCESS);
        close(p[1]);
        readEnds.push_back(p[0]);
        sent++;
        if (mAcc->mDoingWrite == uTrue) {
            if (mAcc->mArgSent > 0)
                partialAt = i;
            break;
        }
    }
    ASSERT_GE(partialAt, 1) << "the socket never took part of a transfer";
    EXPECT_EQ((int)mRec.done.size(), partialAt);
    EXPECT_EQ(mAcc->mSavedFd, -1); // the descriptor left with the first bytes
    // Two more behind it.
    for (int i = sent; i < sent + 2; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(send(p[1], argOf(i, lenOf(i))), bkRtn_SUCCESS);
        close(p[1]);
        readEnds.push_back(p[0]);
    }
    sent += 2;
    std::string expect;
    std::vector<size_t> ends;
    for (int i = 0; i < sent; i++) {
        expect += argOf(i, lenOf(i));
        ends.push_back(expect.size());
    }
    startDrain();
    ASSERT_TRUE(runUntil(mWorld, [&] {
        return (int)mDrain.fds.size() == sent && mDrain.bytes.size() == expect.size();
    }));
    ASSERT_EQ((int)mRec.done.size(), sent);
    for (int i = 0; i < sent; i++) {
        EXPECT_EQ(mDrain.fdAt[i], i == 0 ? 0 : ends[i - 1]) << i;
        // Reported only once its last byte was in the peer's socket.
        EXPECT_GE(g_inSocketAtDone[i], ends[i]) << i;
        EXPECT_EQ(mRec.done[i].arg, argOf(i, lenOf(i))) << i;
    }
    EXPECT_TRUE(mDrain.bytes == expect);
    for (int fd : readEnds)
        close(fd);
}

TEST_F(XferTest, ArgumentsOutOfRangeAreRefusedWaitingOrNot) {
    accepted();
    int r, w;
    pipePair(&r, &w);
    std::string big(4097, 'b');
    std::string out = uLogCaptured(LOG_MIN, [&] {
        EXPECT_EQ(send(w, big), bkRtn_BADVAL);
        EXPECT_EQ(send(w, ""), bkRtn_BADVAL);
        EXPECT_EQ(bkDPassConnSendFd(mE, mAcc, w, nullptr), bkRtn_BADVAL);
        // Without a descriptor nothing is sent either.
        EXPECT_EQ(send(-1, argOf(1)), bkRtn_BADVAL);
    });
    EXPECT_NE(out.find("mSendFd] too long (argSize:4097 > max:4096)"), std::string::npos) << out;
    EXPECT_NE(out.find(") objFd(-1) Fail err("), std::string::npos) << out;
    EXPECT_TRUE(mRec.done.empty());
    char b;
    EXPECT_EQ(recv(mPlain, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The largest argument goes through whole.
    std::string max(4096, 'm');
    EXPECT_EQ(send(w, max), bkRtn_SUCCESS);
    EXPECT_EQ(mRec.done.size(), 1u);
    // Waiting: refused as well.
    shrinkBuffers();
    while (mAcc->mDoingWrite != uTrue)
        ASSERT_EQ(send(w, argOf(0)), bkRtn_SUCCESS);
    EXPECT_EQ(send(w, big), bkRtn_BADVAL);
    close(w);
}

TEST_F(XferTest, WithoutQueueASecondWaitingTransferIsRefused) {
    BkDPassInitOpt opt;
    bkDPassInitOptSetDefault(&opt);
    opt.mQueueLen = 0;
    accepted(&opt);
    EXPECT_EQ(mAcc->mOutgoingQueue, nullptr);
    shrinkBuffers();
    int r, w;
    pipePair(&r, &w);
    int n = 0;
    while (mAcc->mDoingWrite != uTrue) {
        ASSERT_EQ(send(w, argOf(n)), bkRtn_SUCCESS);
        n++;
    }
    std::string out = uLogCaptured(LOG_MIN, [&] { EXPECT_EQ(send(w, argOf(n)), bkRtn_BADVAL); });
    EXPECT_NE(out.find("<BkDPassConn::mSendFd> doing_write but no queue for this send_msg"),
              std::string::npos)
        << out;
    close(w);
    startDrain();
    ASSERT_TRUE(runUntil(mWorld, [&] { return (int)mDrain.fds.size() == n; }));
    EXPECT_EQ((int)mRec.done.size(), n);
    EXPECT_EQ(mDrain.bytes.substr((size_t)(n - 1) * 528), argOf(n - 1));
}

TEST_F(XferTest, DisconnectDropsWaitingTransfersAndTheirDuplicates) {
    accepted();
    shrinkBuffers();
    int base = openFdCount();
    int r, w;
    pipePair(&r, &w);
    int n = 0;
    while (mAcc->mDoingWrite != uTrue) {
        ASSERT_EQ(send(w, argOf(n)), bkRtn_SUCCESS);
        n++;
    }
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(w, argOf(n + i)), bkRtn_SUCCESS);
    EXPECT_EQ(mAcc->mOutgoingQueue->mCurPCount, 3u);
    close(w);
    size_t done = mRec.done.size();
    EXPECT_EQ(bkDPassRequestDisConn(mE, mAcc), bkRtn_SUCCESS);
    EXPECT_EQ(mRec.done.size(), done);
    EXPECT_EQ(mRec.count(bkDPassStateABORT), 0);
    // The accepted socket and the four duplicates are gone; the read end
    // and the descriptors still in flight to the plain peer stay.
    EXPECT_EQ(openFdCount(), base);
}

TEST_F(XferTest, SendOnASocketThatIsNotConnectedFailsAndChangesNothing) {
    mE = service(&mRec);
    BkDPassConn* srv = listener(mE, kPath);
    int r, w;
    pipePair(&r, &w);
    keep(w);
    std::string arg = argOf(2);
    BkDPassSendFdOpt o{(void*)arg.data(), (xi32)arg.size()};
    std::string out =
        uLogCaptured(LOG_MIN, [&] { EXPECT_EQ(bkDPassConnSendFd(mE, srv, w, &o), bkRtn_BADVAL); });
    EXPECT_NE(out.find("sendmsg(" + std::to_string(srv->mFd) + ") peer() objFd(" +
                       std::to_string(w) + ") Fail err("),
              std::string::npos)
        << out;
    EXPECT_EQ(srv->mState, bkDPassStateLISTEN);
    EXPECT_TRUE(mRec.done.empty());
    EXPECT_EQ(bkDPassConnSendFd(nullptr, srv, w, &o), bkRtn_BADARG);
}

// A transfer that must wait when the process has no descriptor left for its
// duplicate is refused as a full queue is (OVERFLOW): the link stays and
// what waited before still goes, in order.
TEST_F(XferTest, NoDescriptorForTheDuplicateIsAnOverflowAndKeepsTheLink) {
    accepted();
    shrinkBuffers();
    std::vector<int> readEnds;
    int waiting = -1;
    for (int i = 0; i < 10000 && waiting < 0; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(send(p[1], argOf(i)), bkRtn_SUCCESS);
        close(p[1]);
        readEnds.push_back(p[0]);
        if (mAcc->mDoingWrite == uTrue)
            waiting = i;
    }
    ASSERT_GE(waiting, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Every descriptor below the limit in use: the duplicate cannot be made.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    BkRtn rtn = send(p[1], argOf(waiting + 1));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(rtn, bkRtn_BADVAL);
    EXPECT_EQ(mRec.count(bkDPassStateOVERFLOW), 1);
    EXPECT_EQ(mRec.count(bkDPassStateABORT), 0);

    startDrain();
    const int total = waiting + 1;
    ASSERT_TRUE(runUntil(mWorld, [&] { return (int)mDrain.fds.size() == total; }));
    for (int i = 0; i < total; i++)
        EXPECT_EQ(mDrain.bytes.substr((size_t)i * 528, 528), argOf(i)) << i;
    for (int fd : readEnds)
        close(fd);
}

namespace {

// Transfers one kind of line stands for in a log: 1 for each of its own
// lines (first matches), N for each count line "<count>: N more in the last
// M ms". Its own lines are counted into *firsts, all lines into *lines.
long transfersIn(const std::string& log, const std::regex& first, const std::string& count,
                 int* firsts, int* lines) {
    long n = 0;
    *firsts = *lines = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        unsigned more = 0;
        size_t at = l.find(count + ": ");
        if (at != std::string::npos &&
            sscanf(l.c_str() + at + count.size(), ": %u more in the last", &more) == 1) {
            n += more;
            ++*lines;
        } else if (std::regex_search(l, first)) {
            n++;
            ++*firsts;
            ++*lines;
        }
    }
    return n;
}

} // namespace

// A burst of transfers behind a slow peer: each line that every waiting or
// refused transfer would write comes once for the first, then as counts, the
// last count from the service's timer; no transfer is missing from the sum.
TEST_F(XferTest, ABurstWritesEachTransferLineOnceThenCountsEveryTransfer) {
    accepted();
    shrinkBuffers();
    ULogCapture cap(LOG_MIN | LOG_CRIT, LOG_APP);
    std::vector<int> readEnds;
    int firstPending = -1, overflowAt = -1, refused = 0;
    for (int i = 0; i < 10000 && refused < 10; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        size_t doneBefore = mRec.done.size();
        BkRtn rtn = send(p[1], argOf(i));
        close(p[1]);
        if (rtn != bkRtn_SUCCESS) {
            close(p[0]);
            if (overflowAt < 0)
                overflowAt = i;
            refused++;
            continue;
        }
        readEnds.push_back(p[0]);
        if (firstPending < 0 && mRec.done.size() == doneBefore)
            firstPending = i;
    }
    ASSERT_GE(firstPending, 1);
    ASSERT_GT(overflowAt, firstPending + 1) << "nothing was queued";
    startDrain();
    const int waited = overflowAt - firstPending;
    struct Row {
        const char* what;
        std::regex first;
        std::string count;
        long transfers;
    } rows[] = {
        {"refused", std::regex("mOutgoingQueue->mSetPayload\\(528\\) Fail\\. err\\("),
         "<BkDPassConn::mSendFd> mOutgoingQueue->mSetPayload Fail", refused},
        {"to the pending slot", std::regex("TEMP: queue to mArgBuff$"),
         "<BkDPassConn::mSendFd> TEMP: queue to mArgBuff", 1},
        {"to the queue", std::regex("TEMP: queue to mOutgoingQueue$"),
         "<BkDPassConn::mSendFd> TEMP: queue to mOutgoingQueue", waited - 1},
        {"sent from waiting", std::regex("TEMP: send in queue$"),
         "<bkDPassHandleWrFdFn> TEMP: send in queue", waited},
    };
    std::string log;
    auto allCounted = [&] {
        log += cap.takeAndGoOn();
        for (const Row& r : rows) {
            int firsts = 0, lines = 0;
            if (transfersIn(log, r.first, r.count, &firsts, &lines) != r.transfers)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(runUntil(mWorld, allCounted, 10000)) << log;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int firsts = 0, lines = 0;
        EXPECT_EQ(transfersIn(log, r.first, r.count, &firsts, &lines), r.transfers);
        EXPECT_EQ(firsts, 1) << log;
        EXPECT_LE(lines, 3) << log;
    }
    for (int fd : readEnds)
        close(fd);
}

// A service that goes in the middle of a burst writes the counts its lines
// still hold: every refused transfer is in the log.
TEST_F(XferTest, AServiceThatGoesWritesTheCountsOfItsLines) {
    accepted();
    shrinkBuffers();
    ULogCapture cap(LOG_MIN | LOG_CRIT, LOG_APP);
    std::vector<int> readEnds;
    int refused = 0;
    for (int i = 0; i < 10000 && refused < 5; i++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        BkRtn rtn = send(p[1], argOf(i));
        close(p[1]);
        if (rtn == bkRtn_SUCCESS) {
            readEnds.push_back(p[0]);
        } else {
            close(p[0]);
            refused++;
        }
    }
    ASSERT_EQ(refused, 5);
    std::string log = cap.takeAndGoOn();
    int firsts = 0, lines = 0;
    const std::regex first("mOutgoingQueue->mSetPayload\\(528\\) Fail\\. err\\(");
    const std::string count = "<BkDPassConn::mSendFd> mOutgoingQueue->mSetPayload Fail";
    EXPECT_EQ(transfersIn(log, first, count, &firsts, &lines), 1) << "the rest are counted\n"
                                                                  << log;
    mEntities.erase(std::find(mEntities.begin(), mEntities.end(), mE));
    bkDPassDestroy(mE);
    log += cap.take();
    EXPECT_EQ(transfersIn(log, first, count, &firsts, &lines), refused) << log;
    EXPECT_EQ(lines, 2) << log;
    for (int fd : readEnds)
        close(fd);
}
