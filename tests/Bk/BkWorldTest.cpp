// The event world's loop, sensors and the caller's-own-loop interface, over
// pipes and socket pairs.
#include "BkWorld.h"
#include "BkStack.h"
#include "BkTestWorld.h"
#include "BkWorldHarness.h"
#include "ULog.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Defaults to the select backend and a dispatch limit of 100, the number the 150-reader test
// depends on. The null check does not end the calling test, so a failed creation still returns
// null to the caller.
BkWorld* newWorld(Boolean stFd = uFalse, xui32 dispatchNum = 100) {
    bktest::WorldTuning t;
    t.stFd = stFd;
    t.dispatchNum = dispatchNum;
    BkWorld* w = bktest::quietWorld(bkWorld_Select, t, "./bin/BkWorldTest");
    EXPECT_NE(w, nullptr);
    return w;
}

using LogCapture = ULogCapture;

// Handlers call this to end bkWorldRun through the world's own flag. Clearing the flag does not
// cut short the dispatch in progress: in the disabled-reader test the first reader stops the loop
// and the second is still called in that cycle.
void stopLoop(BkWorld* w) {
    Boolean* running = nullptr;
    bkWorldGetRunningFlag(w, &running);
    *running = uFalse;
}

// Whole milliseconds, with the microsecond remainder dropped: {3, 100999} gives 3100.
long msOf(const timeval& t) {
    return t.tv_sec * 1000L + t.tv_usec / 1000;
}

// Tests put their world in mWorld and leave its release to TearDown. A test that cleans up a world
// itself sets mWorld back to nullptr afterwards.
class WorldTest : public ::testing::Test, public BkWorldHarness {
  protected:
    void TearDown() override { releaseWorld(); }
};

} // namespace

TEST(WorldCreate, OptionDefaultsByType) {
    BkWorldOpt opt;
    ASSERT_EQ(bkWorldOptSetDefault(bkWorld_Select, &opt), bkRtn_SUCCESS);
    EXPECT_EQ(opt.mIsUseSignalHandler, uTrue);
    EXPECT_EQ(opt.mMaxEleNum0, 256u);
    EXPECT_EQ(opt.mGrowNum0, 10u);
    EXPECT_EQ(opt.mMaxEleNum1, 256u);
    EXPECT_EQ(opt.mGrowNum1, 10u);
    EXPECT_EQ(opt.mDispatchNum, 100u);
    EXPECT_EQ(opt.mIsUseStFdHandler, uFalse);
    EXPECT_EQ(opt.mMaxPollFdVal, 0);
    ASSERT_EQ(bkWorldOptSetDefault(bkWorld_DevPoll, &opt), bkRtn_SUCCESS);
    EXPECT_EQ(opt.mMaxPollFdVal, 256);
    // 7 differs from the default of 100, so a refused call that still wrote its defaults into the
    // caller's struct would show up here.
    opt.mDispatchNum = 7;
    EXPECT_EQ(bkWorldOptSetDefault((BkWorldType)4, &opt), bkRtn_BADVAL);
    EXPECT_EQ(opt.mDispatchNum, 7u);
    EXPECT_EQ(bkWorldOptSetDefault(bkWorld_Select, nullptr), bkRtn_BADARG);
}

TEST(WorldCreate, BadArgumentsAndProgramName) {
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    char empty[] = "";
    char* argvEmpty[] = {empty, nullptr};
    BkWorld* w = nullptr;
    LogCapture cap(LOG_MIN | LOG_CRIT);
    // Three separate refusals share one log capture: a zero argument count, a bad argv[0] and an
    // unknown world type. The out pointer starts null and must still be null after all of them.
    EXPECT_EQ(bkWorldInit(bkWorld_Select, 0, argvEmpty, opt, &w), bkRtn_BADARG);
    EXPECT_EQ(bkWorldInit(bkWorld_Select, 1, argvEmpty, opt, &w), bkRtn_BADARG);
    EXPECT_EQ(bkWorldInit((BkWorldType)9, 1, argvEmpty, opt, &w), bkRtn_BADARG);
    std::string out = cap.take();
    EXPECT_NE(out.find("bkWorldInit : invalid input (0,"), std::string::npos) << out;
    EXPECT_NE(out.find("bkWorldInit : new BkWorld() Fail"), std::string::npos) << out;
    EXPECT_EQ(w, nullptr);

    // The program name is expected to be just the last path component, while the stack trace gets
    // the working directory put in front of the path as given. The "./" is kept, not normalised.
    BkWorld* rel = newWorld();
    EXPECT_STREQ(rel->progName, "BkWorldTest");
    char cwd[256];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_NE(rel->mStackTrace, nullptr);
    EXPECT_EQ(std::string(rel->mStackTrace->mExecutableFileName),
              std::string(cwd) + "/./bin/BkWorldTest");
    bkWorldCleanUp(rel);
}

