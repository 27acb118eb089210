// The select, poll and epoll worlds: loop behaviour they share, run on all
// three, then the poll and epoll descriptor tables (interest bits, entry
// order, growth, dispatch order, forced removal, outside requests).
#include "BkSensorPoll.h"
#include "BkTestWorld.h"
#include "BkWorld.h"
#include "BkWorldHarness.h"

#include "ULogFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

BkWorld* makeWorld(BkWorldType type, xi32 maxPollFd = -1, BkWorldPollFdEvtFn fn = nullptr) {
    bktest::WorldTuning t;
    t.maxPollFd = maxPollFd;
    t.pollFdEvtFn = fn;
    BkWorld* w = bktest::quietWorld(type, t, "./bin/BkWorldBackendsTest");
    EXPECT_NE(w, nullptr);
    return w;
}

void stopLoop(BkWorld* w) {
    Boolean* running = nullptr;
    bkWorldGetRunningFlag(w, &running);
    *running = uFalse;
}

const char* typeName(BkWorldType t) {
    return t == bkWorld_Select ? "Select" : t == bkWorld_Poll ? "Poll" : "DevPoll";
}

// Counts passes and stops the loop after a given number of them.
struct Passes {
    int pass = 0;
    int stopAt = 0;
    std::vector<std::pair<int, int>> calls; // pass, descriptor
};

void passTimer(BkWorld* w, BkSensorTimer* t) {
    Passes* p = (Passes*)t->mUserPtr;
    if (++p->pass > p->stopAt)
        stopLoop(w);
}

class Backends : public ULogFixture, public BkWorldHarness {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        g_logLev = LOG_FILE | LOG_CRIT | LOG_MAJ | LOG_MIN;
        g_procMask = 0xFFFFFFFF;
    }
    void TearDown() override {
        releaseWorld();
        ULogFixture::TearDown();
    }
    std::string logText() const { return readFile(g_destFile); }
};

class SharedLoop : public Backends, public ::testing::WithParamInterface<BkWorldType> {};

/* ------------------------------------------------ behaviour of every world */

void readOneByte(BkWorld*, BkSensorRdFd* r) {
    Passes* p = (Passes*)r->mUserPtr;
    char c;
    if (read(r->mFd, &c, 1) == 1)
        p->calls.push_back({p->pass, r->mFd});
}

TEST_P(SharedLoop, TimersRunWithNoDescriptor) {
    mWorld = makeWorld(GetParam());
    Passes p;
    p.stopAt = 3;
    timer(passTimer, 1, 1, &p);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(p.pass, 4);
}

