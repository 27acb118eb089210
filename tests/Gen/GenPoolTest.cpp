/*
 * Exercises GenPool, a byte ring that queues variable-length records first in, first out, and can
 * grow, expire records, name them by id and be cloned. The helpers put, take and walk turn
 * payloads into strings, and checkRing compares the pool's counters with the records found by
 * stepping through its buffer. Two globals, g_grows and g_exp, carry what the plain-function
 * callbacks see back to the running test, so they must point at a live object before a callback
 * runs. Many expected numbers follow from a one-byte payload taking 48 bytes: a 40-byte head, then
 * the payload padded to 8.
 */
#include "GenPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// Reads the shared text buffer as it stands. A successful call may leave text in it, so the return
// value decides success, not this string.
std::string err() {
    return errorData.string;
}

// One growth notification: the pool that grew, its size before that step, and the length of the
// record being added at that moment.
struct GrowCall {
    void* pool;
    int oldSize;
    xui16 preparedLen;
};
std::vector<GrowCall>* g_grows = nullptr;
// The length is read from the pool during the call, which shows that the record waiting for room
// is already prepared when the notification arrives.
void growNotify(void* p, int oldSize) {
    g_grows->push_back({p, oldSize, static_cast<GenPool*>(p)->mMyPayload.mPayloadLength});
}

class GenPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the text an earlier test left, so that an expected message can only come from the
        // current one.
        errorData.string[0] = 0;
        g_grows = &grows;
    }
    void TearDown() override { g_grows = nullptr; }
    std::vector<GrowCall> grows;
};

// Space a record without argument takes, padding included. For 9 bytes: 9 % 8 is 1, so 7 are added
// and the result is 40 + 9 + 7 = 56; for 8 or 0 bytes nothing is added.
xui32 recBytes(xui32 payload) {
    return 40 + payload + (payload % 8 ? 8 - payload % 8 : 0);
}

std::string bytes(xc8 fill, size_t n) {
    return std::string(n, fill);
}

// The length goes in as a full size_t, not narrowed here, so the pool itself has to judge whether
// it fits. Without a uid pointer the caller gets no id back.
bool put(GenPool& p, const std::string& s, xi32* uid = nullptr) {
    return p.mSetPayload(const_cast<xc8*>(s.data()), s.size(), uid) == uTrue;
}

// Removes the oldest record and copies it out. A refusal becomes "<fail>", which keeps it apart
// from a valid empty record, returned as "".
std::string take(GenPool& p) {
    void* pl = nullptr;
    xui16 len = 0;
    if (p.mGetPayload(&pl, &len) != uTrue)
        return "<fail>";
    return std::string(static_cast<xc8*>(pl), len);
}

// Lists the queued payloads from oldest to newest without removing them; an empty pool gives an
// empty list. The loop ends when mNextPayload refuses, so it can change the text that err()
// returns.
std::vector<std::string> walk(GenPool& p) {
    std::vector<std::string> out;
    if (p.mRewind() != uTrue)
        return out;
    void* pl = nullptr;
    xui16 len = 0;
    while (p.mNextPayload(&pl, &len) == uTrue)
        out.emplace_back(static_cast<xc8*>(pl), len);
    return out;
}

xc8* at(GenPayloadHead* h) {
    return reinterpret_cast<xc8*>(h);
}

// Full size of a stored record, taken from its own head: 40 bytes, the payload and its padding,
// then the argument and its padding if there is one. Adding it to the record's address gives the
// next record, except at the wrap.
xui32 headSize(GenPayloadHead* h) {
    xui32 s = 40 + h->mPayloadLength + h->mPayloadPendingInfo;
    if (h->mIsArg)
        s += h->mArgLen + h->mArgPendingInfo;
    return s;
}