// The world's stack-trace object is the one a dump is given: a debugger
// that answers the presence check and runs cleanly makes a dump.
TEST(WorldCreate, StackDumpThroughTheWorld) {
    BkWorld* w = newWorld();
    ASSERT_NE(w->mStackTrace, nullptr);
    // "true" is the standard command that does nothing and exits with 0, so it passes for a
    // debugger without one being installed. The second dump on the same object is expected to give
    // bkRtn_BADSTATE although its command would succeed too.
    bkStackTraceSetDebuggers("true", "true");
    EXPECT_EQ(bkStackTraceDumpLogWtGDB(w->mStackTrace), bkRtn_SUCCESS);
    EXPECT_EQ(bkStackTraceDumpLogWtDBX(w->mStackTrace), bkRtn_BADSTATE);
    bkStackTraceSetDebuggers(nullptr, nullptr);
    bkWorldCleanUp(w);
}

// Checks only that creating b leaves g_World as it was. It does not assume that a is g_World, so
// it holds whichever world, or none, was there before.
TEST(WorldCreate, SecondWorldLeavesSignalWorld) {
    BkWorld* a = newWorld();
    BkWorld* before = g_World;
    BkWorld* b = newWorld();
    EXPECT_NE(g_World, b);
    EXPECT_EQ(g_World, before);
    bkWorldCleanUp(a);
    bkWorldCleanUp(b);
}

// ---------------------------------------------------------------- timers

namespace {
// nextTo and event grow together, one entry per call. slowAt and stopAt are call numbers counted
// from 1, so their defaults of -1 and 0 match no call.
struct PhaseRec {
    std::vector<timeval> nextTo;
    std::vector<timeval> event;
    int slowAt = -1;
    int stopAt = 0;
};

// Both times are recorded before the clock is stepped, so a slow call's own entry is unaffected
// and the delay shows only in the next one. Stepping the driven clock stands for a slow handler
// without any real waiting.
void phaseTimer(BkWorld* w, BkSensorTimer* t) {
    PhaseRec* r = (PhaseRec*)t->mUserPtr;
    r->nextTo.push_back(t->mNextTo);
    r->event.push_back(w->eventTime);
    if ((int)r->nextTo.size() == r->slowAt)
        bktest::DrivenClock::step(400);
    if ((int)r->nextTo.size() == r->stopAt)
        stopLoop(w);
}
} // namespace

TEST_F(WorldTest, TimerKeepsPhaseAndDropsPeriodsOnlyBeyondGuard) {
    bktest::DrivenClock clock;
    mWorld = newWorld();
    PhaseRec rec;
    // The third call takes 400 ms, beyond the 300 ms guard.
    rec.slowAt = 3;
    rec.stopAt = 6;
    // The last two arguments are the call count, where 0 sets no limit, and the guard in
    // milliseconds.
    BkSensorTimer* t = timer(phaseTimer, 10, 10, &rec, 0, 300);
    xui32 reload = 0;
    EXPECT_EQ(bkSensorTimerGetReload(t, &reload), bkRtn_SUCCESS);
    EXPECT_EQ(reload, 10u);
    bktest::DrivenClock::advanceUntil(
        1000, [this] { bktest::pass(mWorld); }, [&] { return rec.nextTo.size() >= 6; });
    ASSERT_EQ(rec.nextTo.size(), 6u);
    // The expiry seen by a handler is already the next one.
    for (size_t i = 1; i < rec.nextTo.size(); i++) {
        // Index 3 is the fourth call, the first after the slow one. The third call saw its next
        // expiry N at 10 ms ahead, then the clock moved 400 ms, so the fourth runs at about N +
        // 390. Restarting from there gives N + 400, a gap of about 400 ms instead of 10.
        timeval d = rec.nextTo[i] - rec.nextTo[i - 1];
        if (i == 3) {
            // Late by ~390 ms > 300 ms guard: restarted from the event time.
            timeval e = rec.event[i] + timeval{0, 10000};
            EXPECT_EQ(rec.nextTo[i].tv_sec, e.tv_sec);
            EXPECT_EQ(rec.nextTo[i].tv_usec, e.tv_usec);
            EXPECT_GT(msOf(d), 300);
        } else {
            EXPECT_EQ(d.tv_sec, 0) << i;
            EXPECT_EQ(d.tv_usec, 10000) << i;
        }
    }
}

