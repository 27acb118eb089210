// Loop connections on a select world: establishment from the loop, one
// delivery per timer firing in the order sent, overflow, messages sent
// before CONNECTED, destroy and terminate, and callbacks that end or feed
// their own connection.
#include "BkLoop.h"
#include "BkWorld.h"
#include "ULog.h"

#include "../peers/BkTestLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs one loop connection per test and checks it against what its callbacks recorded. The fixture
// makes a world under a driven clock, registers a timer that counts passes and points g_rec at its
// Rec. A test then calls request(), waits in connected() for the first event, and sends directly
// or through the list that onEvent sends at CONNECTED. onRead stores each message with its pass
// number and may end or feed the connection from inside the callback. Nothing moves until the test
// runs passes, so state checked straight after a call is the work of that call alone.
struct Rec {
    BkWorld* world = nullptr;
    std::vector<BkLoopConnState> events;
    std::vector<std::string> msgs;
    // Runs parallel to msgs: entry i is the value of passes when msgs[i] arrived.
    std::vector<long> deliveryPass;
    long passes = 0; // loop passes, counted by a timer due at every pass
    long connectedAt = 0;
    // What the read callback does with the message numbered `actAt`.
    int actAt = -1;
    enum Act { None, Term, Destroy, SendBig } act = None;
    std::string seenAfterSend;
    std::vector<std::string> toSendOnConnect;
};

// The pointer is the one request() puts in the options. It stays null if the connection gives
// none, which onRead asserts against.
Rec* recOf(BkLoopConn* c) {
    void* p = nullptr;
    bkLoopConnGetUserPtr(c, &p);
    return static_cast<Rec*>(p);
}

// The user pointer is gone after a release: events keep their own record.
Rec* g_rec = nullptr;

void onEvent(BkLoopConn* c, BkLoopConnState s) {
    g_rec->events.push_back(s);
    if (s == bkLoopConnState_CONNECTED) {
        // World event time in whole milliseconds: 12 s and 345678 us give 12345. The tests compute
        // their start times the same way, so the two can be subtracted.
        g_rec->connectedAt =
            g_rec->world->eventTime.tv_sec * 1000L + g_rec->world->eventTime.tv_usec / 1000;
        for (auto& m : g_rec->toSendOnConnect)
            EXPECT_EQ(bkLoopConnSend(c, (char*)m.data(), (xui32)m.size()), bkRtn_SUCCESS);
    }
}

void onRead(BkLoopConn* c, char* msg, xui32 len) {
    Rec* r = recOf(c);
    ASSERT_NE(r, nullptr);
    // Copied by length, so the record does not depend on a terminator or on how long the buffer
    // lives.
    std::string m(msg, len);
    r->msgs.push_back(m);
    r->deliveryPass.push_back(r->passes);
    // The index of the message just stored is at least 0, so the default actAt of -1 never matches
    // and the callback only records.
    if ((int)r->msgs.size() - 1 != r->actAt)
        return;
    switch (r->act) {
    case Rec::Term:
        // Term frees the connection, so c is not touched after this. The record belongs to the
        // fixture and stays usable.
        EXPECT_EQ(bkLoopConnTerm(c), bkRtn_SUCCESS);
        break;
    case Rec::Destroy:
        EXPECT_EQ(bkLoopConnDestroy(c), bkRtn_SUCCESS);
        break;
    case Rec::SendBig: {
        // Forces the queue to grow while the message is still being read.
        std::string big(20000, 'x');
        EXPECT_EQ(bkLoopConnSend(c, (char*)big.data(), (xui32)big.size()), bkRtn_SUCCESS);
        // Read again through the original pointer: if the send had moved or freed the message's
        // memory, this copy would differ from the text sent.
        r->seenAfterSend.assign(msg, len);
        break;
    }
    case Rec::None:
        break;
    }
}