// Checks the ring's counters against the records actually queued.
void checkRing(GenPool& p) {
    // With nothing queued the whole buffer counts as free and no wrap may remain. The record
    // pointers are not followed in this case.
    if (p.mCurPCount == 0) {
        EXPECT_EQ(p.mRemSpace, p.mQueueSize);
        EXPECT_EQ(p.mEndPPtr, nullptr);
        return;
    }
    xc8* q = p.mQueue;
    xc8* lastEnd = at(p.mLastPPtr) + headSize(p.mLastPPtr);
    xui32 used = 0;
    GenPayloadHead* h = p.mFirstPPtr;
    for (xui32 n = 0; n < p.mCurPCount; n++) {
        used += headSize(h);
        ASSERT_LE(at(h) + headSize(h), q + p.mQueueSize) << "record passes the buffer end";
        // The step is skipped after the newest record, so h stays on it for the comparison below.
        // From mEndPPtr, the last record before the wrap, the next one lies at the start of the
        // buffer, not behind it.
        if (n + 1 < p.mCurPCount)
            h = (p.mEndPPtr && h == p.mEndPPtr)
                    ? reinterpret_cast<GenPayloadHead*>(q)
                    : reinterpret_cast<GenPayloadHead*>(at(h) + headSize(h));
    }
    // Starting at the oldest and stepping mCurPCount - 1 times must end on the newest; a wrong
    // count, size or wrap mark shows up here.
    EXPECT_EQ(h, p.mLastPPtr);
    // Straight layout: free space lies on both sides of the records. With one 48-byte record at
    // offset 48 of 100, the left side has 48, the right side 4 and the total is 52.
    if (p.mEndPPtr == nullptr) {
        EXPECT_EQ(p.mRemLeftSpace, static_cast<xui32>(at(p.mFirstPPtr) - q));
        EXPECT_EQ(p.mRemRightSpace, static_cast<xui32>(q + p.mQueueSize - lastEnd));
        EXPECT_EQ(p.mRemSpace, p.mRemLeftSpace + p.mRemRightSpace);
        EXPECT_EQ(p.mRemButNotUsed, 0u);
        EXPECT_EQ(used + p.mRemSpace, p.mQueueSize);
    } else {
        // Wrapped layout: the free space is the gap between the newest and the oldest record, and
        // the tail behind mEndPPtr is counted apart as idle. With B at 48 and C at 0 in 100 bytes:
        // 96 used, 0 free, 4 idle.
        xc8* endEnd = at(p.mEndPPtr) + headSize(p.mEndPPtr);
        EXPECT_EQ(p.mRemButNotUsed, static_cast<xui32>(q + p.mQueueSize - endEnd));
        EXPECT_EQ(p.mRemSpace, static_cast<xui32>(at(p.mFirstPPtr) - lastEnd));
        EXPECT_EQ(used + p.mRemSpace + p.mRemButNotUsed, p.mQueueSize);
    }
}

TEST_F(GenPoolTest, ConstructionDefaultsAndNames) {
    GenPool p(0);
    ASSERT_EQ(p.mIsValid, uTrue);
    // A requested size of 0 gives a pool of 100 bytes, not an empty one.
    EXPECT_EQ(p.mQueueSize, 100u);
    EXPECT_EQ(p.mRemSpace, 100u);
    EXPECT_EQ(p.mMaxTTL, 10u);
    EXPECT_EQ(p.mMaxProcessingTtlCount, 100);
    EXPECT_EQ(p.mIsGrow, uFalse);
    EXPECT_EQ(p.mMaxGrowSize, 65536000u);
    EXPECT_EQ(p.mMyID, nullptr);
    EXPECT_STREQ(p.mLable, "GenPool");

    GenPool q(64, 5, 32, 0, 0, -1, "conn7");
    EXPECT_STREQ(q.mLable, "GenPool_conn7");
    // A grow size other than 0 is what switches growth on here; the pool above has none and stays
    // fixed.
    EXPECT_EQ(q.mIsGrow, uTrue);
    EXPECT_EQ(q.mPoolGrowSize, 32u);
    EXPECT_EQ(q.mMaxProcessingTtlCount, -1);

    // A long name is cut at 15 characters and touches no other field.
    GenPool l(64, 0, 0, 0, 0, 0, "LoopConnectionWithALongName");
    // The prefix "GenPool_" takes 8 of the 15 characters, which leaves 7 for the name. The size
    // checks after it would catch a copy that ran into neighbouring fields.
    EXPECT_STREQ(l.mLable, "GenPool_LoopCon");
    EXPECT_EQ(l.mRemSpace, 64u);
    EXPECT_EQ(l.mQueueSize, 64u);

    GenPool e(64, 0, 0, 0, 0, 0, "");
    EXPECT_STREQ(e.mLable, "GenPool");
}

TEST_F(GenPoolTest, FixedPoolRefusesThirdRecord) {
    GenPool p(0);
    EXPECT_TRUE(put(p, "a"));
    EXPECT_TRUE(put(p, "b"));
    // Two records of 48 bytes leave 4 of the 100, too few even for a head, so the third needs
    // growth, which this pool does not have.
    EXPECT_EQ(p.mRemSpace, 4u);
    EXPECT_FALSE(put(p, "c"));
    EXPECT_EQ(err(), "Grow Flag is uFalse");
    EXPECT_EQ(p.mCurPCount, 2u);
    EXPECT_EQ(p.mQueueSize, 100u);
    EXPECT_EQ(take(p), "a");
    EXPECT_EQ(take(p), "b");
    EXPECT_EQ(take(p), "<fail>");
    EXPECT_EQ(err(), "mCurPCount == 0");
}

