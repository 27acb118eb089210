// The hub's user port: registration, the watchdog, the dispatch of user
// messages, the control requests and the relay to spokes, driven by plain
// sockets playing the users.
#include "DhEntity.h"
#include "HaTestNode.h"
#include "SldCommTestDoor.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <sstream>

namespace {

using namespace sldtest;

// The fixture writes this address into mMyInfo and connectUser dials the same one, so the two must
// stay equal.
constexpr const char* kVcIp = "127.0.0.2";

// The HA topology comes from the environment, fixed before main runs.
hatest::NodeEnv g_nodeEnv;

// How many times the data house entered fn, from its entry traces.
int calls(const std::string& log, const std::string& fn) {
    // A line counts when it holds both the entry mark and the name between ":" and "(...)". The
    // colon and the bracket keep longer names out: asking for mInsertLoc does not count a line
    // with ":mInsertLocX(...)". The capture must run at a level that lets the entry traces
    // through, as with LOG_DEB1 in CtrlTblExecutedByTheHubAlone.
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("BEGIN FUNC.") != std::string::npos &&
            line.find(":" + fn + "(...)") != std::string::npos)
            n++;
    return n;
}

// The DOZOR the data house holds for an exact identity, {0, 0} when none.
SldPrcAddr locOf(DhEntity* dh, const char* key) {
    // Zeroed first, so that everything in the key record apart from the text is zero for the
    // search.
    SldTblKeyInfo k{};
    snprintf(k.mKey, sizeof(k.mKey), "%s", key);
    SldPrcAddr a{0, 0};
    // On a failed search the output is dropped and a fresh {0, 0} returned, so mInst 0 means "not
    // found" in the tests. Entries that are to be found therefore need a non-zero instance.
    if (dh == nullptr || dh->mSearchLoc(&k, &a) != uTrue)
        return SldPrcAddr{0, 0};
    return a;
}

// Adds the user port to the spoke fixture. A test plays a user with a plain socket: connectUser
// opens it, prc builds the registration, reg does both and takes the answer, and next reads later
// answers while the hub's loop is being run. Nothing reaches the hub or comes back unless the loop
// runs, so a check right after a send needs until, next or a fixed run before it.
class UserLink : public SpokeLink {
  protected:
    void SetUp() override {
        SpokeLink::SetUp();
        // Set before the port is enabled, so that the address is in place when the listener is
        // made.
        snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "%s", kVcIp);
        ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
        ASSERT_NE(mHub->mGetUserServer(), nullptr);
    }

    // Blocks in connect, yet the hub's loop need not run meanwhile: the kernel completes the
    // handshake for a listening socket. A good return therefore does not mean that the hub has
    // accepted the connection, and tests that depend on this wait for mUserPendingNum.
    int connectUser() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, kVcIp, &h.sin_addr);
        // A socket that failed to connect is closed here, because it has not been given to keep.
        if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
            close(fd);
            return -1;
        }
        return keep(fd);
    }
    // The instance travels in the message header and the host in the body; together with the type
    // they form the key of the user. The default ims is the type the hub accepts in these tests;
    // another one is refused.
    static std::string prc(SldPrcType type, xui8 inst, xui8 host, xui32 ims = sldIMSEntityPCSCF) {
        SldPrcInfo b{};
        b.mPrcType = type;
        b.mIMSEntType = ims;
        b.mHostID = host;
        snprintf(b.mBlkName, sizeof(b.mBlkName), "NOBLOCK");
        return msg(zurOraTypePrcInfo, inst, &b, sizeof(b));
    }
    // The next whole message on fd, or empty after a while.
    std::string next(int fd, long ms = 2000) {
        std::vector<std::string> got;
        until(
            [&] {
                // The wait goes in two steps, because the full length is known only once the
                // header is there. With a 24-byte header and mLen 76 it ends at 100 pending bytes.
                // The header is peeked, so the bytes stay in the socket and the check can be
                // repeated as more arrive.
                if (pending(fd) < (int)sizeof(ZurOraHeader))
                    return false;
                ZurOraHeader h;
                recv(fd, &h, sizeof(h), MSG_PEEK);
                return pending(fd) >= (int)(sizeof(h) + h.mLen);
            },
            ms);
        // Silence for the whole wait gives an empty string, which the size checks in the tests
        // then report.
        if (pending(fd) < (int)sizeof(ZurOraHeader))
            return std::string();
        ZurOraHeader h;
        recv(fd, &h, sizeof(h), MSG_PEEK);
        // Sized from the header, so that exactly one message is taken and a following one stays in
        // the socket for the next call.
        std::string s(sizeof(h) + h.mLen, '\0');
        size_t off = 0;
        while (off < s.size()) {
            // A stream socket may hand over less than was asked for, hence the loop. A closed
            // connection or an error ends it early and leaves the tail as zero bytes.
            ssize_t n = recv(fd, &s[off], s.size() - off, 0);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        return s;
    }
    // A user registered over the port; the answer is consumed.
    int reg(SldPrcType type, xui8 inst, xui8 host) {
        // Taking the answer here matters: left in the socket, it would be what the test's first
        // next returns in place of the reply to its own request. The size is checked with EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        int fd = connectUser();
        sendAll(fd, prc(type, inst, host));
        std::string a = next(fd);
        EXPECT_EQ(a.size(), 24u + sizeof(SldPrcInfo));
        return fd;
    }
    // The pointer leads into the string itself and no length is checked. It is good only while the
    // string lives unchanged, so it has to be fetched again after the string is assigned anew.
    template <typename T> static const T* body(const std::string& m) {
        return reinterpret_cast<const T*>(m.data() + sizeof(ZurOraHeader));
    }
    static const ZurOraHeader* head(const std::string& m) {
        return reinterpret_cast<const ZurOraHeader*>(m.data());
    }
    // Tests that count ticks or messages take the watchdog's ticks into
    // their own hands: the armed one-second timer would add a tick whenever
    // a loaded machine makes the test slower than a second.
    void ownTicks() { SldCommTestDoor::sStopWdog(mHub); }
    // Calls the timer handler directly, with the hub in mUserPtr as the handler expects it. Each
    // call is one watchdog tick, whatever time has passed.
    void tick() {
        BkTTm t{};
        t.mUserPtr = mHub;
        EXPECT_EQ(SldComm::sHandleWdog(&t), uTrue);
    }
    // The hub keeps users in two tables, this one and that of mGetUserPid. Tests compare both
    // counts, since a removal that missed one table would show only there.
    xui32 users() { return mHub->mGetUserUid()->mHoldBucket; }
    // Sends one table request and returns its answer. The instance is fixed at 4, so the tests
    // using it register as instance 4. mKeyNum carries the full size of keys, but just the first
    // ten are copied, which is what the record holds.
    std::string ctrlTbl(int fd, SldCtrlType type, SldPrcAddr dozor, std::vector<std::string> keys) {
        SldCtrlTbl t{};
        t.mCtrlType = type;
        t.mDOZOR = dozor;
        t.mKeyNum = (xui32)keys.size();
        for (size_t i = 0; i < keys.size() && i < 10; i++)
            snprintf(t.mKeyInfo[i].mKey, sizeof(t.mKeyInfo[i].mKey), "%s", keys[i].c_str());
        sendAll(fd, msg(zurOraTypeCtrlTbl, 4, &t, sizeof(t)));
        return next(fd);
    }
};