// Readiness is level-triggered, also after the sensor was disabled and
// enabled again: unread bytes call the handler again in the next passes.
TEST_P(SharedLoop, ReadinessIsLevelTriggeredAcrossReenable) {
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    Passes p;
    p.stopAt = 6;
    timer(passTimer, 0, 0, &p); // due every pass
    BkSensorRdFd* r = reader(a, readOneByte, &p);
    ASSERT_EQ(bkSensorRdFdDisable(r), bkRtn_SUCCESS);
    ASSERT_EQ(write(b, "xyz", 3), 3);
    ASSERT_EQ(bkSensorRdFdEnable(r), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    ASSERT_EQ(p.calls.size(), 3u);
    EXPECT_LT(p.calls[0].first, p.calls[1].first);
    EXPECT_LT(p.calls[1].first, p.calls[2].first);
}

void wrCount(BkWorld* w, BkSensorWrFd* s) {
    Passes* p = (Passes*)s->mUserPtr;
    p->calls.push_back({p->pass, s->mFd});
    if (p->calls.size() == 2)
        bkSensorWrFdDisable(s);
    if (p->calls.size() == 5)
        stopLoop(w);
}

struct Rest {
    Passes* p;
    BkSensorWrFd* s;
    bool enabled = false;
};

// Enables the writer once it has disabled itself (a loaded machine may be
// late enough for the first tick to come before that).
void enableWriterTimer(BkWorld*, BkSensorTimer* t) {
    Rest* r = (Rest*)t->mUserPtr;
    if (!r->enabled && r->p->calls.size() >= 2) {
        r->enabled = true;
        bkSensorWrFdEnable(r->s);
    }
}

TEST_P(SharedLoop, DisabledWriterRestsUntilEnabled) {
    // Timers count from the world's event time, taken when the world is made.
    timeval start;
    gettimeofday(&start, nullptr);
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    Passes p;
    Rest rest{&p, writer(a, wrCount, &p)};
    // The writer is called twice, disables itself, and a timer enables it
    // again later.
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    o.mHandleTimer = enableWriterTimer;
    o.mInitial = 20;
    o.mReload = 20;
    o.mUserPtr = &rest;
    BkSensorTimer* t = nullptr;
    ASSERT_EQ(bkWorldRegister(mWorld, &o, &t), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    timeval end;
    gettimeofday(&end, nullptr);
    EXPECT_EQ(p.calls.size(), 5u);
    long ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_usec - start.tv_usec) / 1000;
    EXPECT_GE(ms, 19); // the pause came from the timer, not from the writer
}

struct RW {
    std::vector<char> order;
    BkSensorWrFd* wr = nullptr;
    BkSensorRdFd* rd = nullptr;
};

void rwRead(BkWorld* w, BkSensorRdFd* r) {
    RW* rec = (RW*)r->mUserPtr;
    char buf[8];
    (void)!read(r->mFd, buf, sizeof(buf));
    rec->order.push_back('r');
    if (rec->order.size() >= 2)
        stopLoop(w);
}

void rwWrite(BkWorld* w, BkSensorWrFd* s) {
    RW* rec = (RW*)s->mUserPtr;
    rec->order.push_back('w');
    bkWorldUnregister(w, s);
    rec->wr = nullptr;
    if (rec->order.size() >= 2)
        stopLoop(w);
}

TEST_P(SharedLoop, ReaderAndWriterOnOneDescriptor) {
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    RW rec;
    rec.rd = reader(a, rwRead, &rec);
    rec.wr = writer(a, rwWrite, &rec);
    ASSERT_EQ(write(b, "x", 1), 1);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    ASSERT_EQ(rec.order.size(), 2u);
    EXPECT_NE(rec.order[0], rec.order[1]);
    // The reader still works after its partner left.
    rec.order.clear();
    ASSERT_EQ(write(b, "y", 1), 1);
    Passes p;
    p.stopAt = 2;
    timer(passTimer, 5, 5, &p);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(rec.order, std::vector<char>({'r'}));
}

// A reader that was disabled while its partner writer left the descriptor
// is watched again once enabled.
TEST_P(SharedLoop, ReaderEnabledAfterPartnerLeftIsWatched) {
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    Passes p;
    p.stopAt = 3;
    BkSensorRdFd* r = reader(a, readOneByte, &p);
    BkSensorWrFd* s = writer(a, nullptr, nullptr);
    ASSERT_EQ(bkSensorRdFdDisable(r), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldUnregister(mWorld, s), bkRtn_SUCCESS);
    ASSERT_EQ(bkSensorRdFdEnable(r), bkRtn_SUCCESS);
    ASSERT_EQ(write(b, "x", 1), 1);
    timer(passTimer, 1, 1, &p);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(p.calls.size(), 1u);
}

void rdDrain(BkWorld*, BkSensorRdFd* r) {
    Passes* p = (Passes*)r->mUserPtr;
    char c;
    (void)!read(r->mFd, &c, 1);
    p->calls.push_back({p->pass, r->mFd});
}

// 150 ready readers with the default limit of 100: 101 calls in the first
// pass, the other 49 in the next. The poll and epoll tables grow past their
// first 256 descriptors on the way.
TEST_P(SharedLoop, DispatchLimitSpreadsReadersOverTwoPasses) {
    mWorld = makeWorld(GetParam());
    Passes p;
    p.stopAt = 2;
    timer(passTimer, 0, 0, &p);
    for (int i = 0; i < 150; i++) {
        int a, b;
        pair(&a, &b);
        ASSERT_EQ(write(b, "x", 1), 1);
        reader(a, rdDrain, &p);
    }
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    int first = 0, second = 0;
    for (auto& c : p.calls)
        (c.first == 1 ? first : second)++;
    EXPECT_EQ(first, 101);
    EXPECT_EQ(second, 49);
}

TEST_P(SharedLoop, UnregisteredReaderIsNotCalled) {
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    Passes p;
    p.stopAt = 3;
    BkSensorRdFd* r = reader(a, readOneByte, &p);
    ASSERT_EQ(bkWorldUnregister(mWorld, r), bkRtn_SUCCESS);
    ASSERT_EQ(write(b, "x", 1), 1);
    timer(passTimer, 1, 1, &p);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    EXPECT_TRUE(p.calls.empty());
}

// select's descriptor sets stop at 1024; poll and epoll worlds serve any descriptor.
TEST_P(SharedLoop, DescriptorAboveSelectBound) {
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    int high = fcntl(a, F_DUPFD, 1500);
    ASSERT_GE(high, 1500) << "descriptor limit too low for this test";
    mFds.push_back(high);
    Passes p;
    p.stopAt = 3;
    BkSensorRdFdOpt o;
    bkSensorRdFdOptSetDefault(&o);
    o.mHandleRdFd = readOneByte;
    o.mFd = high;
    o.mPri = 0;
    o.mUserPtr = &p;
    BkSensorRdFd* r = nullptr;
    if (GetParam() == bkWorld_Select) {
        EXPECT_EQ(bkWorldRegister(mWorld, &o, &r), bkRtn_BADARG);
        return;
    }
    ASSERT_EQ(bkWorldRegister(mWorld, &o, &r), bkRtn_SUCCESS);
    ASSERT_EQ(write(b, "x", 1), 1);
    timer(passTimer, 1, 1, &p);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].second, high);
}