TEST_F(GenPoolTest, StraightWrappedStraightAgain) {
    GenPool p(100);
    put(p, "A");
    put(p, "B");
    EXPECT_EQ(p.mRemRightSpace, 4u);
    EXPECT_EQ(p.mRemLeftSpace, 0u);
    checkRing(p);
    EXPECT_EQ(take(p), "A");
    // Freed space at the start is counted on the left: 48 there and 4 on the right. A new 48-byte
    // record therefore fits only at the start.
    EXPECT_EQ(p.mRemLeftSpace, 48u);
    EXPECT_EQ(p.mRemSpace, 52u);
    checkRing(p);

    ASSERT_TRUE(put(p, "C")); // wraps to the start
    EXPECT_EQ(at(p.mLastPPtr), p.mQueue);
    ASSERT_NE(p.mEndPPtr, nullptr);
    EXPECT_EQ(p.mEndPPtr, p.mFirstPPtr);
    EXPECT_EQ(p.mRemButNotUsed, 4u);
    EXPECT_EQ(p.mRemSpace, 0u);
    EXPECT_EQ(p.mRemRightSpace, 0u);
    EXPECT_EQ(p.mRemLeftSpace, 0u);
    checkRing(p);
    // The oldest is the record before the wrap: the walk passes to the start.
    EXPECT_EQ(walk(p), (std::vector<std::string>{"B", "C"}));

    // B was the last record before the wrap, so taking it makes the layout straight again: C lies
    // at offset 0, and the 48 bytes of B and the 4 idle ones form one right side of 52.
    EXPECT_EQ(take(p), "B"); // gives the idle bytes back
    EXPECT_EQ(p.mEndPPtr, nullptr);
    EXPECT_EQ(p.mRemButNotUsed, 0u);
    EXPECT_EQ(p.mRemSpace, 52u);
    EXPECT_EQ(p.mRemRightSpace, 52u);
    EXPECT_EQ(p.mRemLeftSpace, 0u);
    EXPECT_EQ(at(p.mFirstPPtr), p.mQueue);
    checkRing(p);
    EXPECT_EQ(take(p), "C");
    checkRing(p);
}

TEST_F(GenPoolTest, WrappedAppendsAfterNewestThenFull) {
    GenPool p(200);
    for (const char* s : {"1", "2", "3", "4"})
        ASSERT_TRUE(put(p, s)); // 192 bytes
    take(p);
    take(p);
    // The four records end at 192, and the 8 bytes behind them are too few. The two taken ones
    // freed 96 at the start, which "5" and "6" fill exactly, so the free space drops to 0 with 8
    // bytes idle.
    ASSERT_TRUE(put(p, "5")); // wraps
    ASSERT_TRUE(put(p, "6")); // after the newest, in the gap
    EXPECT_EQ(p.mRemSpace, 0u);
    checkRing(p);
    EXPECT_FALSE(put(p, "7"));
    EXPECT_EQ(err(), "Grow Flag is uFalse");
    EXPECT_EQ(walk(p), (std::vector<std::string>{"3", "4", "5", "6"}));
}

TEST_F(GenPoolTest, GrowthKeepsOrderAndNotifies) {
    GenPool p(100, 0, 100, 0, 0, 0, nullptr, 0, growNotify);
    put(p, "A");
    put(p, "B");
    ASSERT_TRUE(put(p, "C"));
    EXPECT_EQ(p.mQueueSize, 200u);
    ASSERT_EQ(grows.size(), 1u);
    EXPECT_EQ(grows[0].pool, &p);
    EXPECT_EQ(grows[0].oldSize, 100);
    // The length is 1, that of "C": the notification comes after the new record was prepared and
    // before put returns.
    EXPECT_EQ(grows[0].preparedLen, 1u);
    checkRing(p);
    EXPECT_EQ(walk(p), (std::vector<std::string>{"A", "B", "C"}));

    // A wrapped queue moves only its older part, to the new end of the
    // buffer; the newer part stays at the start.
    GenPool w(100, 0, 100);
    put(w, "A");
    put(w, "B");
    take(w);
    put(w, "C"); // wrapped: C at the start, B at 48
    ASSERT_NE(w.mEndPPtr, nullptr);
    ASSERT_TRUE(put(w, "D"));
    EXPECT_NE(w.mEndPPtr, nullptr);
    // B, 48 bytes long, moves from offset 48 to 152, flush with the end of the 200 bytes. The gap
    // between C and B is then 104 bytes wide, and D goes into it right behind C.
    EXPECT_EQ(at(w.mFirstPPtr), w.mQueue + 200 - 48);
    EXPECT_EQ(std::string(w.mQueue + 200 - 48 + 40, 1), "B");
    EXPECT_EQ(std::string(w.mQueue + 40, 1), "C");
    checkRing(w);
    EXPECT_EQ(walk(w), (std::vector<std::string>{"B", "C", "D"}));
    EXPECT_EQ(take(w), "B");
    EXPECT_EQ(w.mEndPPtr, nullptr);
    checkRing(w);
    EXPECT_EQ(walk(w), (std::vector<std::string>{"C", "D"}));
}