// Pins the layout that users see on the wire: a 24-byte header and a 76-byte body.
TEST_F(UserLink, PrcInfoAnswerBytes) {
    int fd = connectUser();
    sendAll(fd, prc(sldPrcTypeDOZOR, 4, 2));
    std::string a = next(fd);
    ASSERT_EQ(a.size(), 24u + 76u);
    const ZurOraHeader* h = head(a);
    // Six bytes are compared, the five characters of the mark and its closing zero.
    EXPECT_EQ(memcmp(h->mMsgVer.mMark, "SldC2", 6), 0);
    EXPECT_EQ(h->mMsgVer.mVerNum, 1);
    EXPECT_EQ(h->mMsgVer.mPatch, 2);
    EXPECT_EQ(h->mMsgType, zurOraTypePrcInfoRes);
    EXPECT_EQ(h->mLen, 76u);
    EXPECT_EQ(h->mUserIdx, 9u);
    EXPECT_EQ(h->mSrc.mVC, 0);
    // The answer is addressed to the source of the request. Instance 4 is what prc put in the
    // header; the worker test changes the source VC to 1 and then finds 1 here.
    EXPECT_EQ(h->mDest.mVC, 3);
    EXPECT_EQ(h->mDest.mInst, 4);
    const SldPrcInfo* b = body<SldPrcInfo>(a);
    // The body describes the hub and is no echo: the user sent type DOZOR and host 2, and gets
    // back ZIDIZ and host 7.
    EXPECT_EQ(b->mPrcType, sldPrcTypeZIDIZ);
    EXPECT_EQ(b->mIMSEntType, (xui32)sldIMSEntityPCSCF);
    EXPECT_EQ(b->mHostID, 7);
    EXPECT_STREQ(b->mBlkName, kHubName);
    EXPECT_EQ(users(), 1u);
    EXPECT_EQ(mHub->mGetUserPid()->mHoldEntry, 1u);
    // An unknown block leaves the segment's DOZOR fields alone.
    EXPECT_EQ(mApp->mDhMgr->mGetShmHead()->mMaxDozOrVc, 0u);
}

TEST_F(UserLink, RefusedRegistrationsCloseTheConnection) {
    // Each case differs in one field from a registration that would be accepted: the hub's own
    // type, a bare 9 as type, and a foreign IMS type.
    struct Case {
        SldPrcType type;
        xui32 ims;
    } cases[] = {{sldPrcTypeZIDIZ, sldIMSEntityPCSCF},
                 {(SldPrcType)9, sldIMSEntityPCSCF},
                 {sldPrcTypeApp, sldIMSEntitySCSCF}};
    for (const Case& c : cases) {
        int fd = connectUser();
        sendAll(fd, prc(c.type, 1, 1, c.ims));
        EXPECT_TRUE(until([&] { return peerClosed(fd); })) << c.type;
        EXPECT_EQ(users(), 0u);
    }
}

TEST_F(UserLink, UnregisteredMessagesAreDropped) {
    int fd = connectUser();
    SldCtrlThreshold t{1000, 200, 5, 90, 70};
    sendAll(fd, msg(zurOraTypeCtrlThreshold, 1, &t, sizeof(t)));
    sendAll(fd, msg(zurOraTypeWatchdog, 1, nullptr, 0));
    // That nothing arrives cannot be waited for, so the loop runs for a fixed time before the
    // checks.
    bktest::runFor(mWorld, 100);
    EXPECT_EQ(pending(fd), 0);
    EXPECT_FALSE(peerClosed(fd));
    // Had the threshold request been carried out, this level would be 900, which is 90 percent of
    // 1000.
    EXPECT_EQ(mApp->mDhMgr->mGetTraf()->mOnReg, 0u);
}

