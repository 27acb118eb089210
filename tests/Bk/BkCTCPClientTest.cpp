// Client connections: arguments and option conversion, connecting to a
// listener of the same loop (reported on a later pass, never inside the
// request), refused peers with their retry counts and spacing, UNIX-domain
// clients, and a disconnect while still connecting.
#include "BkCTCP.h"
#include "BkCTCPConnect.h"
#include "BkCTCPFixture.h"
#include "BkDrivenClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>

using ctcptest::Harness;

namespace {

char kLoop4[] = "127.0.0.1";
char kEmpty[] = "";

// A loopback port on which nothing listens.
xui16 closedPort() {
    // Binding with port 0, left by the memset, makes the kernel pick a free port, which
    // getsockname then reads back. The socket closes without ever calling listen, so a connect to
    // that port is refused. The result is in host order, as the requests take it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(s, (sockaddr*)&sa, sizeof(sa));
    getsockname(s, (sockaddr*)&sa, &len);
    close(s);
    return ntohs(sa.sin_port);
}

// Uses EXPECT because the bare return in ASSERT does not compile in a function that returns a
// value. A failed start therefore still reaches the caller, which has to check the result for
// null.
BkCTCPConn* listenTCP(Harness& h, xui16 port) {
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    BkCTCPConn* srv = nullptr;
    EXPECT_EQ(bkCTCPInitializeServer(h.mEnt, bkIPvModeV4, kLoop4, port, &h, &so, &srv),
              bkRtn_SUCCESS);
    return srv;
}

// Compares the record's address and does not look inside it, so it also works for a connection
// that has already been cleaned.
size_t countEvents(const Harness& h, BkCTCPConn* c, BkCTCPState s) {
    size_t n = 0;
    for (const ctcptest::Event& e : h.mEvents)
        if (e.conn == c && e.state == s)
            n++;
    return n;
}

} // namespace

TEST(CtcpClient, OptionsAndRefusedArguments) {
    BkCTCPReqConnOpt o;
    ASSERT_EQ(bkCTCPReqConnOptSetDefault(&o), bkRtn_SUCCESS);
    EXPECT_EQ(o.mPri, 1);
    EXPECT_EQ(o.mRetryNum, 0u);
    EXPECT_EQ(o.mRetryTout, 100u);
    EXPECT_EQ(o.mInprogressRetryTout, 20u);
    EXPECT_EQ(o.mIsSoftClose, uFalse);
    EXPECT_EQ(o.mForced, uFalse);
    EXPECT_EQ(o.mOnePollRcvNum, 1u);
    EXPECT_EQ(bkCTCPReqConnOptSetDefault(nullptr), bkRtn_BADARG);

    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPConn* c = nullptr;
    // From here each call spoils one argument and keeps the rest valid, so a bkRtn_BADARG can be
    // traced to that argument: entity, host, port 0, result pointer, options, then an IP mode
    // outside the enumeration.
    EXPECT_EQ(bkCTCPRequestConnection(nullptr, bkIPvModeV4, kLoop4, 1, nullptr, 0, nullptr, &o, &c),
              bkRtn_BADARG);
    EXPECT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, nullptr, 1, nullptr, 0, nullptr, &o, &c),
              bkRtn_BADARG);
    EXPECT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 0, nullptr, 0, nullptr, &o, &c),
              bkRtn_BADARG);
    EXPECT_EQ(
        bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 1, nullptr, 0, nullptr, &o, nullptr),
        bkRtn_BADARG);
    EXPECT_EQ(
        bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 1, nullptr, 0, nullptr, nullptr, &c),
        bkRtn_BADARG);
    EXPECT_EQ(bkCTCPRequestConnection(h.mEnt, (BkIPvMode)3, kLoop4, 1, nullptr, 0, nullptr, &o, &c),
              bkRtn_BADARG);
    char un[] = "/tmp/x.sock";
    // A UNIX-domain request needs a non-null local path, unlike the TCP form, where a null local
    // host is accepted. Callers without a path of their own pass kEmpty.
    EXPECT_EQ(bkCTCPRequestConnection(h.mEnt, un, nullptr, nullptr, &o, &c), bkRtn_BADARG);
    EXPECT_EQ(bkCTCPRequestConnection(nullptr, un, kEmpty, nullptr, &o, &c), bkRtn_BADARG);

    // Unresolvable names: the request fails at once, nothing remains, no event.
    char badHost[] = "no.such.host.invalid";
    // The top-level name "invalid" is reserved and never resolves, so the outcome does not depend
    // on the resolver in use. An unresolvable name gives bkRtn_BADVAL, distinct from the
    // bkRtn_BADARG of a malformed call.
    EXPECT_EQ(
        bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, badHost, 80, nullptr, 0, nullptr, &o, &c),
        bkRtn_BADVAL);
    // The local host is resolved too, even with local port 0, and its failure ends the request in
    // the same way.
    EXPECT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 80, badHost, 0, nullptr, &o, &c),
              bkRtn_BADVAL);
    // A name longer than its 47-character field is refused, not cut.
    std::string longName(60, 'a');
    EXPECT_EQ(
        bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, &longName[0], 80, nullptr, 0, nullptr, &o, &c),
        bkRtn_BADVAL);
    // No refused request may leave a record behind, and the pump gives a wrongly started attempt
    // time to show up as an event.
    EXPECT_EQ(h.holdNum(), 0u);
    h.pumpFor(20);
    EXPECT_TRUE(h.mEvents.empty());
    h.destroy();
}