TEST_F(GenPoolTest, GrowthOfMiddleRecordAndSeveralSteps) {
    GenPool p(100, 0, 100);
    put(p, "A");
    put(p, "B");
    take(p);                          // B alone in the middle
    // B at offset 48 leaves 48 bytes on the left and 4 on the right. The sum of 52 would not do
    // either, and a record has to lie in one piece, so the pool grows to 200 and the right side
    // becomes 104.
    std::string big = bytes('x', 16); // a 56-byte record fits neither side
    ASSERT_TRUE(put(p, big));
    EXPECT_EQ(p.mQueueSize, 200u);
    EXPECT_EQ(std::string(p.mQueue + 48 + 40, 1), "B") << "records keep their offsets";
    checkRing(p);
    EXPECT_EQ(take(p), "B");
    EXPECT_EQ(take(p), big);

    GenPool m(100, 0, 100, 0, 0, 0, nullptr, 0, growNotify);
    std::string huge = bytes('h', 500);
    ASSERT_TRUE(put(m, huge));
    // The record takes 40 + 500 + 4 = 544 bytes, so growth by 100 repeats until 600. Each of the
    // five steps is notified with its own old size, 100 to 500.
    EXPECT_EQ(m.mQueueSize, 600u);
    ASSERT_EQ(grows.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(grows[i].oldSize, 100 * (i + 1));
    EXPECT_EQ(take(m), huge);
}

TEST_F(GenPoolTest, GrowthStopsAtTheCap) {
    // The synchronisation client's 1 MiB steps reach 65,011,712 bytes at
    // most; starting near the cap keeps the copying of each growth small.
    const xui32 step = 1048576;
    // Starting at 60 steps, the pool can grow twice, to 62 steps or 65,011,712 bytes. A 63rd step
    // would give 66,060,288, above the default mMaxGrowSize of 65,536,000.
    GenPool p(60 * step, 0, step);
    std::string rec = bytes('r', 65000);
    xui32 n = 0;
    // Runs until the first refusal. Records of 65,040 bytes fit 999 times into the final size,
    // with 36,752 bytes left over.
    while (put(p, rec))
        n++;
    EXPECT_EQ(p.mQueueSize, 65011712u);
    EXPECT_EQ(err(), "[GenPool::mSetPayload] Grow Fail QSize*2(130023424)tlength(65040)");
    EXPECT_EQ(p.mCurPCount, n);
    checkRing(p);
    EXPECT_EQ(take(p), rec);
}

TEST_F(GenPoolTest, RecordSizesAndLengthLimits) {
    GenPool p(1000);
    // A null pointer with length 0 is a valid record: it costs just the 40-byte head and comes
    // back as an empty payload.
    ASSERT_EQ(p.mSetPayload(nullptr, 0, nullptr), uTrue);
    EXPECT_EQ(p.mRemSpace, 960u);
    ASSERT_TRUE(put(p, bytes('q', 9)));
    EXPECT_EQ(p.mRemSpace, 960u - recBytes(9));
    EXPECT_EQ(p.mLastPPtr->mPayloadPendingInfo, 7u);
    EXPECT_EQ(take(p), "");
    EXPECT_EQ(take(p), bytes('q', 9));

    // A length the 16-bit field cannot hold is refused, not cut short.
    GenPool g(100, 0, 65536);
    std::vector<xc8> buf(70000, 'z');
    EXPECT_EQ(g.mSetPayload(buf.data(), buf.size(), nullptr), uFalse);
    EXPECT_EQ(err(),
              "Invalid payload lengthInput payload length(70000), Max payload length(65535)");
    // 0x10000 is the smallest length that overflows 16 bits; cut short it would become 0 and pass
    // as an empty record. The form with an argument has to refuse it too, and none of the refusals
    // may grow or fill the pool.
    EXPECT_EQ(g.mSetPayload(buf.data(), 0x10000u, nullptr), uFalse);
    EXPECT_EQ(g.mSetPayload(buf.data(), buf.data(), 65536, 0, nullptr), uFalse);
    EXPECT_EQ(g.mCurPCount, 0u);
    EXPECT_EQ(g.mQueueSize, 100u);
    // The largest length still allowed. Its record takes 40 + 65535 + 1 = 65,576 bytes, and a
    // single growth to 65,636 makes room for it.
    ASSERT_EQ(g.mSetPayload(buf.data(), 65535, nullptr), uTrue);
    void* pl = nullptr;
    xui16 len = 0;
    ASSERT_EQ(g.mGetPayload(&pl, &len), uTrue);
    EXPECT_EQ(len, 65535u);

    // A maximum record size, head included.
    GenPool m(1000, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 64);
    // The limit applies to the padded record: 24 bytes give exactly 64, while 25 are padded to 32
    // and give 72, the length named in the message.
    EXPECT_TRUE(put(m, bytes('a', 24)));
    EXPECT_FALSE(put(m, bytes('a', 25)));
    EXPECT_EQ(err(), "Invalid payload lengthInput payload length(72), Max payload length(64)");
}

TEST_F(GenPoolTest, ArgumentsAndValueRecords) {
    GenPool p(1000, 0, 0, 0, 0, 0, nullptr, 8);
    xc8 pay[] = "hello";
    xc8 arg[] = "abc";
    ASSERT_EQ(p.mSetPayload(pay, arg, 5, 3, nullptr), uTrue);
    // Payload and argument are padded separately: 5 and 3 bytes take 8 each, after the 40-byte
    // head.
    EXPECT_EQ(p.mRemSpace, 1000u - (40 + 8 + 8));
    strcpy(errorData.string, "kept");
    // The argument limit is 8, so 9 bytes are refused. The marker text placed before the call
    // shows that no message is written.
    EXPECT_EQ(p.mSetPayload(pay, arg, 5, 9, nullptr), uFalse); // silent refusal
    EXPECT_EQ(err(), "kept");
    put(p, "plain");

    void* pl = nullptr;
    void* a = nullptr;
    xui16 len = 0, alen = 0;
    ASSERT_EQ(p.mGetPayload(&pl, &len, &a, &alen), uTrue);
    EXPECT_EQ(std::string(static_cast<xc8*>(pl), len), "hello");
    EXPECT_EQ(std::string(static_cast<xc8*>(a), alen), "abc");
    // A record without argument leaves the caller's argument alone.
    void* keep = &p;
    xui16 keepLen = 77;
    ASSERT_EQ(p.mGetPayload(&pl, &len, &keep, &keepLen), uTrue);
    EXPECT_EQ(keep, &p);
    EXPECT_EQ(keepLen, 77u);

    // Without an argument limit the argument is dropped.
    GenPool n(1000);
    ASSERT_EQ(n.mSetPayload(pay, arg, 5, 3, nullptr), uTrue);
    EXPECT_EQ(n.mFirstPPtr->mIsArg, 0u);
    EXPECT_EQ(n.mRemSpace, 1000u - 48);

    ASSERT_EQ(n.mSetPayload(0xDEADBEEFu, nullptr), uTrue);
    // The "hello" record is still the oldest and has to go first; otherwise the next call would
    // read it instead of the value.
    take(n);
    xui32 v = 0;
    ASSERT_EQ(n.mGetPayload(&v), uTrue);
    EXPECT_EQ(v, 0xDEADBEEFu);
}

TEST_F(GenPoolTest, FailureTexts) {
    GenPool p(100, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0);
    struct Case {
        const char* what;
        std::function<Boolean()> op;
        const char* text;
    };
    void* pl = nullptr;
    xui16 len = 0;
    // These calls all run on the empty pool in this order, and the text is cleared before each, so
    // a message cannot be left over from the case before. The expected texts differ in spacing and
    // are compared exactly.
    const Case cases[] = {
        {"get", [&] { return p.mGetPayload(&pl, &len); }, "mCurPCount == 0"},
        {"peek", [&] { return p.mPeekPayload(&pl, &len); }, "mCurPCount==0"},
        {"rewind", [&] { return p.mRewind(); }, "mCurPCount == 0"},
        {"next", [&] { return p.mNextPayload(&pl, &len); }, "mCurPCount==0 || mLast = uTrue"},
        {"rebuild", [&] { return p.mRebuild(nullptr); }, "<GenPool::mRebuild> Fail!!"},
        {"ttl", [&] { return p.mHandleTtl(); }, "mMaxPayloadSize setted zero"},
    };
    for (const Case& c : cases) {
        errorData.string[0] = 0;
        EXPECT_EQ(c.op(), uFalse) << c.what;
        EXPECT_EQ(err(), c.text) << c.what;
    }
    put(p, "x");
    EXPECT_EQ(p.mPeekPayload(&pl, &len, 3), uFalse); // no id table
    EXPECT_EQ(p.mCancelPayload(3), uFalse);
    ASSERT_EQ(p.mPeekPayload(&pl, &len), uTrue);
    EXPECT_EQ(std::string(static_cast<xc8*>(pl), len), "x");
    EXPECT_EQ(p.mCurPCount, 1u);
    xi32 uid = 5;
    ASSERT_EQ(p.mGetUId(&uid), uTrue);
    // Without an id table the call still succeeds and overwrites the 5 with 0, a value that the
    // ids given out in IdsNameRecords do not use.
    EXPECT_EQ(uid, 0);
}

TEST_F(GenPoolTest, RandomTrafficMatchesAQueue) {
    // Mixed sizes drive the ring through every shape; the content and the
    // counters are checked against a plain queue after every step.
    GenPool p(512, 0, 256);
    std::deque<std::string> model;
    xui32 seed = 12345;
    // The comma makes the lambda return the second expression: the seed advances first, then 15 of
    // its upper bits are returned. The fixed seed repeats the same traffic on each run.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    int wraps = 0;
    for (int i = 0; i < 3000; i++) {
        if (rnd() % 3 != 0 || model.empty()) {
            std::string s = bytes(static_cast<xc8>('a' + i % 26), rnd() % 90);
            // The step number at the end makes each record unique, so two swapped records cannot
            // look alike. Lengths run from 1 to 93 bytes.
            s += std::to_string(i);
            ASSERT_TRUE(put(p, s)) << err();
            model.push_back(s);
        } else {
            ASSERT_EQ(take(p), model.front());
            model.pop_front();
        }
        if (p.mEndPPtr)
            wraps++;
        ASSERT_EQ(p.mCurPCount, model.size());
        checkRing(p);
        // A fatal assertion inside checkRing leaves only that function. This check ends the test
        // at the first broken step instead of going on with a damaged ring.
        if (HasFatalFailure())
            return;
    }
    // Guards the test itself: without one wrapped state the traffic would have checked only the
    // straight layout.
    EXPECT_GT(wraps, 0);
    std::vector<std::string> all(model.begin(), model.end());
    EXPECT_EQ(walk(p), all);
}

// Does nothing; it serves as a callback pointer other than null, so that both pools have to store
// one.
void noTtl(void*, xui16, GenPool*) {}

TEST_F(GenPoolTest, DirectPlacementWritesWhatTheGeneralPathWrites) {
    // A pool without ids or a size limit places a record that fits
    // directly; a size limit sends every record the general way. The same
    // traffic must leave the same bytes, counters and last-record view.
    GenPool direct(512, 0, 256);
    // Records here take at most 80 bytes, so the limit of 60000 refuses none of them and only
    // changes the path they take.
    GenPool general(512, 0, 256, 0, 0, 0, nullptr, 0, nullptr, 60000);
    xui32 seed = 777;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < 2000; i++) {
        if (rnd() % 3 != 0 || direct.mCurPCount == 0) {
            std::string s = bytes(static_cast<xc8>('a' + i % 26), rnd() % 40);
            xui32 ttl = rnd() % 4;
            GenPoolTtlHandle cb = rnd() % 2 ? noTtl : nullptr;
            xc8* data = const_cast<xc8*>(s.data());
            ASSERT_EQ(direct.mSetPayload(data, s.size(), nullptr, cb, ttl), uTrue);
            ASSERT_EQ(general.mSetPayload(data, s.size(), nullptr, cb, ttl), uTrue);
            ASSERT_EQ(std::memcmp(&direct.mMyPayload.mPayloadHead, &general.mMyPayload.mPayloadHead,
                                  sizeof(GenPayloadHead)),
                      0);
        } else {
            ASSERT_EQ(take(direct), take(general));
        }
        if (rnd() % 7 == 0) {
            // A tick as mHandleTtl leaves it (that needs a size limit).
            direct.mNhc = general.mNhc = rnd() % 5;
            direct.mCthf = general.mCthf = uTrue;
        }
        ASSERT_EQ(direct.mCurPCount, general.mCurPCount);
        ASSERT_EQ(direct.mQueueSize, general.mQueueSize);
        ASSERT_EQ(at(direct.mFirstPPtr) - direct.mQueue, at(general.mFirstPPtr) - general.mQueue);
        ASSERT_EQ(direct.mRemSpace, general.mRemSpace);
        ASSERT_EQ(direct.mNhc, general.mNhc);
        ASSERT_EQ(direct.mDt, general.mDt);
        ASSERT_EQ(direct.mCthf, general.mCthf);
        // Compares the whole buffer, free and padding bytes included, so both paths must agree
        // even on bytes that belong to no record.
        ASSERT_EQ(std::memcmp(direct.mQueue, general.mQueue, direct.mQueueSize), 0) << "step " << i;
    }
    EXPECT_GT(direct.mQueueSize, 512u);
}