namespace {
// callCycle keeps, for each call of lateTimer, the cycle number it ran in, which is how the test
// tells one call per cycle from a burst within one cycle.
struct LateRec {
    BkWorld* world;
    int calls = 0;
    int cycles = 0;
    std::vector<int> callCycle;
};
// At the first call the next expiry is 10 ms away. Stepping 35 ms leaves the expiries at +10, +20
// and +30 overdue, and calls 2, 3 and 4 make them up before the loop is stopped.
void lateTimer(BkWorld*, BkSensorTimer* t) {
    LateRec* r = (LateRec*)t->mUserPtr;
    r->calls++;
    r->callCycle.push_back(r->cycles);
    if (r->calls == 1)
        bktest::DrivenClock::step(35); // three periods late, inside the 3000 ms guard
    if (r->calls == 4)
        stopLoop(r->world);
}
void cycleCounter(BkWorld*, BkSensorTimer* t) {
    ((LateRec*)t->mUserPtr)->cycles++;
}
} // namespace

// If call 2 falls in cycle n, calls 3 and 4 must fall in n+1 and n+2. The counting timer has to be
// registered first: in slot 0 it raises the cycle number before lateTimer reads it.
TEST_F(WorldTest, LateTimerWithinGuardRunsOncePerCycle) {
    bktest::DrivenClock clock;
    mWorld = newWorld();
    LateRec rec;
    rec.world = mWorld;
    timer(cycleCounter, 0, 0, &rec); // slot 0: due every cycle, counts cycles
    timer(lateTimer, 10, 10, &rec);
    bktest::DrivenClock::advanceUntil(
        1000, [this] { bktest::pass(mWorld); }, [&] { return rec.calls >= 4; });
    ASSERT_EQ(rec.callCycle.size(), 4u);
    for (size_t i = 1; i < rec.callCycle.size(); i++)
        EXPECT_GT(rec.callCycle[i], rec.callCycle[i - 1]) << "two calls in one cycle";
    // The missed periods are made up one per cycle: calls 2..4 in consecutive cycles.
    EXPECT_EQ(rec.callCycle[3] - rec.callCycle[1], 2);
}

namespace {
struct CountRec {
    BkWorld* world;
    std::vector<xui32> remain;
    BkSensorTimer* replaced = nullptr;
    int replacedCalls = 0;
};
// The count is lowered before the handler runs, so a timer registered for 3 calls sees 2, 1 and
// then 0 on its last one.
void countedTimer(BkWorld*, BkSensorTimer* t) {
    ((CountRec*)t->mUserPtr)->remain.push_back(t->mRemainNum);
}
// Waits for a second call because one alone would not prove that the new timer was rearmed and is
// still registered after its first expiry.
void replacementTimer(BkWorld* w, BkSensorTimer* t) {
    CountRec* r = (CountRec*)t->mUserPtr;
    if (++r->replacedCalls == 2)
        stopLoop(w);
}
// On its last call: unregister itself and register a new endless timer,
// which takes the same slot.
void selfReplacingTimer(BkWorld* w, BkSensorTimer* t) {
    // The record and the slot number are taken while t is still registered. Unregistering must
    // come before registering, since that frees the slot the new timer is expected to get.
    CountRec* r = (CountRec*)t->mUserPtr;
    xui32 slot = t->mId;
    bkWorldUnregister(w, t);
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    o.mHandleTimer = replacementTimer;
    o.mInitial = 5;
    o.mReload = 5;
    o.mUserPtr = r;
    ASSERT_EQ(bkWorldRegister(w, &o, &r->replaced), bkRtn_SUCCESS);
    EXPECT_EQ(r->replaced->mId, slot);
}
void stopAfter(BkWorld* w, BkSensorTimer*) {
    stopLoop(w);
}
} // namespace

TEST_F(WorldTest, CountedTimerRunsNTimesThenIsGone) {
    mWorld = newWorld();
    CountRec rec;
    rec.world = mWorld;
    BkSensorTimer* t = timer(countedTimer, 1, 1, &rec, 3);
    // 60 ms leaves ample time for three calls 1 ms apart, so a fourth, unwanted call would also be
    // recorded before the loop stops.
    timer(stopAfter, 60, 60, nullptr);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(rec.remain, (std::vector<xui32>{2, 1, 0}));
    LogCapture cap(LOG_CRIT);
    // The world has already dropped the spent timer, so t is a stale handle to slot 0.
    // Unregistering it still returns success, and only the log tells that the slot was empty.
    EXPECT_EQ(bkWorldUnregister(mWorld, t), bkRtn_SUCCESS);
    std::string out = cap.take();
    EXPECT_NE(out.find("sUnregister err(mArray[0] is not used)"), std::string::npos) << out;
}

TEST_F(WorldTest, SlotReusedInsideHandlerKeepsNewTimer) {
    mWorld = newWorld();
    CountRec rec;
    rec.world = mWorld;
    // A count of 1 makes the first call also the last. When the handler returns, the world is
    // finishing a spent timer whose slot already holds its replacement, and it must not remove
    // that one. If it did, the 500 ms timer would end the run with fewer than 2 replacement calls.
    timer(selfReplacingTimer, 1, 1, &rec, 1);
    timer(stopAfter, 500, 500, nullptr); // safety stop
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(rec.replacedCalls, 2);
}