TEST(CtcpClient, IntervalsAreConvertedPerKind) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    xui16 port = closedPort();
    // Options count in units of 10 ms, the record in ms. For TCP a retry interval below 100 is
    // raised to 100, so 50 gives 1000 and 150 gives 1500. The in-progress interval becomes 1 for
    // 0, 490 for 49, and 10 once it reaches 50. UNIX-domain values are just multiplied by ten, so
    // 50 gives 500 and 0 stays 0.
    struct Case {
        bool un;
        xui32 retryTout, inprogTout;
        xui32 wantRetry, wantInprog;
    } cases[] = {
        {false, 50, 0, 1000, 1},  {false, 150, 49, 1500, 490}, {false, 100, 50, 1000, 10},
        {true, 50, 50, 500, 500}, {true, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        BkCTCPReqConnOpt o;
        bkCTCPReqConnOptSetDefault(&o);
        o.mRetryTout = k.retryTout;
        o.mInprogressRetryTout = k.inprogTout;
        // Differs from the default of 1, so the check below proves that the option reached the
        // record.
        o.mOnePollRcvNum = 4;
        BkCTCPConn* c = nullptr;
        char path[] = "/tmp/nobody.sock";
        if (k.un) {
            // Succeeds although nobody serves the path: a refused attempt is not an error of the
            // request itself.
            ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, path, kEmpty, &h, &o, &c), bkRtn_SUCCESS);
            EXPECT_EQ(c->mConnType, bkCTCPConnTypeUnTCP);
            EXPECT_EQ(c->mInprogressRetryCount, 0u);
        } else {
            ASSERT_EQ(
                bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, port, nullptr, 0, &h, &o, &c),
                bkRtn_SUCCESS);
            EXPECT_EQ(c->mConnType, bkCTCPConnTypeTCP);
            EXPECT_EQ(c->mInprogressRetryCount, 19u);
            EXPECT_STREQ(c->mPortStr, std::to_string(port).c_str());
        }
        EXPECT_EQ(c->mRetryTout, k.wantRetry);
        EXPECT_EQ(c->mInprogressRetryTout, k.wantInprog);
        EXPECT_EQ(c->mChoice, bkCTCPChoiceClient);
        EXPECT_EQ(c->mState, bkCTCPStateINIT);
        EXPECT_EQ(c->mOnePollRcvNum, 4u);
        // The sensor timer exists while the connection is being set up; it is null again once the
        // state is CONNECTED.
        EXPECT_NE(c->mSensorTimer, nullptr);
        // Still connecting: the owner's request ends it without any event.
        EXPECT_EQ(bkCTCPRequestDisConn(h.mEnt, c), bkRtn_SUCCESS);
    }
    EXPECT_EQ(h.holdNum(), 0u);
    // Were a retry still pending for one of the ended records, it would fire during this pump and
    // leave an event.
    h.pumpFor(30);
    EXPECT_TRUE(h.mEvents.empty());
    h.destroy();
}