TEST_F(GenPoolTest, CleanEmptiesAndKeepsSettings) {
    GenPool p(100, 0, 100, 4, 0);
    put(p, "A");
    put(p, "B");
    take(p);
    put(p, "C");
    // The pool is cleaned while wrapped, with C at the start and B behind it, so the wrap mark and
    // the ids held by both records have to go as well.
    ASSERT_EQ(p.mClean(), uTrue);
    EXPECT_EQ(p.mCurPCount, 0u);
    EXPECT_EQ(p.mRemSpace, 100u);
    EXPECT_EQ(p.mEndPPtr, nullptr);
    EXPECT_EQ(p.mMyID->mGetHoldEntryNum(), 0u);
    EXPECT_EQ(p.mPoolGrowSize, 100u);
    put(p, "D");
    EXPECT_EQ(at(p.mFirstPPtr), p.mQueue);
    EXPECT_EQ(take(p), "D");
}

TEST_F(GenPoolTest, CloneCopiesRecordsInOrder) {
    int owner = 0;
    GenPool p(100, 7, 0, 0, 0, 0, nullptr, 0, growNotify);
    p.mUserPtr = &owner;
    put(p, "A");
    put(p, "B");
    take(p);
    put(p, "C"); // wrapped source
    GenPool* c = nullptr;
    EXPECT_EQ(p.mClone(&c, 50), uFalse);
    // The clone may not be smaller than the source's buffer, even when the queued records would
    // fit.
    EXPECT_EQ(err(), "clone pool size > [100]");

    ASSERT_EQ(p.mClone(&c, 300), uTrue);
    ASSERT_NE(c, nullptr);
    // The clone succeeded, yet the text of a finished walk remains in the buffer.
    EXPECT_EQ(err(), "mCurPCount==0 || mLast = uTrue");
    // The source's label serves as the clone's name, so the prefix appears twice; the 15
    // characters just fit.
    EXPECT_STREQ(c->mLable, "GenPool_GenPool");
    EXPECT_EQ(c->mQueueSize, 300u);
    EXPECT_EQ(c->mMaxTTL, 7u);
    EXPECT_EQ(c->mUserPtr, &owner);
    EXPECT_EQ(c->mGrowNotifyFn, &growNotify);
    EXPECT_EQ(walk(*c), (std::vector<std::string>{"B", "C"}));
    // The source is left as it was.
    EXPECT_EQ(p.mCurPCount, 2u);
    EXPECT_EQ(take(p), "B");
    EXPECT_EQ(take(p), "C");
    delete c;

    // Size 0 means the current size; an empty pool clones at once.
    put(p, "E");
    ASSERT_EQ(p.mClone(&c, 0), uTrue);
    EXPECT_EQ(c->mQueueSize, 100u);
    EXPECT_EQ(take(*c), "E");
    delete c;
    take(p);
    ASSERT_EQ(p.mClone(&c, 64), uTrue);
    EXPECT_EQ(c->mCurPCount, 0u);
    delete c;
}