void passCounter(BkWorld*, BkSensorTimer* t) {
    static_cast<Rec*>(t->mUserPtr)->passes++;
}

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        mWorld = bktest::newWorld();
        ASSERT_NE(mWorld, nullptr);
        mRec.world = mWorld;
        g_rec = &mRec;
        // Slot 0: due at every pass, so passes are counted before deliveries.
        BkSensorTimerOpt o;
        bkSensorTimerOptSetDefault(&o);
        o.mHandleTimer = passCounter;
        o.mInitial = 0;
        o.mReload = 0;
        o.mUserPtr = &mRec;
        ASSERT_EQ(bkWorldRegister(mWorld, &o, &mPassTimer), bkRtn_SUCCESS);
    }
    void TearDown() override {
        // Term both ends and frees a valid connection. One already ended by Destroy is only an
        // object left to delete, and deleting null does nothing. A test that ended its connection
        // with Term must set mConn to null, or this line reads freed memory.
        if (mConn != nullptr && mConn->mIsValid == uTrue)
            bkLoopConnTerm(mConn);
        else
            delete mConn;
        // Worlds stay allocated: g_World may name one.
        bkWorldCleanUp(mWorld);
        // Cleared last, so an event raised during the clean-up would still find a record.
        g_rec = nullptr;
    }
    // A grow of 0 fixes the queue at queueLen. The defaults start it at 1, so those tests rely on
    // growth for their sends.
    BkRtn request(xui32 queueLen = 1, xui32 grow = 4096, const char* name = nullptr) {
        BkLoopOpt opt;
        EXPECT_EQ(bkLoopSetDefault(&opt), bkRtn_SUCCESS);
        opt.userPtr = &mRec;
        opt.mName = (char*)name;
        opt.mQueueLen = queueLen;
        opt.mGrow = grow;
        return bkLoopConnRequestConnection(mWorld, onRead, onEvent, &mConn, &opt);
    }
    // Moves the driven clock with loop passes until done() or maxMs.
    bool runUntil(const std::function<bool()>& done, int64_t maxMs) {
        return bktest::DrivenClock::advanceUntil(
            maxMs, [this] { bktest::pass(mWorld); }, done);
    }
    // Waits for whatever event comes first and then requires it to be CONNECTED. On a timeout the
    // left side is false, so events[0] is not read from an empty vector.
    bool connected() {
        return runUntil([this] { return !mRec.events.empty(); }, 2000) &&
               mRec.events[0] == bkLoopConnState_CONNECTED;
    }
    BkRtn send(const std::string& m) {
        return bkLoopConnSend(mConn, (char*)m.data(), (xui32)m.size());
    }

    // As a member it is in place before SetUp makes the world and lasts until after TearDown.
    bktest::DrivenClock mClock; // the loop's timers run on the test's time
    BkWorld* mWorld = nullptr;
    BkSensorTimer* mPassTimer = nullptr;
    BkLoopConn* mConn = nullptr;
    Rec mRec;
};

} // namespace

TEST_F(LoopTest, RequestRaisesNoEventAndConnectsFromTheLoop) {
    // Timers count from the world's event time.
    long t0 = mWorld->eventTime.tv_sec * 1000L + mWorld->eventTime.tv_usec / 1000;
    ASSERT_EQ(request(), bkRtn_SUCCESS);
    ASSERT_NE(mConn, nullptr);
    EXPECT_TRUE(mRec.events.empty());
    EXPECT_EQ(mConn->mState, bkLoopConnState_INIT);
    ASSERT_TRUE(connected());
    // CONNECTED comes at least 10 ms of world time after the request, so it is the work of a timer
    // and not of the request call.
    EXPECT_GE(mRec.connectedAt - t0, 10);
    EXPECT_EQ(mConn->mState, bkLoopConnState_CONNECTED);
    // The delivery timer waits disabled while nothing is queued.
    ASSERT_NE(mConn->mSensorTimer, nullptr);
    EXPECT_EQ(mConn->mSensorTimer->mEnabled, 0);
}

TEST_F(LoopTest, MessagesArriveInOrderOnePerFiring) {
    mRec.toSendOnConnect = {"one", "two", "three"};
    ASSERT_EQ(request(), bkRtn_SUCCESS);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 3; }, 2000));
    EXPECT_EQ(mRec.msgs, (std::vector<std::string>{"one", "two", "three"}));
    // The pass counter runs ahead of deliveries, so two messages in one pass would record the same
    // number. Passes 14, 15, 16 satisfy the strict comparison; 14, 14 does not.
    for (size_t i = 1; i < mRec.deliveryPass.size(); i++)
        EXPECT_GT(mRec.deliveryPass[i], mRec.deliveryPass[i - 1]) << "two in one pass";
    EXPECT_EQ(mConn->mSensorTimer->mEnabled, 0);
    EXPECT_EQ(mConn->mGenPool->mCurPCount, 0u);
}

TEST_F(LoopTest, FullQueueWithoutGrowthRaisesOverflowAndKeepsWhatIsQueued) {
    // 160 bytes: two records of 40 + 32 bytes fit, the third does not.
    ASSERT_EQ(request(160, 0), bkRtn_SUCCESS);
    ASSERT_TRUE(connected());
    std::string m(32, 'a');
    EXPECT_EQ(send(m), bkRtn_SUCCESS);
    EXPECT_EQ(send(std::string(32, 'b')), bkRtn_SUCCESS);
    // The first two records take 2 * 72 = 144 of the 160 bytes; the 16 left cannot hold another
    // 72. The event is checked with no pass in between, so the send itself raises it.
    EXPECT_EQ(send(std::string(32, 'c')), bkRtn_NOTALLOC);
    ASSERT_EQ(mRec.events.size(), 2u);
    EXPECT_EQ(mRec.events[1], bkLoopConnState_OVERFLOW);
    // OVERFLOW is reported as an event only; the connection's state does not change to it.
    EXPECT_EQ(mConn->mState, bkLoopConnState_CONNECTED);
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 2; }, 2000));
    // A few more milliseconds, so that a refused message queued by mistake would still show up.
    bktest::advance(mWorld, 5);
    EXPECT_EQ(mRec.msgs, (std::vector<std::string>{m, std::string(32, 'b')}));
}