namespace {
// adjust stays at -1 if farTimer was never called, which keeps that case apart from a call with
// mIsAdjust at 0.
struct FarRec {
    int adjust = -1;
    bool safety = false;
};
void farTimer(BkWorld* w, BkSensorTimer* t) {
    ((FarRec*)t->mUserPtr)->adjust = t->mIsAdjust;
    stopLoop(w);
}
void safetyTimer(BkWorld* w, BkSensorTimer* t) {
    ((FarRec*)t->mUserPtr)->safety = true;
    stopLoop(w);
}
} // namespace

TEST_F(WorldTest, TimeBackCutsFarExpiryOnceDispatchHasRun) {
    mWorld = newWorld();
    // A first dispatch switches the time-back rule on.
    ASSERT_EQ(bkWorldDispatchSensorTimers(mWorld), bkRtn_SUCCESS);
    FarRec rec;
    // 10 s ahead is beyond the 3000 + 20 ms guard span: taken as a clock
    // that went back, so the first call comes one period after now.
    timer(farTimer, 10000, 20, &rec);
    // 2000 ms lies inside the 3020 ms span, so this timer is not cut itself, and it comes well
    // before 10 s. Without the cut on the far timer, this one would fire first and set safety.
    timer(safetyTimer, 2000, 2000, &rec);
    LogCapture cap(LOG_DEB3);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    std::string out = cap.take();
    EXPECT_FALSE(rec.safety);
    EXPECT_EQ(rec.adjust, 1);
    EXPECT_NE(out.find("TimeBack, Pre("), std::string::npos) << out;
}

TEST(WorldTimer, ChangeReloadMovesGuard) {
    BkWorld* w = newWorld();
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    // The 7 asked for is not what the registered timer holds: 3 is expected.
    o.mGuardNum = 7;
    BkSensorTimer* t = nullptr;
    ASSERT_EQ(bkWorldRegister(w, &o, &t), bkRtn_SUCCESS);
    EXPECT_EQ(t->mGuardNum, 3u);
    EXPECT_EQ(msOf(t->mGuardTimeVal), 3100);
    // The minimum guard time rises to three periods, 3 * 5000 = 15000 ms. Going back to 500 does
    // not lower it, since the minimum only moves up in these steps.
    EXPECT_EQ(bkSensorTimerChangeReload(t, 5000), bkRtn_SUCCESS);
    EXPECT_EQ(t->mMinGuardTime, 15000u);
    EXPECT_EQ(msOf(t->mGuardTimeVal), 15000);
    EXPECT_EQ(bkSensorTimerChangeReload(t, 500), bkRtn_SUCCESS);
    EXPECT_EQ(t->mMinGuardTime, 15000u);
    // A zero period is refused and leaves the 500 in place, while 1, the smallest value above it,
    // is accepted.
    EXPECT_EQ(bkSensorTimerChangeReload(t, 0), bkRtn_BADARG);
    EXPECT_EQ(t->mReload, 500u);
    EXPECT_EQ(bkSensorTimerChangeReload(t, 1), bkRtn_SUCCESS);
    EXPECT_EQ(t->mReload, 1u);
    bkWorldCleanUp(w);
}

// ---------------------------------------------------------------- descriptors

namespace {
// Shared by several reader tests. cycle is raised by rdCycle, so the first cycle is number 1, and
// a stopCycle of 3 lets two full cycles serve readers before the loop is told to stop.
struct RdRec {
    BkWorld* world;
    int cycle = 0;
    std::vector<std::pair<int, int>> calls; // (cycle, fd)
    BkSensorRdFd* other = nullptr;
    bool unregisterOther = false;
    int stopCycle = 3;
};
// Taking the single byte makes the descriptor quiet again, so each reader is called once and the
// recorded cycle is the one in which it was first served.
void rdConsume(BkWorld*, BkSensorRdFd* r) {
    RdRec* rec = (RdRec*)r->mUserPtr;
    char c;
    EXPECT_EQ(read(r->mFd, &c, 1), 1);
    rec->calls.push_back({rec->cycle, r->mFd});
}
void rdCycle(BkWorld* w, BkSensorTimer* t) {
    RdRec* rec = (RdRec*)t->mUserPtr;
    if (++rec->cycle == rec->stopCycle)
        stopLoop(w);
}
} // namespace