TEST_F(GenPoolTest, IdsNameRecords) {
    GenPool p(1000, 0, 1000, 4, 0);
    ASSERT_NE(p.mMyID, nullptr);
    EXPECT_STREQ(p.mMyID->mLable, "GenPool");
    xi32 ids[4] = {};
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(put(p, std::string(1, 'a' + i), &ids[i]));
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[3], 4);
    xi32 extra = 0;
    // All four ids are held, so the record is refused although 808 bytes are still free.
    EXPECT_FALSE(put(p, "e", &extra));
    EXPECT_EQ(err(), "Invalid Range from mMyID->mGetNextEntryId()(0)/(1,4)");
    void* pl = nullptr;
    xui16 len = 0;
    ASSERT_EQ(p.mPeekPayload(&pl, &len, 3), uTrue);
    EXPECT_EQ(std::string(static_cast<xc8*>(pl), len), "c");
    EXPECT_EQ(p.mPeekPayload(&pl, &len, 9), uFalse);
    EXPECT_EQ(err(), "mMyID->mIsUsed Fail (Out of Range uid(9))");

    EXPECT_EQ(take(p), "a");
    strcpy(errorData.string, "kept");
    // Id 1 is within the range but was released when "a" was taken, which gives a plain refusal.
    // Id 9 lies outside the table and is reported with a message.
    EXPECT_EQ(p.mCancelPayload(1), uFalse); // no longer bound: silent
    EXPECT_EQ(err(), "kept");
    EXPECT_EQ(p.mCancelPayload(9), uFalse);
    EXPECT_EQ(err(), "Out of Range uid(9)");
    ASSERT_EQ(p.mCancelPayload(2), uTrue);

    // Growth moves the records; the ids follow them.
    GenPool g(100, 0, 100, 8, 0);
    xi32 a = 0, b = 0, c = 0;
    put(g, "A", &a);
    put(g, "B", &b);
    put(g, "C", &c); // grows
    ASSERT_EQ(g.mQueueSize, 200u);
    ASSERT_EQ(g.mPeekPayload(&pl, &len, b), uTrue);
    EXPECT_EQ(std::string(static_cast<xc8*>(pl), len), "B");
    xi32 first = 0;
    g.mGetUId(&first);
    EXPECT_EQ(first, a);

    // A clone gets its own ids of the same table size.
    GenPool* cl = nullptr;
    ASSERT_EQ(g.mClone(&cl, 0), uTrue);
    ASSERT_NE(cl->mMyID, nullptr);
    EXPECT_EQ(cl->mMyID->mMaxBucketNum, 8u);
    // The three copied records each hold an id in the clone's own table.
    EXPECT_EQ(cl->mMyID->mGetHoldEntryNum(), 3u);
    delete cl;
}