TEST_F(UserLink, WatchdogEchoedEvenWithWrongVersionAndOthersDropped) {
    ownTicks();
    int fd = reg(sldPrcTypeApp, 1, 1);
    SldUserInfo* u = nullptr;
    // The first user registered in a fresh hub is found under uid 1. The pointer is used to the
    // end of the test, which holds because this user stays registered.
    ASSERT_EQ(mHub->mGetUserUid()->mFind(1, &u), uTrue);
    sendAll(fd, msg(zurOraTypeWatchdog, 1, nullptr, 0, "XXXX9"));
    std::string a = next(fd);
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(head(a)->mMsgType, zurOraTypeWatchdog);
    // The echo carries the hub's own mark, not the wrong one that came in.
    EXPECT_EQ(memcmp(head(a)->mMsgVer.mMark, "SldC2", 5), 0);
    EXPECT_EQ(u->mMsgCnt, 1u);
    // Another message with a wrong mark: dropped, not counted.
    SldSetLdParams p{30};
    ULogCapture cap(LOG_MIN);
    sendAll(fd, msg(zurOraTypeSetLdParams, 1, &p, sizeof(p), "XXXX9"));
    bktest::runFor(mWorld, 100);
    EXPECT_NE(cap.take().find("ZurOra version is different"), std::string::npos);
    EXPECT_EQ(pending(fd), 0);
    EXPECT_EQ(u->mMsgCnt, 1u);
}

TEST_F(UserLink, SilentUserRemovedAtTheFourthTick) {
    ownTicks();
    int quiet = reg(sldPrcTypeDOZOR, 1, 1);
    int talky = reg(sldPrcTypeApp, 2, 1);
    for (int i = 1; i <= 4; i++) {
        // The talking user sends one message before each tick, and waiting for the echo proves
        // that the hub has counted it before the tick looks. The quiet one has sent nothing since
        // it registered.
        sendAll(talky, msg(zurOraTypeWatchdog, 2, nullptr, 0));
        ASSERT_EQ(next(talky).size(), 24u);
        tick();
        // The quiet user must outlast ticks 1 to 3; the count drops to one after the fourth.
        if (i < 4) {
            EXPECT_EQ(users(), 2u) << "tick " << i;
        }
    }
    EXPECT_EQ(users(), 1u);
    EXPECT_TRUE(until([&] { return peerClosed(quiet); }));
    EXPECT_FALSE(peerClosed(talky));
    EXPECT_EQ(mHub->mGetUserPid()->mHoldEntry, 1u);
}

TEST_F(UserLink, SameKeyReplacesTheEarlierUser) {
    int first = reg(sldPrcTypeDOZOR, 5, 2);
    // Started after the first registration, so the log holds nothing but the replacement.
    ULogCapture cap(LOG_WARN);
    int second = reg(sldPrcTypeDOZOR, 5, 2);
    std::string log = cap.take();
    EXPECT_TRUE(until([&] { return peerClosed(first); }));
    EXPECT_FALSE(peerClosed(second));
    EXPECT_EQ(users(), 1u);
    EXPECT_EQ(mHub->mGetUserPid()->mHoldEntry, 1u);
    // The key is printed as type, instance and host, here DOZOR, 5 and 2. The following check
    // makes sure that the new user already existed when the line was written.
    EXPECT_NE(log.find("user replaced [user=sldPrcTypeDOZOR:5:2][old="), std::string::npos) << log;
    EXPECT_EQ(log.find("[new=NULL]"), std::string::npos) << log;
    // The key names the newer user: it still gets answers.
    SldSetLdParams p{12};
    sendAll(second, msg(zurOraTypeSetLdParams, 5, &p, sizeof(p)));
    EXPECT_EQ(head(next(second))->mMsgType, zurOraTypeSetLdParamsRes);
}

// First the same key is sent again, then a different one, both over one connection. Either way the
// old registration goes, but the connection must stay, since the new registration lives on it.
TEST_F(UserLink, SecondPrcInfoOnOneConnectionReplacesItsRegistration) {
    int fd = reg(sldPrcTypeApp, 3, 1);
    sendAll(fd, prc(sldPrcTypeApp, 3, 1));
    EXPECT_EQ(next(fd).size(), 100u);
    sendAll(fd, prc(sldPrcTypeDOZOR, 3, 1));
    EXPECT_EQ(next(fd).size(), 100u);
    EXPECT_FALSE(peerClosed(fd));
    EXPECT_EQ(users(), 1u);
    EXPECT_EQ(mHub->mGetUserPid()->mHoldEntry, 1u);
}

TEST_F(UserLink, OnlyOneErrorHandler) {
    int eh = reg(sldPrcTypeERRHdler, 1, 1);
    ASSERT_NE(mHub->mGetEhUser(), nullptr);
    ULogCapture cap(LOG_WARN);
    int second = connectUser();
    // Instance 2 gives this one a key of its own, so it is no replacement of the same user. The
    // newcomer is refused and the first handler stays.
    sendAll(second, prc(sldPrcTypeERRHdler, 2, 1));
    EXPECT_TRUE(until([&] { return peerClosed(second); }));
    EXPECT_NE(cap.take().find("error handling user-application alerady exist"), std::string::npos);
    EXPECT_FALSE(peerClosed(eh));
    // Once the first leaves, the place is free again.
    forget(eh);
    // The hub notices the closed socket only when its loop runs. Registering before that would
    // meet the refusal seen above.
    ASSERT_TRUE(until([&] { return mHub->mGetEhUser() == nullptr; }));
    reg(sldPrcTypeERRHdler, 2, 1);
    EXPECT_NE(mHub->mGetEhUser(), nullptr);
}

TEST_F(UserLink, DisableClosesEveryUserAndEnableTwiceKeepsThePort) {
    BkCTCPConn* lis = mHub->mGetUserServer();
    ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
    // Enabling an open port succeeds and keeps the same listener object, so nothing is bound anew.
    EXPECT_EQ(mHub->mGetUserServer(), lis);
    int a = reg(sldPrcTypeApp, 1, 1);
    int d = reg(sldPrcTypeDOZOR, 1, 1);
    // A connection that never registered goes with the port too.
    int u = connectUser();
    // The connect has returned, but the hub may not have accepted yet; without this wait the
    // disable could come first and the test would miss the unregistered case.
    ASSERT_TRUE(until([&] { return mHub->mUserPendingNum() == 1u; }));
    mHub->mActUserComm(uFalse);
    // The listener, the watchdog timer and the users are gone as soon as the call returns. The
    // peers see the close once the loop has run.
    EXPECT_EQ(mHub->mGetUserServer(), nullptr);
    EXPECT_EQ(mHub->mGetWdogTmid(), 0u);
    EXPECT_EQ(users(), 0u);
    EXPECT_TRUE(until([&] { return peerClosed(a) && peerClosed(d) && peerClosed(u); }));
    EXPECT_EQ(mHub->mUserPendingNum(), 0u);
}