TEST_F(LoopTest, MessageSentBeforeConnectedArrivesWithoutAnotherSend) {
    ASSERT_EQ(request(), bkRtn_SUCCESS);
    // Timers count from the world's event time, which the send uses.
    long sentAt = mWorld->eventTime.tv_sec * 1000L + mWorld->eventTime.tv_usec / 1000;
    EXPECT_EQ(send("early"), bkRtn_SUCCESS);
    // The send re-arms the establish timer for its 500 ms period.
    ASSERT_TRUE(connected());
    EXPECT_GE(mRec.connectedAt - sentAt, 499);
    // Nothing is sent after CONNECTED, so establishing must itself start delivery of what is
    // already queued.
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 1; }, 2000));
    EXPECT_EQ(mRec.msgs[0], "early");
    // The queue has run empty by now, so this send has to start the delivery again.
    EXPECT_EQ(send("late"), bkRtn_SUCCESS);
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 2; }, 2000));
    EXPECT_EQ(mRec.msgs[1], "late");
}

TEST_F(LoopTest, OversizeAndMissingMessagesAreRefused) {
    ASSERT_EQ(request(), bkRtn_SUCCESS);
    ASSERT_TRUE(connected());
    // One byte over the longest message accepted, 65535 bytes, which is sent below.
    std::string big(65536, 'z');
    EXPECT_EQ(send(big), bkRtn_BADARG);
    EXPECT_EQ(bkLoopConnSend(mConn, nullptr, 5), bkRtn_BADARG);
    EXPECT_EQ(mConn->mGenPool->mCurPCount, 0u);
    std::string max(65535, 'y');
    EXPECT_EQ(send(max), bkRtn_SUCCESS);
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 1; }, 2000));
    EXPECT_EQ(mRec.msgs[0], max);
    // Only CONNECTED: a refused argument raises no OVERFLOW.
    EXPECT_EQ(mRec.events.size(), 1u);
}

TEST_F(LoopTest, DestroyRaisesAbortOnceAndLeavesAnInvalidObject) {
    ASSERT_EQ(request(), bkRtn_SUCCESS);
    ASSERT_TRUE(connected());
    EXPECT_EQ(send("dropped"), bkRtn_SUCCESS);
    EXPECT_EQ(bkLoopConnDestroy(mConn), bkRtn_SUCCESS);
    ASSERT_EQ(mRec.events.size(), 2u);
    EXPECT_EQ(mRec.events[1], bkLoopConnState_ABORT);
    // A second Destroy succeeds but raises no further ABORT.
    EXPECT_EQ(bkLoopConnDestroy(mConn), bkRtn_SUCCESS);
    EXPECT_EQ(mRec.events.size(), 2u);
    EXPECT_EQ(send("after"), bkRtn_BADSTATE);
    g_logLev = LOG_TTY | LOG_MIN;
    testing::internal::CaptureStdout();
    // Term refuses an object already destroyed and does not free it: the fields are still read
    // below, and TearDown deletes it.
    EXPECT_EQ(bkLoopConnTerm(mConn), bkRtn_BADSTATE);
    std::string out = testing::internal::GetCapturedStdout();
    g_logLev = 0;
    EXPECT_NE(out.find("BkLoop Connection Terminate Fail(4)"), std::string::npos) << out;
    bktest::advance(mWorld, 20);
    EXPECT_TRUE(mRec.msgs.empty());
    EXPECT_EQ(mConn->mSensorTimer, nullptr);
    EXPECT_EQ(mConn->mGenPool, nullptr);
}

TEST_F(LoopTest, TermRaisesNoEventAndFreesTheConnection) {
    ASSERT_EQ(request(), bkRtn_SUCCESS);
    // Before CONNECTED: the establish timer goes with it.
    EXPECT_EQ(bkLoopConnTerm(mConn), bkRtn_SUCCESS);
    // The object is freed; TearDown must not look at it.
    mConn = nullptr;
    bktest::advance(mWorld, 30);
    EXPECT_TRUE(mRec.events.empty());
    EXPECT_EQ(mWorld->sTimerArray->mHoldNum, 1u); // only the pass counter
}