TEST(CtcpClient, ConnectsToListenerOfSameLoopOnLaterPass) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    BkCTCPConn* srv = listenTCP(h, 41001);
    ASSERT_NE(srv, nullptr);
    // The listener reports LISTEN from inside its initialisation, before any pass of the loop.
    // Clearing the list afterwards lets the empty check after the request speak for the client
    // alone.
    ASSERT_EQ(countEvents(h, srv, bkCTCPStateLISTEN), 1u);
    h.mEvents.clear();

    BkCTCPReqConnOpt o;
    bkCTCPReqConnOptSetDefault(&o);
    int tag = 7;
    BkCTCPConn* cli = nullptr;
    // Inside the callback the request's result is already in cli.
    BkCTCPConn* seenInCallback = nullptr;
    // cli is captured by reference, so the callback reads its value at the moment of the event.
    // Had CONNECTED come before the request stored its result, seenInCallback would have stayed
    // null.
    h.mOnEvent = [&](BkCTCPConn* c, BkCTCPState s) {
        if (s == bkCTCPStateCONNECTED && c->mChoice == bkCTCPChoiceClient)
            seenInCallback = cli;
    };
    ASSERT_EQ(
        bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 41001, nullptr, 0, &tag, &o, &cli),
        bkRtn_SUCCESS);
    EXPECT_TRUE(h.mEvents.empty());
    EXPECT_EQ(cli->mState, bkCTCPStateINIT);
    EXPECT_EQ(cli->mUserPtr, &tag);
    // The pass counter must have moved on by the time CONNECTED arrives, which shows that the loop
    // reported it and not the request.
    xui32 requestCycle = h.mCycle;

    ASSERT_TRUE(h.pumpUntil([&] { return countEvents(h, cli, bkCTCPStateCONNECTED) == 1; }));
    EXPECT_GT(h.mCycle, requestCycle);
    EXPECT_EQ(seenInCallback, cli);
    EXPECT_EQ(cli->mState, bkCTCPStateCONNECTED);
    EXPECT_EQ(cli->mSensorTimer, nullptr);
    EXPECT_EQ(cli->mIPvMode, bkIPvModeV4);
    EXPECT_EQ(ntohs(cli->mPeerAddr.mBkAddr.mIn4.sin_port), 41001);

    // The accepted side is a record of its own with its own CONNECTED event, which need not come
    // in the same pass as the client's, so it is awaited separately.
    ASSERT_TRUE(h.pumpUntil([&] {
        for (const ctcptest::Event& e : h.mEvents)
            if (e.state == bkCTCPStateCONNECTED && e.conn->mChoice == bkCTCPChoiceGClient)
                return true;
        return false;
    }));
    BkCTCPConn* acc = nullptr;
    for (const ctcptest::Event& e : h.mEvents)
        if (e.conn->mChoice == bkCTCPChoiceGClient)
            acc = e.conn;
    ASSERT_NE(acc, nullptr);
    // The accepted side's peer is the client's own address.
    EXPECT_EQ(std::memcmp(&acc->mPeerAddr.mBkAddr, &cli->mLocAddr.mBkAddr, sizeof(sockaddr_in)), 0);

    char ping[] = "ping";
    ASSERT_EQ(bkCTCPConnSend(cli, ping, 4, uTrue), bkRtn_SUCCESS);
    ASSERT_TRUE(h.pumpUntil([&] { return !h.mMsgs.empty(); }));
    EXPECT_EQ(h.mMsgs[0], "ping");
    // Listener, client and accepted connection each count as one.
    EXPECT_EQ(h.holdNum(), 3u);

    // With a local host the socket is bound to it and the local port; a
    // local port alone is ignored.
    BkCTCPConn* bound = nullptr;
    ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 41001, kLoop4, 41555, nullptr,
                                      &o, &bound),
              bkRtn_SUCCESS);
    BkCTCPConn* free = nullptr;
    ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, 41001, nullptr, 41556, nullptr,
                                      &o, &free),
              bkRtn_SUCCESS);
    // Both must be connected before the local ports are compared, since an unbound socket gets its
    // port during connect.
    ASSERT_TRUE(h.pumpUntil([&] {
        return countEvents(h, bound, bkCTCPStateCONNECTED) == 1 &&
               countEvents(h, free, bkCTCPStateCONNECTED) == 1;
    }));
    EXPECT_EQ(ntohs(bound->mLocAddr.mBkAddr.mIn4.sin_port), 41555);
    EXPECT_NE(ntohs(free->mLocAddr.mBkAddr.mIn4.sin_port), 41556);
    h.destroy();
}