TEST_F(WorldTest, DispatchLimitServesReadersInDescriptorOrderOverTwoCycles) {
    mWorld = newWorld();
    RdRec rec;
    rec.world = mWorld;
    timer(rdCycle, 0, 0, &rec); // due every cycle, before the descriptors
    std::vector<int> readFds;
    for (int i = 0; i < 150; i++) {
        int a, b;
        pair(&a, &b);
        ASSERT_EQ(write(b, "x", 1), 1);
        readFds.push_back(a);
    }
    // Register in descending order so slot order differs from descriptor order.
    for (int i = 149; i >= 0; i--)
        reader(readFds[i], rdConsume, &rec, 0);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    ASSERT_EQ(rec.calls.size(), 150u);
    std::vector<int> sorted = readFds;
    std::sort(sorted.begin(), sorted.end());
    // With a limit of 100 the first cycle is expected to serve 101 readers, indexes 0 to 100, and
    // the second the other 49. The descriptors are sorted because socket pairs need not come in
    // ascending order.
    for (size_t i = 0; i < 150; i++) {
        EXPECT_EQ(rec.calls[i].second, sorted[i]) << i;
        EXPECT_EQ(rec.calls[i].first, i < 101 ? 1 : 2) << i;
    }
}

namespace {
// Leaves the byte unread, so the descriptor stays ready. Stopping the loop here keeps the run to
// one cycle, otherwise this handler would be called again and spoil the count.
void rdTouchOther(BkWorld* w, BkSensorRdFd* r) {
    RdRec* rec = (RdRec*)r->mUserPtr;
    rec->calls.push_back({0, r->mFd});
    if (rec->unregisterOther)
        bkWorldUnregister(w, rec->other);
    else
        bkSensorRdFdDisable(rec->other);
    stopLoop(w);
}
void rdRecord(BkWorld*, BkSensorRdFd* r) {
    ((RdRec*)r->mUserPtr)->calls.push_back({0, r->mFd});
}
} // namespace

TEST_F(WorldTest, ReaderDisabledInCycleStillCalledUnregisteredNot) {
    for (bool unreg : {false, true}) {
        SCOPED_TRACE(unreg ? "unregister" : "disable");
        mWorld = newWorld();
        RdRec rec;
        rec.unregisterOther = unreg;
        int a1, b1, a2, b2;
        pair(&a1, &b1);
        pair(&a2, &b2);
        // Both bytes are written before the run, so one wait reports both descriptors. The second
        // is then already known to be ready when the first handler disables or unregisters its
        // sensor.
        ASSERT_EQ(write(b1, "x", 1), 1);
        ASSERT_EQ(write(b2, "x", 1), 1);
        reader(a1, rdTouchOther, &rec, 0);
        rec.other = reader(a2, rdRecord, &rec, 0);
        ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
        ASSERT_EQ(rec.calls.size(), unreg ? 1u : 2u);
        EXPECT_EQ(rec.calls[0].second, a1);
        // The next request no longer watches the second descriptor.
        BkFdsInfo info;
        ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
        EXPECT_TRUE(FD_ISSET(a1, &info.mSelect.mRdFds));
        EXPECT_FALSE(FD_ISSET(a2, &info.mSelect.mRdFds));
        // Each pass needs a fresh world. mWorld is cleared so that TearDown does not meet one that
        // is already cleaned up.
        bkWorldCleanUp(mWorld);
        mWorld = nullptr;
    }
}

// Two readers of one priority on one descriptor: the later one owns the
// descriptor map entry; once it is gone the entry is -1, so dispatch by
// descriptor finds nobody while dispatch by array still finds the earlier.
TEST_F(WorldTest, TwoReadersOnOneDescriptor) {
    mWorld = newWorld();
    int a, b;
    pair(&a, &b);
    RdRec rec;
    BkSensorRdFd* r1 = reader(a, rdRecord, &rec, 0);
    BkSensorRdFd* r2 = reader(a, rdRecord, &rec, 0);
    EXPECT_EQ(mWorld->sFd2RdArrayIdxArray[0][a], (xi32)r2->mId);
    // The ready set is built by hand and passed straight to the dispatch methods, so no wait and
    // no data are needed. It is used for three calls, which requires dispatch to leave the bit
    // set.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(a, &rd);
    // One ready descriptor: one handler, however many sensors share it.
    EXPECT_EQ(mWorld->sDispatchSensorRdFdsFromArrayFirst(0, &rd, 1), 1u);
    EXPECT_EQ(rec.calls.size(), 1u);
    bkWorldUnregister(mWorld, r2);
    EXPECT_EQ(mWorld->sFd2RdArrayIdxArray[0][a], -1);
    EXPECT_EQ(mWorld->sDispatchSensorRdFdsFromFdFirst(0, &rd, 1), 0u);
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(mWorld->sDispatchSensorRdFdsFromArrayFirst(0, &rd, 1), 1u);
    EXPECT_EQ(rec.calls.size(), 2u);
    bkWorldUnregister(mWorld, r1);
}