// Peers that connect and never register cannot hold the hub's descriptors:
// past the bound the longest waiting is closed, and each is closed at the
// fourth watchdog tick without a PrcInfo. Users that do register are not
// touched, and one still registers while the port is full of idle peers.
TEST_F(UserLink, UnregisteredConnectionsAreBounded) {
    ownTicks();
    const int extra = 3;
    std::vector<int> idle;
    for (int i = 0; i < SLD_PENDING_MAX + extra; i++) {
        idle.push_back(connectUser());
        // One at a time, so that the arrival order is the connect order.
        ASSERT_TRUE(until(
            [&] { return mHub->mUserPendingNum() == (xui32)std::min(i + 1, SLD_PENDING_MAX); }));
    }
    // The three earliest must be closed and get a long wait. The others must still be open, and
    // since a wait for something that does not happen runs its full time, they get just 5 ms each.
    for (int i = 0; i < (int)idle.size(); i++)
        EXPECT_EQ(until([&] { return peerClosed(idle[i]); }, i < extra ? 3000 : 5), i < extra)
            << "idle connection " << i;

    ULogCapture cap(LOG_WARN);
    // Connecting to the full port pushes out idle[3], now the longest waiting. Once registered,
    // the newcomer no longer counts as waiting, which leaves SLD_PENDING_MAX - 1.
    int talky = reg(sldPrcTypeApp, 2, 1);
    EXPECT_EQ(users(), 1u);
    EXPECT_TRUE(until([&] { return peerClosed(idle[extra]); }));
    // The capture goes on after this, because the message for expired connections is looked for in
    // it at the end.
    EXPECT_NE(cap.takeAndGoOn().find("unregistered user connection closed: too many waiting"),
              std::string::npos);
    EXPECT_EQ(mHub->mUserPendingNum(), (xui32)SLD_PENDING_MAX - 1);

    // Silent ones go at the fourth tick; one that keeps talking stays.
    int late = connectUser();
    ASSERT_TRUE(until([&] { return mHub->mUserPendingNum() == (xui32)SLD_PENDING_MAX; }));
    // The port was filled again by late, so this one pushes out idle[4] and becomes the youngest
    // in the list.
    int chatty = connectUser();
    ASSERT_TRUE(until([&] { return peerClosed(idle[extra + 1]); }));
    for (int t = 1; t <= SLD_USER_PENDING_TICKS; t++) {
        sendAll(talky, msg(zurOraTypeWatchdog, 2, nullptr, 0));
        ASSERT_EQ(next(talky).size(), 24u);
        // A watchdog message from an unregistered peer gets no answer, but it keeps the connection
        // from being closed as silent. The run that follows lets the hub read it before the tick.
        sendAll(chatty, msg(zurOraTypeWatchdog, 3, nullptr, 0));
        bktest::runFor(mWorld, 20);
        tick();
        bktest::runFor(mWorld, 20);
        if (t < SLD_USER_PENDING_TICKS) {
            EXPECT_FALSE(peerClosed(late)) << "tick " << t;
        }
    }
    EXPECT_TRUE(until([&] { return peerClosed(late); }));
    EXPECT_FALSE(peerClosed(chatty));
    // Of the waiting connections just chatty is left: late and the remaining idle ones went at the
    // same tick.
    EXPECT_EQ(mHub->mUserPendingNum(), 1u);
    EXPECT_NE(cap.take().find("no PrcInfo in time"), std::string::npos);
    EXPECT_FALSE(peerClosed(talky));
    EXPECT_EQ(users(), 1u);
}