// Collects the payloads that expired, with the tick of each call. The test's loops use tick as
// their counter, so onExpire reads the current one.
struct Expiry {
    std::vector<std::pair<std::string, int>> seen;
    int tick = 0;
};
Expiry* g_exp = nullptr;
void onExpire(void* payload, xui16 len, GenPool*) {
    g_exp->seen.push_back({std::string(static_cast<xc8*>(payload), len), g_exp->tick});
}

TEST_F(GenPoolTest, TtlDeltaList) {
    Expiry e;
    g_exp = &e;
    GenPool p(4096, 10, 0, 0, 0, 0, nullptr, 0, nullptr, 256);
    // A time of 0 stands for the pool's own maximum, here 10 ticks. "first" therefore expires at
    // tick 10, and "second", added after tick 3, at 13.
    p.mSetPayload(const_cast<xc8*>("first"), 5, nullptr, onExpire, 0); // tick 0
    for (e.tick = 1; e.tick <= 3; e.tick++)
        p.mHandleTtl();
    p.mSetPayload(const_cast<xc8*>("second"), 6, nullptr, onExpire, 0); // tick 3
    for (e.tick = 4; e.tick <= 20; e.tick++)
        ASSERT_EQ(p.mHandleTtl(), uTrue);
    ASSERT_EQ(e.seen.size(), 2u);
    EXPECT_EQ(e.seen[0], (std::pair<std::string, int>{"first", 10}));
    EXPECT_EQ(e.seen[1], (std::pair<std::string, int>{"second", 13}));
    EXPECT_EQ(p.mCurPCount, 0u);

    // Taking a record keeps the next one's expiry time.
    e.seen.clear();
    p.mSetPayload(const_cast<xc8*>("x"), 1, nullptr, onExpire, 0);
    for (e.tick = 1; e.tick <= 2; e.tick++)
        p.mHandleTtl();
    p.mSetPayload(const_cast<xc8*>("y"), 1, nullptr, onExpire, 0);
    // "x" is taken after tick 2 and must not be reported. "y" was added at that tick, so it still
    // expires at 2 + 10 = 12, although the record ahead of it is gone.
    take(p);
    for (e.tick = 3; e.tick <= 20; e.tick++)
        p.mHandleTtl();
    ASSERT_EQ(e.seen.size(), 1u);
    EXPECT_EQ(e.seen[0].second, 12);

    // A cancelled record still expires, without a call.
    e.seen.clear();
    GenPool c(4096, 2, 0, 8, 0, 0, nullptr, 0, nullptr, 256);
    xi32 a = 0, b = 0;
    c.mSetPayload(const_cast<xc8*>("a"), 1, &a, onExpire, 0);
    c.mSetPayload(const_cast<xc8*>("b"), 1, &b, onExpire, 0);
    ASSERT_EQ(c.mCancelPayload(a), uTrue);
    for (e.tick = 1; e.tick <= 3; e.tick++)
        ASSERT_EQ(c.mHandleTtl(), uTrue);
    EXPECT_EQ(c.mCurPCount, 0u);
    // Expiry removes both records and gives their ids back, the cancelled one's too; only the call
    // for "a" is left out.
    EXPECT_EQ(c.mMyID->mGetHoldEntryNum(), 0u);
    ASSERT_EQ(e.seen.size(), 1u);
    EXPECT_EQ(e.seen[0].first, "b");
    g_exp = nullptr;
}

TEST_F(GenPoolTest, TtlPerTickLimit) {
    Expiry e;
    g_exp = &e;
    GenPool p(200000, 1, 0, 0, 0, 100, nullptr, 0, nullptr, 256);
    for (int i = 0; i < 250; i++)
        p.mSetPayload(const_cast<xc8*>("z"), 1, nullptr, onExpire, 0);
    e.tick = 1;
    p.mHandleTtl();
    // All 250 records are due at tick 1, but with a limit of 100 one tick handles 101 of them. The
    // rest wait in the queue: 101 more go at tick 2 and the last 48 at tick 3.
    EXPECT_EQ(e.seen.size(), 101u);
    EXPECT_EQ(p.mCurDelPCount, 101u);
    e.tick = 2;
    p.mHandleTtl();
    EXPECT_EQ(e.seen.size(), 202u);
    e.tick = 3;
    p.mHandleTtl();
    EXPECT_EQ(e.seen.size(), 250u);
    g_exp = nullptr;
}

} // namespace