TEST_F(LoopTest, ReadCallbackMayEndItsOwnConnection) {
    for (Rec::Act act : {Rec::Term, Rec::Destroy}) {
        SCOPED_TRACE(act == Rec::Term ? "term" : "destroy");
        // Assigned in place: g_rec and the pass timer hold the address of mRec, which stays the
        // same. The reset also clears world, which onEvent reads, so it is set again.
        mRec = Rec();
        mRec.world = mWorld;
        mRec.toSendOnConnect = {"a", "b", "c"};
        mRec.actAt = 0;
        mRec.act = act;
        ASSERT_EQ(request(), bkRtn_SUCCESS);
        ASSERT_TRUE(connected());
        bktest::advance(mWorld, 30);
        // The other two messages were queued before the first delivery and are dropped with the
        // connection.
        EXPECT_EQ(mRec.msgs, (std::vector<std::string>{"a"}));
        if (act == Rec::Term) {
            EXPECT_EQ(mRec.events.size(), 1u);
            mConn = nullptr;
        } else {
            ASSERT_EQ(mRec.events.size(), 2u);
            EXPECT_EQ(mRec.events[1], bkLoopConnState_ABORT);
            // Destroy leaves the object to its owner, so it is deleted here before the next
            // request overwrites mConn.
            delete mConn;
            mConn = nullptr;
        }
        EXPECT_EQ(mWorld->sTimerArray->mHoldNum, 1u);
    }
}

TEST_F(LoopTest, ReadCallbackKeepsItsMessageWhileItsSendGrowsTheQueue) {
    mRec.toSendOnConnect = {"first message", "second"};
    mRec.actAt = 0;
    mRec.act = Rec::SendBig;
    // The first two records need at least 40 + 13 and 40 + 6 bytes, 99 in all, so the queue
    // outgrows 64 even before the callback's 20000-byte send.
    ASSERT_EQ(request(64, 64), bkRtn_SUCCESS);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 3; }, 2000));
    EXPECT_EQ(mRec.seenAfterSend, "first message");
    EXPECT_EQ(mRec.msgs[1], "second");
    EXPECT_EQ(mRec.msgs[2], std::string(20000, 'x'));
}

TEST_F(LoopTest, SwappedQueueKeepsItsMessages) {
    ASSERT_EQ(request(256, 0), bkRtn_SUCCESS);
    ASSERT_TRUE(connected());
    EXPECT_EQ(send("kept"), bkRtn_SUCCESS);
    GenPool* old = nullptr;
    ASSERT_EQ(bkLoopConnGetOutgoingQ(mConn, &old), bkRtn_SUCCESS);
    GenPool* clone = nullptr;
    ASSERT_EQ(old->mClone(&clone, 4096), uTrue);
    ASSERT_EQ(bkLoopConnSetOutgoingQ(mConn, clone), bkRtn_SUCCESS);
    // The swap hands the old queue back to the caller to free. Deleting it before any delivery
    // shows that the clone holds its own copy of the message.
    delete old;
    EXPECT_EQ(bkLoopConnSetOutgoingQ(mConn, nullptr), bkRtn_BADARG);
    // 1000 bytes could not fit the original fixed queue of 256, so success shows that the clone is
    // in use and that the refused null did not replace it.
    EXPECT_EQ(send(std::string(1000, 'q')), bkRtn_SUCCESS);
    ASSERT_TRUE(runUntil([this] { return mRec.msgs.size() == 2; }, 2000));
    EXPECT_EQ(mRec.msgs[0], "kept");
    EXPECT_EQ(mRec.msgs[1].size(), 1000u);
}

TEST(LoopSmall, NamesDefaultsAndTexts) {
    EXPECT_EQ(bkLoopSetDefault(nullptr), bkRtn_BADARG);
    // 40 characters are cut to 31.
    BkLoopConn longName(nullptr, nullptr, "0123456789012345678901234567890123456789", 1, 1);
    EXPECT_STREQ(longName.mName, "0123456789012345678901234567890");
    BkLoopConn noName(nullptr, nullptr, nullptr, 1, 1);
    EXPECT_STREQ(bkLoopGetConnName(&noName), "bkLoopConn");
    EXPECT_EQ(bkLoopGetConnName(nullptr), nullptr);
    EXPECT_STREQ(bkLoopConnPrintf(bkLoopConnState_OVERFLOW), "OVERFLOW");
    EXPECT_STREQ(bkLoopConnPrintf((BkLoopConnState)9), "UNKNOWN[9]");
    BkLoopOpt opt;
    bkLoopSetDefault(&opt);
    BkLoopConn* c = (BkLoopConn*)0x1;
    // The address 0x1 cannot be read, so the missing world or options must be refused before any
    // such pointer is followed.
    EXPECT_EQ(bkLoopConnRequestConnection(nullptr, nullptr, nullptr, &c, &opt), bkRtn_BADARG);
    EXPECT_EQ(bkLoopConnRequestConnection((BkWorld*)0x1, nullptr, nullptr, &c, nullptr),
              bkRtn_BADARG);
}