namespace {
struct WrRec {
    std::vector<int> calls;
    BkSensorWrFd* other = nullptr;
};
// Disables itself as well as the other, so both entries in the enable list are free after the run
// and the test can see which one is handed out next.
void wrDisableOther(BkWorld* w, BkSensorWrFd* s) {
    WrRec* rec = (WrRec*)s->mUserPtr;
    rec->calls.push_back(s->mFd);
    bkSensorWrFdDisable(rec->other);
    bkSensorWrFdDisable(s);
    stopLoop(w);
}
void wrRecord(BkWorld*, BkSensorWrFd* s) {
    ((WrRec*)s->mUserPtr)->calls.push_back(s->mFd);
}
} // namespace

TEST_F(WorldTest, WriterDisabledInCycleIsNotCalledAndReenableTakesLowestEntry) {
    mWorld = newWorld();
    int a1, b1, a2, b2;
    pair(&a1, &b1);
    pair(&a2, &b2);
    WrRec rec;
    BkSensorWrFdOpt o;
    bkSensorWrFdOptSetDefault(&o);
    o.mHandleWrFd = wrDisableOther;
    o.mFd = a1;
    o.mPri = 0;
    o.mUserPtr = &rec;
    BkSensorWrFd* w1 = nullptr;
    ASSERT_EQ(bkWorldRegister(mWorld, &o, &w1), bkRtn_SUCCESS);
    o.mHandleWrFd = wrRecord;
    o.mFd = a2;
    ASSERT_EQ(bkWorldRegister(mWorld, &o, &rec.other), bkRtn_SUCCESS);
    EXPECT_EQ(w1->mEnableIdx, 0);
    EXPECT_EQ(rec.other->mEnableIdx, 1);
    // Nothing has to be written first, because a fresh socket has buffer space and is writable at
    // once. Both writers are ready in the first cycle, yet the disabled one is skipped, unlike a
    // disabled reader.
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(rec.calls, std::vector<int>{a1});
    EXPECT_EQ(w1->mEnableIdx, -1);
    // This writer held entry 1 before. With both entries free it now gets 0, the lowest. Enabling
    // it again must change nothing, so the list still holds one.
    EXPECT_EQ(bkSensorWrFdEnable(rec.other), bkRtn_SUCCESS);
    EXPECT_EQ(rec.other->mEnableIdx, 0);
    EXPECT_EQ(bkSensorWrFdEnable(rec.other), bkRtn_SUCCESS); // no second entry
    EXPECT_EQ(mWorld->sWrFdEnableArray[0]->mHoldNum, 1u);
}

TEST_F(WorldTest, SelectBoundAndPriorityAreRefused) {
    mWorld = newWorld();
    // select handles descriptors below 1024, so 1023 is the last one accepted. {3, 2} fails on
    // priority alone, as 0 and 1 are the valid ones, though the log line still speaks of an
    // invalid fd. No loop runs, so the descriptors need not be open.
    struct Case {
        xi32 fd;
        xuc8 pri;
        BkRtn rtn;
    } cases[] = {{-1, 0, bkRtn_BADARG}, {1024, 1, bkRtn_BADARG},  {5000, 0, bkRtn_BADARG},
                 {3, 2, bkRtn_BADARG},  {1023, 1, bkRtn_SUCCESS}, {0, 0, bkRtn_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fd);
        LogCapture cap(LOG_MIN);
        BkSensorRdFdOpt ro;
        bkSensorRdFdOptSetDefault(&ro);
        ro.mFd = c.fd;
        ro.mPri = c.pri;
        BkSensorRdFd* r = nullptr;
        EXPECT_EQ(bkWorldRegister(mWorld, &ro, &r), c.rtn);
        BkSensorWrFdOpt wo;
        bkSensorWrFdOptSetDefault(&wo);
        wo.mFd = c.fd;
        wo.mPri = c.pri;
        BkSensorWrFd* w = nullptr;
        EXPECT_EQ(bkWorldRegister(mWorld, &wo, &w), c.rtn);
        std::string out = cap.take();
        if (c.rtn == bkRtn_BADARG) {
            EXPECT_NE(out.find("bkWorldRegister : invalid fd("), std::string::npos) << out;
            EXPECT_EQ(r, nullptr);
        } else {
            bkWorldUnregister(mWorld, r);
            bkWorldUnregister(mWorld, w);
        }
    }
    // Summed over both priorities: refused registrations must leave no sensor behind, and accepted
    // ones were removed in the loop.
    EXPECT_EQ(mWorld->sRdFdArray[0]->mHoldNum + mWorld->sRdFdArray[1]->mHoldNum, 0u);
}

namespace {
void stopTimer(BkWorld* w, BkSensorTimer*) {
    stopLoop(w);
}
void rdNoop(BkWorld*, BkSensorRdFd*) {}
} // namespace