// No worker is linked, so the hub works on its own tables and answers itself. The steps build on
// one another: alice moves from instance 4 to 6 and is then found and deleted, while bob stays
// with 4 throughout.
TEST_F(UserLink, CtrlTblExecutedByTheHubAlone) {
    DhEntity* dh = mApp->mDhMgr;
    ASSERT_NE(dh, nullptr);
    int fd = reg(sldPrcTypeDOZOR, 4, 1);
    SldPrcAddr me{3, 4}, other{3, 6};
    ULogCapture cap(LOG_DEB1, LOG_APP);
    std::string a = ctrlTbl(fd, sldCtrlTypeInsert, me, {"alice", "bob"});
    ASSERT_EQ(a.size(), 24u + sizeof(SldCtrlTblRes));
    const SldCtrlTblRes* r = body<SldCtrlTblRes>(a);
    EXPECT_EQ(head(a)->mMsgType, zurOraTypeCtrlTblRes);
    EXPECT_EQ(r->mKeyNum, 2u);
    EXPECT_EQ(r->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_EQ(r->mKeyInfoRes[1].mResult, uTrue);
    EXPECT_STREQ(r->mKeyInfoRes[1].mKey, "bob");
    // One write for each of the two keys. takeAndGoOn hands out the log so far, so the next count
    // covers the next request alone.
    EXPECT_EQ(calls(cap.takeAndGoOn(), "mInsertLoc"), 2);
    EXPECT_EQ(locOf(dh, "alice").mInst, 4);
    EXPECT_EQ(locOf(dh, "bob").mVC, 3);

    // Again for the same DOZOR: a success without a write.
    a = ctrlTbl(fd, sldCtrlTypeInsert, me, {"alice"});
    // Assigning to a may have moved its bytes, so r is taken again after every request.
    r = body<SldCtrlTblRes>(a);
    EXPECT_EQ(r->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_EQ(r->mKeyInfoRes[0].mAlreadyDOZOR.mInst, 4);
    EXPECT_EQ(calls(cap.takeAndGoOn(), "mInsertLoc"), 0);

    // For another DOZOR: overwritten, the previous one shown.
    a = ctrlTbl(fd, sldCtrlTypeInsert, other, {"alice"});
    r = body<SldCtrlTblRes>(a);
    EXPECT_EQ(r->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_EQ(r->mKeyInfoRes[0].mAlreadyDOZOR.mInst, 4);
    EXPECT_EQ(calls(cap.take(), "mInsertLoc"), 1);
    EXPECT_EQ(locOf(dh, "alice").mInst, 6);

    a = ctrlTbl(fd, sldCtrlTypeSearch, me, {"alice", "carol"});
    r = body<SldCtrlTblRes>(a);
    EXPECT_EQ(r->mKeyInfoRes[0].mResult, uTrue);
    // A search reports the DOZOR it found in the same field that an insert uses for the previous
    // holder.
    EXPECT_EQ(r->mKeyInfoRes[0].mAlreadyDOZOR.mInst, 6);
    EXPECT_EQ(r->mKeyInfoRes[1].mResult, uFalse);

    // The request names instance 4 although alice now belongs to 6, and the delete still succeeds:
    // the key decides, not the DOZOR in the request. carol was never inserted and fails on her
    // own, without spoiling alice's result.
    a = ctrlTbl(fd, sldCtrlTypeDelete, me, {"alice", "carol"});
    r = body<SldCtrlTblRes>(a);
    EXPECT_EQ(r->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_EQ(r->mKeyInfoRes[1].mResult, uFalse);
    EXPECT_EQ(locOf(dh, "alice").mInst, 0);
    EXPECT_EQ(locOf(dh, "bob").mInst, 4);

    // A request without keys is still answered, with a count of zero.
    a = ctrlTbl(fd, sldCtrlTypeSearch, me, {});
    EXPECT_EQ(body<SldCtrlTblRes>(a)->mKeyNum, 0u);
}

TEST_F(UserLink, CtrlTblWildcardKeysGoToTheirOwnTable) {
    DhEntity* dh = mApp->mDhMgr;
    int fd = reg(sldPrcTypeDOZOR, 4, 1);
    SldCtrlTbl t{};
    t.mCtrlType = sldCtrlTypeInsert;
    t.mDOZOR = SldPrcAddr{3, 4};
    t.mKeyNum = 1;
    t.mKeyInfo[0].mIsWCard = uTrue;
    // A regular expression between two "!" marks. It covers sip:123, which starts with "sip:1".
    strcpy(t.mKeyInfo[0].mKey, "!sip:1.*!");
    sendAll(fd, msg(zurOraTypeCtrlTbl, 4, &t, sizeof(t)));
    std::string a = next(fd);
    ASSERT_EQ(a.size(), 24u + sizeof(SldCtrlTblRes));
    EXPECT_EQ(body<SldCtrlTblRes>(a)->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_EQ(body<SldCtrlTblRes>(a)->mKeyInfoRes[0].mIsWCard, uTrue);
    // Not an exact identity; an identity it covers finds it.
    EXPECT_EQ(locOf(dh, "!sip:1.*!").mInst, 0);
    SldPrcAddr got{0, 0};
    Boolean wc = uFalse;
    xc8 id[] = "sip:123";
    // This form of the search takes a plain identity and reports through wc whether a wildcard
    // entry matched.
    EXPECT_EQ(dh->mSearchLoc(id, (xui32)strlen(id), &got, &wc, nullptr), uTrue);
    EXPECT_EQ(got.mInst, 4);
    EXPECT_EQ(wc, uTrue);

    // The rest of the record is sent unchanged, with the wildcard flag still set, so the delete
    // names the same entry as the insert.
    t.mCtrlType = sldCtrlTypeDelete;
    sendAll(fd, msg(zurOraTypeCtrlTbl, 4, &t, sizeof(t)));
    a = next(fd);
    EXPECT_EQ(body<SldCtrlTblRes>(a)->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_NE(dh->mSearchLoc(id, (xui32)strlen(id), &got, &wc, nullptr), uTrue);
}

TEST_F(UserLink, CountsOverTheRecordsAreClamped) {
    int fd = reg(sldPrcTypeDOZOR, 4, 1);
    SldCtrlTbl t{};
    t.mCtrlType = sldCtrlTypeSearch;
    // The count is just a claim of the sender: 4294967280 keys in a record that has room for ten.
    // The hub must work with its own limit and answer for ten.
    t.mKeyNum = 0xFFFFFFF0u;
    ULogCapture cap(LOG_WARN);
    sendAll(fd, msg(zurOraTypeCtrlTbl, 4, &t, sizeof(t)));
    std::string a = next(fd);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(body<SldCtrlTblRes>(a)->mKeyNum, 10u);

    SldCtrlAllowIP ip{};
    ip.mIMSEntType = sldIMSEntityPCSCF;
    ip.mIsSet = uTrue;
    ip.mNum = 1000;
    // Fills every place, so that a good result at index 31 shows the clamped count still reaches
    // the last address.
    for (int i = 0; i < 32; i++)
        snprintf(ip.mIPAddr[i], 46, "10.0.0.%d", i);
    sendAll(fd, msg(zurOraTypeCtrlAllowIP, 4, &ip, sizeof(ip)));
    a = next(fd);
    ASSERT_EQ(a.size(), 24u + sizeof(SldCtrlAllowIPRes));
    const SldCtrlAllowIPRes* r = body<SldCtrlAllowIPRes>(a);
    EXPECT_EQ(r->mNum, 32u);
    EXPECT_EQ(r->mResult[31], uTrue);
    std::string log = cap.take();
    EXPECT_NE(log.find("mKeyNum 4294967280 over 10"), std::string::npos) << log;
    EXPECT_NE(log.find("mNum 1000 over 32"), std::string::npos) << log;
}

TEST_F(UserLink, CtrlAllowIPIsIdempotent) {
    int fd = reg(sldPrcTypeApp, 1, 1);
    // Sends a request for one address and returns its result. The set flag chooses between adding
    // and removing.
    auto send = [&](Boolean set, xui32 ims) {
        SldCtrlAllowIP ip{};
        ip.mIMSEntType = ims;
        ip.mIsSet = set;
        ip.mNum = 1;
        strcpy(ip.mIPAddr[0], "192.0.2.9");
        sendAll(fd, msg(zurOraTypeCtrlAllowIP, 1, &ip, sizeof(ip)));
        std::string a = next(fd);
        EXPECT_STREQ(body<SldCtrlAllowIPRes>(a)->mIPAddr[0], "192.0.2.9");
        return body<SldCtrlAllowIPRes>(a)->mResult[0];
    };
    // Adding an address that is already there, and removing one that is already gone, both count
    // as success. The search between the steps shows the real state of the list.
    EXPECT_EQ(send(uTrue, sldIMSEntityPCSCF), uTrue);
    EXPECT_EQ(send(uTrue, sldIMSEntityPCSCF), uTrue);
    EXPECT_EQ(mApp->mDhMgr->mSearchWhiteList((xc8*)"192.0.2.9"), uTrue);
    EXPECT_EQ(send(uFalse, sldIMSEntitySCSCF), uFalse); // foreign type: nothing done
    EXPECT_EQ(mApp->mDhMgr->mSearchWhiteList((xc8*)"192.0.2.9"), uTrue);
    EXPECT_EQ(send(uFalse, sldIMSEntityPCSCF), uTrue);
    EXPECT_EQ(send(uFalse, sldIMSEntityPCSCF), uTrue);
    EXPECT_NE(mApp->mDhMgr->mSearchWhiteList((xc8*)"192.0.2.9"), uTrue);
}

TEST_F(UserLink, ThresholdsDeriveTheLevels) {
    int fd = reg(sldPrcTypeApp, 1, 1);
    // The last two inputs are percentages of the first two. In the first case 90 percent of 1000
    // and 200 gives 900 and 180, and 70 percent gives 700 and 140. In the second case zero
    // percentages leave the levels at the full 1000 and 200.
    struct Case {
        SldCtrlThreshold in;
        xui32 onReg, onInit, offReg, offInit;
    } cases[] = {{{1000, 200, 5, 90, 70}, 900, 180, 700, 140},
                 {{1000, 200, 5, 0, 0}, 1000, 200, 1000, 200}};
    for (const Case& c : cases) {
        sendAll(fd, msg(zurOraTypeCtrlThreshold, 1, &c.in, sizeof(c.in)));
        std::string a = next(fd);
        ASSERT_EQ(a.size(), 24u + sizeof(SldCtrlThresholdRes));
        EXPECT_EQ(body<SldCtrlThresholdRes>(a)->mResult, uTrue);
        EXPECT_EQ(body<SldCtrlThresholdRes>(a)->mInfo.mCongOnset, c.in.mCongOnset);
        // The levels are read from the data house itself, since the answer only repeats the input.
        SldTrafStatus* t = mApp->mDhMgr->mGetTraf();
        EXPECT_EQ(t->mOnReg, c.onReg);
        EXPECT_EQ(t->mOnInitReq, c.onInit);
        EXPECT_EQ(t->mOffReg, c.offReg);
        EXPECT_EQ(t->mOffInitReq, c.offInit);
        EXPECT_EQ(t->mThreshold.mDuration, 5u);
    }
}

TEST_F(UserLink, NoSpokeFailsTheConnectRequestAtOnce) {
    int fd = reg(sldPrcTypeApp, 1, 1);
    SldCtrlExtTCPTp r{};
    r.mIsConnect = uTrue;
    strcpy(r.mDest.mIPAddr, "192.0.2.1");
    ULogCapture cap(LOG_MIN);
    sendAll(fd, msg(zurOraTypeCtrlExtTCPTp, 1, &r, sizeof(r)));
    std::string a = next(fd);
    EXPECT_NE(cap.take().find("FAIL! no avaliable Spoke"), std::string::npos);
    ASSERT_EQ(a.size(), 24u + 120u);
    EXPECT_EQ(head(a)->mMsgType, zurOraTypeCtrlExtTCPTpRes);
    EXPECT_EQ(body<SldCtrlExtTCPTpRes>(a)->mResult, uFalse);
    // The answer carries the request back, so the user can tell which destination failed.
    EXPECT_STREQ(body<SldCtrlExtTCPTpRes>(a)->mInfo.mDest.mIPAddr, "192.0.2.1");
    // A disconnect request without a connection record fails the same way.
    r.mIsConnect = uFalse;
    sendAll(fd, msg(zurOraTypeCtrlExtTCPTp, 1, &r, sizeof(r)));
    EXPECT_EQ(body<SldCtrlExtTCPTpRes>(next(fd))->mResult, uFalse);
}

TEST_F(UserLink, RelayRoundRobinCountsDown) {
    // The position is shared by the process: bring it to 15 first with a
    // slot that has no connection (that relay fails and clears the slot).
    SldCommTestDoor::sFakeValidSlot(mHub, 15);
    SldOutSIPMsg o{};
    o.mProt = sldTpProtUDP;
    ZurOra* z = new ZurOra;
    // Only the header and the fixed fields before mSIPMsg are filled in, and mLen stops there as
    // well: a relay message without any SIP text.
    memset(z, 0, sizeof(ZurOraHeader));
    z->mHeader.mMsgType = zurOraTypeOutSIPMsg;
    z->mHeader.mLen = offsetof(SldOutSIPMsg, mSIPMsg);
    memcpy(&z->mBody.mOutSIPMsg, &o, offsetof(SldOutSIPMsg, mSIPMsg));
    EXPECT_EQ(mHub->mBypassUser2Spoke(z), uFalse);
    // The relay does not take over the message; the caller still has to free it.
    delete z;
    EXPECT_EQ(mHub->mGetSpoke(15)->mIsValid, uFalse);

    int t3, d3, t7, d7;
    spoke(3, &t3, &d3);
    spoke(7, &t7, &d7);
    // Clears whatever the spokes' own start left in the sockets, so that pending bytes below can
    // come only from the relay.
    drain(t3);
    drain(t7);
    int fd = reg(sldPrcTypeApp, 1, 1);
    std::string sip = "OPTIONS sip:x SIP/2.0\r\n\r\n";
    std::vector<char> b(offsetof(SldOutSIPMsg, mSIPMsg) + sip.size());
    o.mSIPMsgLen = (xui32)sip.size();
    memcpy(b.data(), &o, offsetof(SldOutSIPMsg, mSIPMsg));
    // The text follows directly after the fixed fields, and the message is only as long as the
    // text needs.
    memcpy(b.data() + offsetof(SldOutSIPMsg, mSIPMsg), sip.data(), sip.size());
    std::string order;
    for (int i = 0; i < 4; i++) {
        sendAll(fd, msg(zurOraTypeOutSIPMsg, 1, b.data(), (xui32)b.size()));
        // Waits for each message before the next is sent; otherwise the order in which the spokes
        // were chosen could not be told.
        ASSERT_TRUE(until([&] { return pending(t3) > 0 || pending(t7) > 0; }));
        if (pending(t7) > 0) {
            order += "7";
            EXPECT_EQ(drain(t7).front().size(), 24u + b.size());
        } else {
            order += "3";
            drain(t3);
        }
    }
    // Counting down from 15, slot 7 is the first with a connection, then 3. Below 3 there is none,
    // so the position wraps round and meets 7 and 3 again.
    EXPECT_EQ(order, "7373");
}

TEST_F(UserLink, CongStatusReachesApplicationsOnly) {
    int a1 = reg(sldPrcTypeApp, 1, 1);
    int a2 = reg(sldPrcTypeApp, 2, 1);
    int d = reg(sldPrcTypeDOZOR, 1, 1);
    timeval tv{1234, 5};
    // Raised directly on the hub, without any traffic. Both applications get the message; the
    // DOZOR is checked after a further run, when a message to it would have arrived.
    mHub->hCongStatus(uTrue, uTrue, tv);
    for (int fd : {a1, a2}) {
        std::string m = next(fd);
        ASSERT_EQ(m.size(), 24u + sizeof(SldCongStatus));
        EXPECT_EQ(body<SldCongStatus>(m)->mIsREGISTER, uTrue);
        EXPECT_EQ(body<SldCongStatus>(m)->mTime.tv_sec, 1234);
    }
    bktest::runFor(mWorld, 50);
    EXPECT_EQ(pending(d), 0);
}

TEST_F(UserLink, DomainAndStatsAndLdParams) {
    int fd = reg(sldPrcTypeApp, 1, 1);
    SldSetDomain sd{};
    sd.mIMSEntType = sldIMSEntitySCSCF;
    strcpy(sd.mDomain, "example.net");
    sendAll(fd, msg(zurOraTypeSetDomain, 1, &sd, sizeof(sd)));
    bktest::runFor(mWorld, 100);
    EXPECT_EQ(pending(fd), 0); // foreign type: no answer
    sd.mIMSEntType = sldIMSEntityPCSCF;
    sendAll(fd, msg(zurOraTypeSetDomain, 1, &sd, sizeof(sd)));
    std::string a = next(fd);
    ASSERT_EQ(a.size(), 24u + 52u);
    EXPECT_STREQ(mApp->mDhMgr->mGetLdParams()->mDomain, "example.net");

    sendAll(fd, msg(zurOraTypeGetExtTpStats, 1, nullptr, 0));
    // The answer has its full fixed size even with no entry in it, and is already marked as the
    // last.
    a = next(fd);
    ASSERT_EQ(a.size(), 24u + 4288u);
    EXPECT_EQ(body<SldGetExtTpStatsRes>(a)->mIsLast, uTrue);
    EXPECT_EQ(body<SldGetExtTpStatsRes>(a)->mExtTpNum, 0u);

    SldSetLdParams p{45};
    sendAll(fd, msg(zurOraTypeSetLdParams, 1, &p, sizeof(p)));
    a = next(fd);
    // The answer repeats the value, and the next check shows that it was stored as well.
    EXPECT_EQ(body<SldSetLdParams>(a)->mTcpMinKeepTime, 45u);
    EXPECT_EQ(mApp->mDhMgr->mGetLdParams()->mTcpMinKeepTime, 45u);
}

TEST_F(UserLink, LocExtTpUdpGoesToEverySpokeAfterTheAnswer) {
    int t2, d2, t9, d9;
    spoke(2, &t2, &d2);
    spoke(9, &t9, &d9);
    drain(t2);
    drain(t9);
    int fd = reg(sldPrcTypeApp, 1, 1);
    SldCtrlLocExtTp r{};
    r.mIMSEntType = sldIMSEntityPCSCF;
    r.mProt = sldTpProtUDP;
    r.mIPver = bkIPvModeV4;
    r.mListen.mPort = 5060;
    strcpy(r.mListen.mIPAddr, "127.0.0.1");
    sendAll(fd, msg(zurOraTypeCtrlLocExtTp, 1, &r, sizeof(r)));
    std::string a = next(fd);
    ASSERT_EQ(a.size(), 24u + sizeof(SldCtrlLocExtTpRes));
    EXPECT_EQ(body<SldCtrlLocExtTpRes>(a)->mResult, uTrue);
    ASSERT_TRUE(until([&] { return pending(t2) > 0 && pending(t9) > 0; }));
    // Each spoke gets a copy addressed to its own slot, so the instance in the header differs: 2
    // here and 9 below.
    EXPECT_EQ(head(drain(t2).back())->mDest.mInst, 2);
    EXPECT_EQ(head(drain(t9).back())->mDest.mInst, 9);

    // Closing an address without a record, with a listener named: refused,
    // nothing opened, nothing to the spokes.
    strcpy(r.mClose.mIPAddr, "127.0.0.1");
    r.mClose.mPort = 5999;
    r.mListen.mPort = 6000;
    sendAll(fd, msg(zurOraTypeCtrlLocExtTp, 1, &r, sizeof(r)));
    a = next(fd);
    EXPECT_EQ(body<SldCtrlLocExtTpRes>(a)->mResult, uFalse);
    bktest::runFor(mWorld, 50);
    EXPECT_EQ(pending(t2), 0);
    SldTrspSvr* rec = nullptr;
    SldTpAddr l{};
    l.mPort = 6000;
    strcpy(l.mIPAddr, "127.0.0.1");
    // The search for port 6000 has to fail: the refused close must also stop the listener named
    // beside it.
    EXPECT_NE(mApp->mDhMgr->mSearchTrsp(sldTpProtUDP, &l, &rec), uTrue);
}

// A user that resets its connection right after the request: the answer
// fails and removes it, which ends the connection and clears its read
// buffer; the spokes still get the request as it came.
TEST_F(UserLink, LocExtTpUdpReachesTheSpokesWhenTheAnswerFails) {
    int t2, d2;
    spoke(2, &t2, &d2);
    drain(t2);
    int fd = reg(sldPrcTypeApp, 1, 1);
    SldCtrlLocExtTp r{};
    r.mIMSEntType = sldIMSEntityPCSCF;
    r.mProt = sldTpProtUDP;
    r.mIPver = bkIPvModeV4;
    r.mListen.mPort = 5070;
    strcpy(r.mListen.mIPAddr, "127.0.0.1");
    sendAll(fd, msg(zurOraTypeCtrlLocExtTp, 1, &r, sizeof(r)));
    // With linger on and a time of zero, closing the socket resets the connection instead of
    // ending it in order, so the hub can no longer deliver its answer.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    forget(fd);
    ASSERT_TRUE(until([&] { return pending(t2) > 0; }));
    std::vector<std::string> got = drain(t2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(head(got[0])->mMsgType, zurOraTypeCtrlLocExtTp);
    // The full size and the unharmed address show that the relayed copy did not suffer when the
    // read buffer was cleared.
    ASSERT_EQ(got[0].size(), 24u + sizeof(SldCtrlLocExtTp));
    EXPECT_EQ(head(got[0])->mDest.mInst, 2);
    EXPECT_STREQ(body<SldCtrlLocExtTp>(got[0])->mListen.mIPAddr, "127.0.0.1");
}

// With the database worker linked the hub only forwards; the worker's
// answer comes back through the hub to the DOZOR that asked.
class UserViaWorker : public UserLink {
  protected:
    void SetUp() override {
        UserLink::SetUp();
        mHa.open(mWorld); // cluster 1: server 2 on host 2 is active
    }
    // The reverse of the set-up: what was opened last on mWorld is closed before the base fixture
    // is taken down.
    void TearDown() override {
        mHa.close();
        UserLink::TearDown();
    }
    // Rewrites the source VC of a finished message to 1, leaving the rest as it was. The header is
    // copied out and back, so nothing is assumed about the alignment of the string's bytes.
    static std::string fromVc1(std::string m) {
        ZurOraHeader h;
        memcpy(&h, m.data(), sizeof(h));
        h.mSrc.mVC = 1;
        memcpy(&m[0], &h, sizeof(h));
        return m;
    }
    hatest::RemoteActiveHa mHa;
};

TEST_F(UserViaWorker, CtrlTblRelayedThroughTheWorker) {
    mWorker = newApp(1);
    ASSERT_NE(mWorker->mCommMgr, nullptr);
    // The hub must have its link to the worker before the request goes out; without one it would
    // execute the request itself, as in CtrlTblExecutedByTheHubAlone.
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    int fd = connectUser();
    sendAll(fd, fromVc1(prc(sldPrcTypeDOZOR, 5, 2)));
    ASSERT_EQ(next(fd).size(), 100u);

    SldCtrlTbl t{};
    t.mCtrlType = sldCtrlTypeInsert;
    t.mDOZOR = SldPrcAddr{1, 5};
    t.mKeyNum = 1;
    strcpy(t.mKeyInfo[0].mKey, "dave");
    sendAll(fd, fromVc1(msg(zurOraTypeCtrlTbl, 5, &t, sizeof(t))));
    std::string a = next(fd);
    ASSERT_EQ(a.size(), 24u + sizeof(SldCtrlTblRes));
    EXPECT_EQ(head(a)->mMsgType, zurOraTypeCtrlTblRes);
    EXPECT_EQ(head(a)->mUserIdx, 9u);
    // The answer made by the worker still has to reach the user that asked, at VC 1 and instance
    // 5.
    EXPECT_EQ(head(a)->mDest.mVC, 1);
    EXPECT_EQ(head(a)->mDest.mInst, 5);
    EXPECT_EQ(body<SldCtrlTblRes>(a)->mKeyInfoRes[0].mResult, uTrue);
    EXPECT_STREQ(body<SldCtrlTblRes>(a)->mKeyInfoRes[0].mKey, "dave");
    // The entry is looked up through the worker's own data house, which shows that the request was
    // carried out and not just answered.
    EXPECT_EQ(locOf(mWorker->mDhMgr, "dave").mInst, 5);
    // One answer only: the hub did not execute it as well.
    bktest::runFor(mWorld, 100);
    EXPECT_EQ(pending(fd), 0);
}

} // namespace