// Descriptors that end up in an fd_set keep the select bound whatever the
// world's type: StFd sensors in every world, and every sensor of an epoll
// world that has no epoll backend and waits with select instead.
TEST_P(SharedLoop, FdSetDescriptorsKeepTheSelectBound) {
    bktest::WorldTuning t;
    t.stFd = uTrue;
    mWorld = bktest::quietWorld(GetParam(), t, "./bin/BkWorldBackendsTest");
    ASSERT_NE(mWorld, nullptr);
    BkSensorStFdOpt so;
    bkSensorStFdOptSetDefault(&so);
    so.mPri = 0;
    BkSensorStFd* st = nullptr;
    for (int fd : {-1, 1024, 1500}) {
        so.mFd = fd;
        EXPECT_EQ(bkWorldRegister(mWorld, &so, &st), bkRtn_BADARG) << fd;
    }
    so.mFd = 1023;
    EXPECT_EQ(bkWorldRegister(mWorld, &so, &st), bkRtn_SUCCESS);
    if (GetParam() != bkWorld_DevPoll)
        return;

    // Without a descriptor table an epoll world has no epoll backend and
    // waits with select (as it does when the backend cannot be made).
    t.maxPollFd = 0;
    BkWorld* fallback = bktest::quietWorld(bkWorld_DevPoll, t, "./bin/BkWorldBackendsTest");
    ASSERT_NE(fallback, nullptr);
    ASSERT_EQ(fallback->sSensorDevPoll, nullptr);
    BkSensorRdFdOpt ro;
    bkSensorRdFdOptSetDefault(&ro);
    ro.mPri = 0;
    BkSensorRdFd* r = nullptr;
    for (int fd : {-1, 1024, 2048}) {
        ro.mFd = fd;
        EXPECT_EQ(bkWorldRegister(fallback, &ro, &r), bkRtn_BADARG) << fd;
    }
    BkSensorWrFdOpt wo;
    bkSensorWrFdOptSetDefault(&wo);
    wo.mFd = 1024;
    BkSensorWrFd* w = nullptr;
    EXPECT_EQ(bkWorldRegister(fallback, &wo, &w), bkRtn_BADARG);
    bkWorldCleanUp(fallback);
}

// What each pass did, in order: handlers and the pass-end hooks, each
// noting whether the world counted it inside a pass.
struct PassLog {
    std::vector<std::string> seq;
    int stopAtPass = 0;
    int passes = 0;
    BkWorld* world = nullptr;
    void note(BkWorld* w, const std::string& what) {
        seq.push_back(what + (bkWorldInPass(w) == uTrue ? "+" : "-"));
    }
};

void logTimer(BkWorld* w, BkSensorTimer* t) {
    PassLog* l = (PassLog*)t->mUserPtr;
    l->note(w, "t");
    if (++l->passes >= l->stopAtPass)
        stopLoop(w);
}

void logRead(BkWorld* w, BkSensorRdFd* r) {
    PassLog* l = (PassLog*)r->mUserPtr;
    char c;
    if (read(r->mFd, &c, 1) == 1)
        l->note(w, "r");
}

void hookA(BkWorld* w, void* arg) {
    ((PassLog*)arg)->note(w, "A");
}

void hookB(BkWorld* w, void* arg) {
    ((PassLog*)arg)->note(w, "B");
}

// A takes itself and B out during the hooks' run: B is not called then.
void hookLeaving(BkWorld* w, void* arg) {
    ((PassLog*)arg)->note(w, "L");
    bkWorldRemovePassEnd(w, hookLeaving, arg);
    bkWorldRemovePassEnd(w, hookB, arg);
}