TEST(CtcpClient, RefusedPeerFollowsRetryCountAndSpacing) {
    // Declared before the harness, so the service is set up under the driven clock and is gone
    // before the clock is.
    bktest::DrivenClock clock;
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    xui16 port = closedPort();
    struct Case {
        xui32 retryNum, retryTout;
        // The first attempt comes at once, so n attempts contain n - 1 waits: 2 tries at 150 give
        // 1500 ms, 3 at 100 give 2000 ms, and 1 gives 0. A count of 0 retries without end.
        int wantMs; // CANCEL after this many failed-attempt waits; -1: never
        BkCTCPConn* conn;
        int64_t cancelAt;
    } cases[] = {
        {1, 100, 0, nullptr, -1},
        {2, 150, 1500, nullptr, -1},
        {3, 100, 2000, nullptr, -1},
        {0, 100, -1, nullptr, -1},
    };
    // Finds the case by its record, which the request stores in k.conn. cancelAt stays -1 until a
    // CANCEL arrives.
    h.mOnEvent = [&](BkCTCPConn* c, BkCTCPState s) {
        for (Case& k : cases)
            if (k.conn == c && s == bkCTCPStateCANCEL)
                k.cancelAt = bktest::DrivenClock::elapsedMs();
    };
    const int64_t start = bktest::DrivenClock::elapsedMs();
    for (Case& k : cases) {
        BkCTCPReqConnOpt o;
        bkCTCPReqConnOptSetDefault(&o);
        o.mRetryNum = k.retryNum;
        o.mRetryTout = k.retryTout;
        ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, bkIPvModeV4, kLoop4, port, nullptr, 0, nullptr,
                                          &o, &k.conn),
                  bkRtn_SUCCESS);
    }
    // Longer than the latest expected CANCEL at 2000 ms, and long enough for the endless case to
    // be refused several times.
    h.advance(3000);
    for (Case& k : cases) {
        SCOPED_TRACE(k.retryNum);
        if (k.wantMs < 0) {
            EXPECT_EQ(countEvents(h, k.conn, bkCTCPStateCANCEL), 0u);
            EXPECT_EQ(k.conn->mState, bkCTCPStateINIT);
            continue;
        }
        ASSERT_EQ(countEvents(h, k.conn, bkCTCPStateCANCEL), 1u);
        EXPECT_GE(k.cancelAt - start, k.wantMs);
        EXPECT_LE(k.cancelAt - start, k.wantMs + 10); // a pass per attempt
        // The record is cleaned once the callback has returned.
        EXPECT_EQ(k.conn->mEntity, nullptr);
    }
    // One CANCEL for each limited case and nothing else: the single refused attempts raise no
    // event. The record still held is the endless one.
    EXPECT_EQ(h.mEvents.size(), 3u);
    EXPECT_EQ(h.holdNum(), 1u);
    h.destroy();
}

TEST(CtcpClient, UnixDomainClientConnectsAndRetries) {
    Harness h;
    ASSERT_TRUE(h.init(bkCTCPEntityNoHead));
    char srvPath[] = "/tmp/ctcp-cli-srv.sock";
    char cliPath[] = "/tmp/ctcp-cli-own.sock";
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    BkCTCPConn* srv = nullptr;
    ASSERT_EQ(bkCTCPInitializeServer(h.mEnt, srvPath, &h, &so, &srv), bkRtn_SUCCESS);

    BkCTCPReqConnOpt o;
    bkCTCPReqConnOptSetDefault(&o);
    o.mForced = uTrue;
    o.mIsSoftClose = uTrue; // not used for UNIX-domain clients
    BkCTCPConn* cli = nullptr;
    ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, srvPath, cliPath, nullptr, &o, &cli), bkRtn_SUCCESS);
    // Even with a listener ready on the same machine, CONNECTED waits for a later pass, as it does
    // for TCP.
    EXPECT_EQ(countEvents(h, cli, bkCTCPStateCONNECTED), 0u);
    EXPECT_EQ(cli->mIsSoftClose, uFalse);
    ASSERT_TRUE(h.pumpUntil([&] { return countEvents(h, cli, bkCTCPStateCONNECTED) == 1; }));
    EXPECT_STREQ(cli->mLocAddr.mUnAddr.sun_path, cliPath);
    EXPECT_STREQ(cli->mPeerAddr.mUnAddr.sun_path, srvPath);
    // A UNIX-domain connection has no IP version, so the mode is bkIPvModeAll.
    EXPECT_EQ(cli->mIPvMode, bkIPvModeAll);

    // A path without listener: refused attempts every 100 ms, CANCEL at the second.
    char none[] = "/tmp/ctcp-cli-none.sock";
    o.mForced = uFalse;
    o.mRetryNum = 2;
    // 10 units are 100 ms here, because the lower limit that TCP puts on this interval does not
    // apply to UNIX-domain clients.
    o.mRetryTout = 10;
    BkCTCPConn* lost = nullptr;
    // Created after the connected part, which ran without it, so the elapsed time below covers
    // just the refused attempts.
    bktest::DrivenClock clock;
    ASSERT_EQ(bkCTCPRequestConnection(h.mEnt, none, kEmpty, nullptr, &o, &lost), bkRtn_SUCCESS);
    ASSERT_TRUE(h.advanceUntil([&] { return countEvents(h, lost, bkCTCPStateCANCEL) == 1; }, 1000));
    // Two attempts enclose one wait of 100 ms; the upper bound leaves 5 ms for the passes that
    // carry them out.
    EXPECT_GE(bktest::DrivenClock::elapsedMs(), 100);
    EXPECT_LE(bktest::DrivenClock::elapsedMs(), 105);
    h.destroy();
}