TEST_F(WorldTest, SelectErrorClosesBadDescriptorAndListsTheRest) {
    mWorld = newWorld();
    int a1, b1, a2, b2;
    pair(&a1, &b1);
    pair(&a2, &b2);
    BkSensorRdFd* bad = reader(a1, rdNoop, nullptr, 0);
    reader(a2, rdNoop, nullptr, 1);
    timer(stopTimer, 30, 30, nullptr);
    // A new descriptor gets the lowest free number. If the capture opened its files after the
    // close, one could take the number of a1 and make it valid again, and select would report no
    // error.
    LogCapture cap(LOG_MAJ | LOG_CRIT); // opens files: before the close below
    // The owner closes the descriptor behind the world's back.
    close(a1);
    // The harness list must no longer name a descriptor that is already closed. erase needs a real
    // element, so this relies on pair having put a1 in mFds.
    mFds.erase(std::find(mFds.begin(), mFds.end(), a1));
    // The run must survive the failed select: only after the bad sensor is dropped can the loop go
    // on to the 30 ms timer that ends it.
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    std::string out = cap.take();
    std::string l1 = "ERROR: In selectError rd fd(" + std::to_string(a1) + ")";
    std::string l2 = "ERROR:selectError rd fd(" + std::to_string(a1) + ")";
    std::string l3 = "ERROR:In valid  rd fd(" + std::to_string(a2) + ")";
    size_t p1 = out.find(l1), p2 = out.find(l2), p3 = out.find(l3);
    ASSERT_NE(p1, std::string::npos) << out;
    ASSERT_NE(p2, std::string::npos) << out;
    ASSERT_NE(p3, std::string::npos) << out;
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    // The bad sensor's slot is free: its handle is stale.
    LogCapture cap2(LOG_CRIT);
    bkWorldUnregister(mWorld, bad);
    EXPECT_NE(cap2.take().find("is not used"), std::string::npos);
}