// The hooks run after every pass's timers and handlers, in the order they
// were added, outside the pass; a hook taken out, also by another hook
// while they run, is not called again; adding one twice adds it once.
TEST_P(SharedLoop, PassEndHooksRunAfterEachPassInOrder) {
    mWorld = makeWorld(GetParam());
    int a, b;
    pair(&a, &b);
    PassLog l;
    l.stopAtPass = 2;
    timer(logTimer, 0, 0, &l); // due every pass
    reader(a, logRead, &l);
    ASSERT_EQ(bkWorldAddPassEnd(mWorld, hookA, &l), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldAddPassEnd(mWorld, hookB, &l), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldAddPassEnd(mWorld, hookA, &l), bkRtn_SUCCESS);
    ASSERT_EQ(write(b, "x", 1), 1);
    EXPECT_EQ(bkWorldInPass(mWorld), uFalse);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    // The reader may be ready in the first pass or, on a slow machine, only
    // in the second; everything else has its place.
    std::vector<std::string> want1 = {"t+", "r+", "A-", "B-", "t+", "A-", "B-"};
    std::vector<std::string> want2 = {"t+", "A-", "B-", "t+", "r+", "A-", "B-"};
    EXPECT_TRUE(l.seq == want1 || l.seq == want2) << ::testing::PrintToString(l.seq);

    l.seq.clear();
    l.passes = 0;
    ASSERT_EQ(bkWorldRemovePassEnd(mWorld, hookA, &l), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldRemovePassEnd(mWorld, hookA, &l), bkRtn_SUCCESS); // not there: nothing
    ASSERT_EQ(bkWorldAddPassEnd(mWorld, hookLeaving, &l), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldAddPassEnd(mWorld, hookA, &l), bkRtn_SUCCESS);
    ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
    // Pass 1: B, then L takes itself and B out; A still runs. Pass 2: A.
    EXPECT_EQ(l.seq, (std::vector<std::string>{"t+", "B-", "L-", "A-", "t+", "A-"}));

    EXPECT_EQ(bkWorldAddPassEnd(nullptr, hookA, &l), bkRtn_BADARG);
    EXPECT_EQ(bkWorldAddPassEnd(mWorld, nullptr, &l), bkRtn_BADARG);
    EXPECT_EQ(bkWorldRemovePassEnd(mWorld, nullptr, &l), bkRtn_BADARG);
    bkWorldRemovePassEnd(mWorld, hookA, &l);
}

// A caller's own loop: each dispatch is a pass that ends with the hooks.
TEST_F(Backends, PassEndHooksEndEachDispatchOfACallersLoop) {
    mWorld = makeWorld(bkWorld_Select);
    int a, b;
    pair(&a, &b);
    PassLog l;
    reader(a, logRead, &l);
    ASSERT_EQ(bkWorldAddPassEnd(mWorld, hookA, &l), bkRtn_SUCCESS);
    ASSERT_EQ(write(b, "x", 1), 1);
    for (int i = 0; i < 50 && l.seq.size() < 2; i++)
        bktest::pass(mWorld, 10);
    EXPECT_EQ(l.seq, (std::vector<std::string>{"r+", "A-"}));
    ASSERT_EQ(bkWorldDispatchSensorTimers(mWorld), bkRtn_SUCCESS);
    EXPECT_EQ(l.seq.back(), "A-");
    EXPECT_EQ(l.seq.size(), 3u);
    bkWorldRemovePassEnd(mWorld, hookA, &l);
}

INSTANTIATE_TEST_SUITE_P(AllWorlds, SharedLoop,
                         ::testing::Values(bkWorld_Select, bkWorld_Poll, bkWorld_DevPoll),
                         [](const ::testing::TestParamInfo<BkWorldType>& i) {
                             return std::string(typeName(i.param));
                         });

/* -------------------------------------------------- poll and epoll tables */

// The interest epoll holds for a descriptor, from the instance's fdinfo
// (the kernel adds EPOLLERR and EPOLLHUP by itself).
int epollInterest(int epfd, int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    const std::string key = "tfd: " + std::to_string(fd) + " ";
    while (std::getline(in, line)) {
        size_t k = line.find("tfd:");
        if (k == std::string::npos)
            continue;
        std::string rest = line.substr(k);
        // "tfd:        5 events:       19 data: ..." with varying blanks.
        int tfd = -1;
        unsigned evt = 0;
        if (sscanf(rest.c_str(), "tfd: %d events: %x", &tfd, &evt) == 2 && tfd == fd)
            return (int)evt;
    }
    return -1;
}

bool haveEpollFdinfo(int epfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("tfd:") != std::string::npos;
}

std::vector<int> pollOrder(BkSensorPoll* sp) {
    std::vector<int> v;
    for (xui32 i = 0; i < sp->mPollIdx; i++)
        v.push_back(sp->mPollFds[i].fd);
    return v;
}

TEST_F(Backends, PollInterestAndEntryOrderAfterRemoval) {
    mWorld = makeWorld(bkWorld_Poll);
    BkSensorPoll* sp = mWorld->sSensorPoll;
    ASSERT_NE(sp, nullptr);
    int a1, b1, a2, b2, a3, b3;
    pair(&a1, &b1);
    pair(&a2, &b2);
    pair(&a3, &b3);
    BkSensorRdFd* r1 = reader(a1, readOneByte, nullptr);
    BkSensorRdFd* r2 = reader(a2, readOneByte, nullptr);
    BkSensorWrFd* w2 = writer(a2, nullptr, nullptr);
    BkSensorRdFd* r3 = reader(a3, readOneByte, nullptr);
    EXPECT_EQ(pollOrder(sp), std::vector<int>({a1, a2, a3}));
    EXPECT_EQ(sp->mPollFds[1].events, BK_POLL_IN | BK_POLL_OUT);
    EXPECT_EQ(sp->mFindRW(a2)->mSensorRd, r2);
    EXPECT_EQ(r2->mSensorRW, sp->mFindRW(a2));

    // Both sensors disabled: known with interest 0.
    bkSensorRdFdDisable(r2);
    bkSensorWrFdDisable(w2);
    EXPECT_EQ(pollOrder(sp), std::vector<int>({a1, a2, a3}));
    EXPECT_EQ(sp->mPollFds[1].events, 0);
    ASSERT_NE(sp->mFindRW(a2), nullptr);
    bkSensorWrFdEnable(w2);
    EXPECT_EQ(sp->mPollFds[1].events, BK_POLL_OUT);

    // Removing the last sensor forgets it; the entries behind move down.
    bkWorldUnregister(mWorld, r1);
    EXPECT_EQ(pollOrder(sp), std::vector<int>({a2, a3}));
    xi16 oevt = -1;
    EXPECT_EQ(sp->mDel(a2, nullptr, w2, &oevt), uTrue);
    EXPECT_EQ(oevt, 0);
    EXPECT_EQ(pollOrder(sp), std::vector<int>({a3}));
    EXPECT_EQ(sp->mFindRW(a2), nullptr);
    EXPECT_EQ(sp->mPollFds[0].events, BK_POLL_IN);
    EXPECT_EQ(sp->mRWArray->mHoldNum, 1u);
    (void)r3;

    EXPECT_EQ(sp->mDel(a2, nullptr, nullptr), uFalse);
    EXPECT_EQ(sp->mAdd(-1, r3, nullptr), nullptr);
    EXPECT_EQ(sp->mForcedDel(a2), uFalse);
    const std::string log = logText();
    EXPECT_NE(log.find("<BkSensorPoll::mDel> mRWArray->mFind(" + std::to_string(a2) + ") Fail."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<BkSensorPoll::mAdd> Invalid Negative fd(-1)"), std::string::npos);
}

namespace {
std::vector<std::pair<int, int>>* g_evtSeen;
void recordEvt(pollfd* p, BkSensorRW* rw) {
    g_evtSeen->push_back({p->fd, rw == nullptr ? -1 : p->events});
}
} // namespace

TEST_F(Backends, PollEntryChangesReachTheEventFunction) {
    std::vector<std::pair<int, int>> seen;
    g_evtSeen = &seen;
    mWorld = makeWorld(bkWorld_Poll, -1, recordEvt);
    int a, b;
    pair(&a, &b);
    BkSensorRdFd* r = reader(a, readOneByte, nullptr);
    BkSensorWrFd* s = writer(a, nullptr, nullptr);
    bkSensorWrFdDisable(s);
    bkSensorWrFdEnable(s);
    mWorld->sSensorPoll->mForcedDel(a);
    // Registering the reader, disabling and enabling the writer, forgetting.
    std::vector<std::pair<int, int>> want = {
        {a, BK_POLL_IN}, {a, BK_POLL_IN}, {a, BK_POLL_IN | BK_POLL_OUT}, {a, -1}};
    EXPECT_EQ(seen, want);
    // The sensors stay registered; only the table forgot them.
    EXPECT_EQ(r->mSensorRW, nullptr);
    EXPECT_EQ(bkWorldUnregister(mWorld, r), bkRtn_SUCCESS);
    EXPECT_EQ(bkWorldUnregister(mWorld, s), bkRtn_SUCCESS);
}

TEST_F(Backends, EpollInterestBits) {
    mWorld = makeWorld(bkWorld_DevPoll);
    BkSensorDevPoll* dp = mWorld->sSensorDevPoll;
    ASSERT_NE(dp, nullptr);
    int a, b;
    pair(&a, &b);
    BkSensorRdFd* r = reader(a, readOneByte, nullptr);
    BkSensorWrFd* s = writer(a, nullptr, nullptr);
    EXPECT_EQ(dp->mFindRW(a)->mSensorRd, r);
    EXPECT_EQ(dp->mFindRW(a)->mSensorWr, s);
    EXPECT_EQ(BkSensorDevPoll::sInterest(dp->mFindRW(a)), (unsigned)(BK_POLL_IN | BK_POLL_OUT));
    const bool fdinfo = haveEpollFdinfo(dp->mFd);
    if (fdinfo) {
        EXPECT_EQ(epollInterest(dp->mFd, a) & 0xFF & ~(EPOLLERR | EPOLLHUP),
                  BK_POLL_IN | BK_POLL_OUT);
    }
    bkSensorRdFdDisable(r);
    bkSensorWrFdDisable(s);
    ASSERT_NE(dp->mFindRW(a), nullptr);
    if (fdinfo) {
        EXPECT_EQ(epollInterest(dp->mFd, a) & 0xFF & ~(EPOLLERR | EPOLLHUP), 0);
    }
    bkSensorRdFdEnable(r);
    if (fdinfo) { // level-triggered: no EPOLLET bit
        EXPECT_EQ((unsigned)epollInterest(dp->mFd, a) & ~(unsigned)(EPOLLERR | EPOLLHUP),
                  (unsigned)BK_POLL_IN);
    }
    bkWorldUnregister(mWorld, r);
    bkWorldUnregister(mWorld, s);
    EXPECT_EQ(dp->mFindRW(a), nullptr);
    EXPECT_EQ(dp->mRWArray->mHoldNum, 0u);
    if (fdinfo) {
        EXPECT_EQ(epollInterest(dp->mFd, a), -1);
    }
    if (!fdinfo)
        GTEST_SKIP()
            << "this kernel shows no epoll interest in /proc/self/fdinfo; pairs checked only";
}

TEST_F(Backends, EpollRefusedDescriptorLeavesNothingBehind) {
    mWorld = makeWorld(bkWorld_DevPoll);
    BkSensorDevPoll* dp = mWorld->sSensorDevPoll;
    // A regular file cannot join an epoll instance.
    const std::string f = path("plain");
    writeFile(f, "x");
    int fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    mFds.push_back(fd);
    BkSensorRdFdOpt o;
    bkSensorRdFdOptSetDefault(&o);
    o.mHandleRdFd = readOneByte;
    o.mFd = fd;
    BkSensorRdFd* r = nullptr;
    EXPECT_NE(bkWorldRegister(mWorld, &o, &r), bkRtn_SUCCESS);
    EXPECT_EQ(dp->mFindRW(fd), nullptr);
    EXPECT_EQ(dp->mRWArray->mHoldNum, 0u);
    EXPECT_NE(logText().find("<BkSensorDevPoll::mAdd> mSetEvents(" + std::to_string(fd)),
              std::string::npos);
}

TEST_F(Backends, TablesGrowWithDescriptorsBeyondThem) {
    for (BkWorldType t : {bkWorld_Poll, bkWorld_DevPoll}) {
        SCOPED_TRACE(typeName(t));
        mWorld = makeWorld(t, 4);
        std::vector<BkSensorRdFd*> rs;
        int a = -1, b = -1;
        while (a <= 9)
            pair(&a, &b);
        Passes p;
        p.stopAt = 2;
        reader(a, readOneByte, &p);
        ASSERT_EQ(write(b, "x", 1), 1);
        if (t == bkWorld_Poll) {
            BkSensorPoll* sp = mWorld->sSensorPoll;
            EXPECT_GE(sp->mRWArray->mMaxEleNum, (xui32)a + 1);
            EXPECT_GE(sp->mRWArray->mMaxEleNum, 10u); // at least one step of 5
            EXPECT_EQ(sp->mPollCap, sp->mRWArray->mMaxEleNum);
        } else {
            BkSensorDevPoll* dp = mWorld->sSensorDevPoll;
            EXPECT_GE(dp->mRWArray->mMaxEleNum, (xui32)a + 1);
            EXPECT_EQ(dp->mPollCap, dp->mRWArray->mMaxEleNum);
        }
        timer(passTimer, 1, 1, &p);
        ASSERT_EQ(bkWorldRun(mWorld), bkRtn_SUCCESS);
        EXPECT_EQ(p.calls.size(), 1u);
        EXPECT_NE(
            logText().find(std::string(t == bkWorld_Poll ? "BkSensorPoll" : "BkSensorDevPoll") +
                           "::mRWArray Grow (5) --> ("),
            std::string::npos);
        bkWorldCleanUp(mWorld);
        mWorld = nullptr;
    }
}

namespace {
struct Seen {
    std::vector<int> fds;
};
void rdSeen(BkWorld*, BkSensorRdFd* r) {
    ((Seen*)r->mUserPtr)->fds.push_back(r->mFd);
}
void wrSeen(BkWorld*, BkSensorWrFd* s) {
    ((Seen*)s->mUserPtr)->fds.push_back(1000 + s->mFd);
}
} // namespace

TEST_F(Backends, EpollDispatchRunsFromLastEventToFirst) {
    mWorld = makeWorld(bkWorld_DevPoll);
    BkSensorDevPoll* dp = mWorld->sSensorDevPoll;
    int a1, b1, a2, b2;
    pair(&a1, &b1);
    pair(&a2, &b2);
    Seen seen;
    reader(a1, rdSeen, &seen);
    reader(a2, rdSeen, &seen);
    epoll_event ev[3];
    memset(ev, 0, sizeof(ev));
    ev[0].events = EPOLLIN;
    ev[0].data.fd = a1;
    ev[1].events = EPOLLIN;
    ev[1].data.fd = 999; // unknown: passed over
    ev[2].events = EPOLLIN;
    ev[2].data.fd = a2;
    EXPECT_EQ(dp->mDispatchEvents(ev, 3), 2u);
    EXPECT_EQ(seen.fds, std::vector<int>({a2, a1}));
    EXPECT_EQ(dp->mDispatchEvents(ev, -1), 0u);
    EXPECT_NE(logText().find("<BkSensorDevPoll::mDispatchSensors> Invalid Negative rcvNum(-1)"),
              std::string::npos);
}

// A ready reader without a handler makes its descriptor forgotten; the
// descriptor's writer is not called in that pass.
TEST_F(Backends, ReadyReaderWithoutHandlerIsForgotten) {
    for (BkWorldType t : {bkWorld_Poll, bkWorld_DevPoll}) {
        SCOPED_TRACE(typeName(t));
        mWorld = makeWorld(t);
        int a, b;
        pair(&a, &b);
        Seen seen;
        BkSensorRdFd* r = reader(a, nullptr, &seen);
        BkSensorWrFd* s = writer(a, wrSeen, &seen);
        ASSERT_EQ(write(b, "x", 1), 1);
        if (t == bkWorld_Poll) {
            BkSensorPoll* sp = mWorld->sSensorPoll;
            pollfd req[4];
            xui32 n = 0;
            sp->mMakeRequest(req, &n);
            ASSERT_EQ(poll(req, n, 1000), 1);
            EXPECT_EQ(sp->mDispatch(req, 1), 0u);
            EXPECT_EQ(sp->mFindRW(a), nullptr);
            EXPECT_EQ(sp->mPollIdx, 0u);
        } else {
            BkSensorDevPoll* dp = mWorld->sSensorDevPoll;
            ASSERT_EQ(dp->mWaitForEvents(nullptr), 1);
            EXPECT_EQ(dp->mDispatchSensors(1), 0u);
            EXPECT_EQ(dp->mFindRW(a), nullptr);
        }
        EXPECT_TRUE(seen.fds.empty());
        EXPECT_NE(logText().find("ERROR:RdF["), std::string::npos);
        bkWorldUnregister(mWorld, r);
        bkWorldUnregister(mWorld, s);
        bkWorldCleanUp(mWorld);
        mWorld = nullptr;
    }
}

TEST_F(Backends, PollRequestBehindCallersEntries) {
    mWorld = makeWorld(bkWorld_Poll);
    BkSensorPoll* sp = mWorld->sSensorPoll;
    int a1, b1, a2, b2;
    pair(&a1, &b1);
    pair(&a2, &b2);
    Seen seen;
    reader(a1, rdSeen, &seen);
    reader(a2, rdSeen, &seen);
    pollfd req[8];
    memset(req, 0, sizeof(req));
    // The caller's own three entries, ready for reading themselves.
    for (int i = 0; i < 3; i++) {
        req[i].fd = b1;
        req[i].events = POLLIN;
        req[i].revents = POLLIN;
    }
    // Through the world's own members, as an outside loop reaches them.
    xui32 n = 3;
    xi32 tout = 0;
    mWorld->sMakePollRequest(req, &n, &tout);
    EXPECT_EQ(tout, 360000000) << "no timer: 360000 seconds";
    EXPECT_EQ(sp->mBPos, 3u);
    EXPECT_EQ(sp->mNFds, 2u);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(req[3].fd, a1);
    EXPECT_EQ(req[4].fd, a2);
    ASSERT_EQ(write(b2, "x", 1), 1);
    req[4].revents = POLLIN;
    req[0].fd = a1; // would be called if the caller's part were visited
    EXPECT_EQ(mWorld->sDispatchPoll(req, 4), 1u);
    EXPECT_EQ(seen.fds, std::vector<int>({a2}));
    EXPECT_EQ(mWorld->sDispatchPoll(req, -1), 0u);
}

TEST_F(Backends, OutsideLoopOnPollAndEpollWorlds) {
    for (BkWorldType t : {bkWorld_Poll, bkWorld_DevPoll}) {
        SCOPED_TRACE(typeName(t));
        mWorld = makeWorld(t, 7); // tables of 8 descriptors
        int a, b;
        pair(&a, &b);
        Seen seen;
        reader(a, rdSeen, &seen);
        ASSERT_EQ(write(b, "x", 1), 1);
        BkFdsInfo info;
        memset(&info, 0, sizeof(info));
        pollfd pfds[8];
        epoll_event evs[8];
        if (t == bkWorld_Poll) {
            info.mPoll.mFds = pfds;
            info.mPoll.mMaxFdsNum = 7;
        } else {
            info.mDevPoll.mFds = evs;
            info.mDevPoll.mMaxFdsLen = 8 * 12 - 1;
        }
        EXPECT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_RLIMIT);
        EXPECT_NE(logText().find("bkWorldMakeRequest : it need more buffer("), std::string::npos);
        if (t == bkWorld_Poll)
            info.mPoll.mMaxFdsNum = 8;
        else
            info.mDevPoll.mMaxFdsLen = sizeof(evs);
        ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
        if (t == bkWorld_Poll) {
            EXPECT_EQ(info.mPoll.mFdNum, 1u);
            EXPECT_EQ(info.mPoll.mTimeout, 1000000999); // no timer
        } else {
            EXPECT_EQ(info.mDevPoll.mFdNum, 1u);
            EXPECT_EQ(info.mDevPoll.mTimeout, 1000000999);
        }
        ASSERT_EQ(bkWorldWaitForEvents(mWorld, &info), bkRtn_SUCCESS);
        EXPECT_EQ(t == bkWorld_Poll ? info.mPoll.mEventNum : info.mDevPoll.mEventNum, 1);
        ASSERT_EQ(bkWorldDispatchSensor(mWorld, &info), bkRtn_SUCCESS);
        EXPECT_EQ(seen.fds, std::vector<int>({a}));
        bkWorldCleanUp(mWorld);
        mWorld = nullptr;
    }
}

TEST_F(Backends, EpollWaitWithNoDescriptorHonoursItsTimeOut) {
    mWorld = makeWorld(bkWorld_DevPoll);
    BkSensorDevPoll* dp = mWorld->sSensorDevPoll;
    ASSERT_EQ(dp->mRWArray->mHoldNum, 0u);
    timeval t = {0, 5000};
    EXPECT_EQ(dp->mWaitForEvents(&t), 0);
    BkFdsInfo info;
    memset(&info, 0, sizeof(info));
    epoll_event evs[257];
    info.mDevPoll.mFds = evs;
    info.mDevPoll.mMaxFdsLen = sizeof(evs);
    ASSERT_EQ(bkWorldMakeRequest(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_EQ(info.mDevPoll.mFdNum, 0u);
    info.mDevPoll.mTimeout = 5;
    ASSERT_EQ(bkWorldWaitForEvents(mWorld, &info), bkRtn_SUCCESS);
    EXPECT_EQ(info.mDevPoll.mEventNum, 0);
}

} // namespace