TEST_F(WorldTest, OwnLoopRequestWaitDispatch) {
    mWorld = newWorld();
    int a, b;
    pair(&a, &b);
    RdRec rec;
    reader(a, rdConsume, &rec, 1);
    BkFdsInfo info;
    ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_TRUE(FD_ISSET(a, &info.mSelect.mRdFds));
    // The highest watched descriptor itself, not the plus-one value that select takes as its first
    // argument.
    EXPECT_EQ(info.mSelect.mMaxFdId, (xui32)a);
    // With no timer registered the time-out is a very long one, 1000000 s and 999999 us.
    EXPECT_EQ(info.mSelect.mTimeout.tv_sec, 1000000);
    EXPECT_EQ(info.mSelect.mTimeout.tv_usec, 999999);
    ASSERT_EQ(write(b, "x", 1), 1);
    ASSERT_EQ(bkWorldWaitForEvents(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_EQ(info.mSelect.mEventNum, 1);
    info.mSelect.mEventNum = -1; // a failed wait dispatches nothing
    ASSERT_EQ(bkWorldDispatchSensor(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_TRUE(rec.calls.empty());
    // The ready set is still in info, so restoring the count is enough for the same event to reach
    // the reader.
    info.mSelect.mEventNum = 1;
    ASSERT_EQ(bkWorldDispatchSensor(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(bkWorldMakeRequest(nullptr, &info), bkRtn_BADARG);

    // Microseconds are cut, not rounded: 2 s and 500999 us give 2000 + 500. The time-out used when
    // no timer is set becomes 1000000999 ms, which still fits a signed 32-bit integer.
    timeval t = {2, 500999};
    EXPECT_EQ(bkWorldTimeval2msec(t), 2500);
    t = {0, -5};
    EXPECT_EQ(bkWorldTimeval2msec(t), 0);
    t = {1000000, 999999};
    EXPECT_EQ(bkWorldTimeval2msec(t), 1000000999);
}

TEST_F(WorldTest, StFdExchangeBetweenLists) {
    mWorld = newWorld(uTrue);
    BkSensorStFdOpt o;
    bkSensorStFdOptSetDefault(&o);
    o.mFd = 5;
    o.mPri = 0;
    BkSensorStFd *a = nullptr, *a2 = nullptr, *b = nullptr, *b2 = nullptr;
    ASSERT_EQ(bkWorldRegister(mWorld, &o, &a), bkRtn_SUCCESS);
    EXPECT_EQ(a->mId, 0u);
    // The exchange moves the sensor to the enabled list under the same index and hands back a new
    // handle. Its old slot becomes free, which is why b then gets id 0 too.
    ASSERT_EQ(bkWorldExchange(mWorld, a, &a2), bkRtn_SUCCESS);
    EXPECT_EQ(a2->mIsEnable, uTrue);
    EXPECT_TRUE(FD_ISSET(5, &mWorld->sStEnFdBits));
    ASSERT_EQ(bkWorldRegister(mWorld, &o, &b), bkRtn_SUCCESS);
    EXPECT_EQ(b->mId, 0u);
    LogCapture cap(LOG_MIN);
    // b also sits at index 0, and that index in the other list is held by a2, so the move is
    // refused instead of picking another slot.
    EXPECT_EQ(bkWorldExchange(mWorld, b, &b2), bkRtn_RLIMIT);
    std::string out = cap.take();
    EXPECT_NE(out.find("Already Used idx(0)"), std::string::npos) << out;

    // A world created without the StFd option refuses the same registration with bkRtn_RLIMIT.
    BkWorld* plain = newWorld();
    BkSensorStFd* s = nullptr;
    EXPECT_EQ(bkWorldRegister(plain, &o, &s), bkRtn_RLIMIT);
    bkWorldCleanUp(plain);
}

TEST_F(WorldTest, DueTimerGivesZeroTimeoutNearOneGivesFloor) {
    mWorld = newWorld();
    BkSensorTimer* t = timer(stopTimer, 0, 100, nullptr);
    BkFdsInfo info;
    ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_EQ(info.mSelect.mTimeout.tv_sec, 0);
    EXPECT_EQ(info.mSelect.mTimeout.tv_usec, 0);
    timeval now;
    gettimeofday(&now, nullptr);
    // The expiry is set by hand to 900 us ahead, less than the 1000 us floor, so the time-out must
    // be raised rather than passed on as it is.
    t->mNextTo = now + timeval{0, 900};
    ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
    timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_EQ(info.mSelect.mTimeout.tv_sec, 0);
    // On a slow machine the 900 us may run out before the request is made, and zero is then a
    // correct answer. The floor is checked only when the clock shows that the timer cannot have
    // been due yet.
    if ((after - now).tv_sec == 0 && (after - now).tv_usec < 900) { // not yet due: the floor
        EXPECT_EQ(info.mSelect.mTimeout.tv_usec, 1000);
    }
    // Disabled: no time-out at all.
    bkSensorTimerDisable(t);
    ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_EQ(info.mSelect.mTimeout.tv_sec, 1000000);
    EXPECT_EQ(info.mSelect.mTimeout.tv_usec, 999999);
}

namespace {
// The byte goes back on the same socket, so it arrives at the other end of the pair and makes that
// reader ready.
void echoOnce(BkWorld*, BkSensorRdFd* r) {
    char c;
    if (read(r->mFd, &c, 1) == 1 && write(r->mFd, &c, 1) != 1)
        ADD_FAILURE();
}
// Stopping on each reply makes one bkWorldRun equal one round trip. The user pointer is a plain
// int counter here.
void replyStops(BkWorld* w, BkSensorRdFd* r) {
    char c;
    EXPECT_EQ(read(r->mFd, &c, 1), 1);
    ++*(int*)r->mUserPtr;
    stopLoop(w);
}
} // namespace

// The loop is the same over every wait backend.
TEST(WorldBackends, RoundTripAndTimerOnEveryType) {
    for (BkWorldType type : {bkWorld_Select, bkWorld_Poll, bkWorld_DevPoll}) {
        SCOPED_TRACE((int)type);
        BkWorld* w = bktest::quietWorld(type, bktest::WorldTuning(), "/x/BkWorldTest");
        ASSERT_NE(w, nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int replies = 0;
        BkSensorRdFdOpt o;
        bkSensorRdFdOptSetDefault(&o);
        o.mHandleRdFd = echoOnce;
        o.mFd = sv[0];
        BkSensorRdFd *ra = nullptr, *rb = nullptr;
        ASSERT_EQ(bkWorldRegister(w, &o, &ra), bkRtn_SUCCESS);
        o.mHandleRdFd = replyStops;
        o.mFd = sv[1];
        o.mUserPtr = &replies;
        ASSERT_EQ(bkWorldRegister(w, &o, &rb), bkRtn_SUCCESS);
        // A byte written to sv[1] wakes echoOnce on sv[0], whose answer wakes replyStops on sv[1].
        // Three runs on one world also show that the loop can be started again after a stop.
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(write(sv[1], "x", 1), 1);
            ASSERT_EQ(bkWorldRun(w), bkRtn_SUCCESS);
        }
        EXPECT_EQ(replies, 3);
        // With both readers gone only the timer can end the next run, so it proves that the
        // backend's wait returns on time-out without any ready descriptor.
        bkWorldUnregister(w, ra);
        bkWorldUnregister(w, rb);
        BkSensorTimerOpt to;
        bkSensorTimerOptSetDefault(&to);
        to.mHandleTimer = stopTimer;
        to.mInitial = 5;
        BkSensorTimer* t = nullptr;
        ASSERT_EQ(bkWorldRegister(w, &to, &t), bkRtn_SUCCESS);
        ASSERT_EQ(bkWorldRun(w), bkRtn_SUCCESS);
        bkWorldCleanUp(w);
        close(sv[0]);
        close(sv[1]);
    }
}
