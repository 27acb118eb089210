// One-byte round trips between two read sensors over a socket pair, and the
// cost of one loop cycle that runs a due timer sensor; the same round trip on
// libevent side by side. libevent is loaded at run time so that only this
// benchmark depends on it (Debian's libevent-dev / libevent-core); without it
// the libevent case is skipped.
#include "BkWorld.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

BkWorld* benchWorld() {
    static BkWorld* w = nullptr;
    if (w == nullptr) {
        BkWorldOpt opt;
        bkWorldOptSetDefault(bkWorld_Select, &opt);
        opt.mIsUseSignalHandler = uFalse;
        static char a0[] = "/bench/BkWorldBench";
        static char* argv[] = {a0, nullptr};
        bkWorldInit(bkWorld_Select, 1, argv, opt, &w);
    }
    return w;
}

void stop(BkWorld* w) {
    Boolean* running = nullptr;
    bkWorldGetRunningFlag(w, &running);
    *running = uFalse;
}

void echoRd(BkWorld*, BkSensorRdFd* s) {
    char c;
    if (read(s->mFd, &c, 1) == 1 && write(s->mFd, &c, 1) != 1)
        abort();
}

void replyRd(BkWorld* w, BkSensorRdFd* s) {
    char c;
    if (read(s->mFd, &c, 1) != 1)
        abort();
    stop(w);
}

BkSensorRdFd* addReader(BkWorld* w, int fd, BkSensorHandleRdFd fn) {
    BkSensorRdFdOpt o;
    bkSensorRdFdOptSetDefault(&o);
    o.mHandleRdFd = fn;
    o.mFd = fd;
    BkSensorRdFd* r = nullptr;
    bkWorldRegister(w, &o, &r);
    return r;
}

void BM_BkWorldRoundTrip(benchmark::State& state) {
    BkWorld* w = benchWorld();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    BkSensorRdFd* ra = addReader(w, sv[0], echoRd);
    BkSensorRdFd* rb = addReader(w, sv[1], replyRd);
    for (auto _ : state) {
        if (write(sv[1], "x", 1) != 1)
            abort();
        bkWorldRun(w);
    }
    bkWorldUnregister(w, ra);
    bkWorldUnregister(w, rb);
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BkWorldRoundTrip);

void stopTimer(BkWorld* w, BkSensorTimer*) {
    stop(w);
}

// One cycle: re-arm step, event time, a zero time-out select, the timer
// dispatch and the handler.
void BM_BkWorldTimerCycle(benchmark::State& state) {
    BkWorld* w = benchWorld();
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    o.mHandleTimer = stopTimer;
    o.mInitial = 0;
    o.mReload = 0;
    BkSensorTimer* t = nullptr;
    bkWorldRegister(w, &o, &t);
    for (auto _ : state)
        bkWorldRun(w);
    bkWorldUnregister(w, t);
}
BENCHMARK(BM_BkWorldTimerCycle);

// The libevent calls used here, resolved from libevent_core at run time.
struct Ev {
    void* (*base_new)();
    void (*base_free)(void*);
    void* (*event_new)(void*, int, short, void (*)(int, short, void*), void*);
    void (*event_free)(void*);
    int (*event_add)(void*, const timeval*);
    int (*base_dispatch)(void*);
    int (*base_loopbreak)(void*);
    bool ok = false;
};

Ev& ev() {
    static Ev e;
    static bool tried = false;
    if (tried)
        return e;
    tried = true;
    void* h = dlopen("libevent_core-2.1.so.7", RTLD_NOW);
    if (h == nullptr)
        h = dlopen("libevent_core.so", RTLD_NOW);
    if (h == nullptr)
        return e;
    e.base_new = (void* (*)())dlsym(h, "event_base_new");
    e.base_free = (void (*)(void*))dlsym(h, "event_base_free");
    e.event_new =
        (void* (*)(void*, int, short, void (*)(int, short, void*), void*))dlsym(h, "event_new");
    e.event_free = (void (*)(void*))dlsym(h, "event_free");
    e.event_add = (int (*)(void*, const timeval*))dlsym(h, "event_add");
    e.base_dispatch = (int (*)(void*))dlsym(h, "event_base_dispatch");
    e.base_loopbreak = (int (*)(void*))dlsym(h, "event_base_loopbreak");
    e.ok = e.base_new && e.base_free && e.event_new && e.event_free && e.event_add &&
           e.base_dispatch && e.base_loopbreak;
    return e;
}

const short kEvRead = 0x02;    // EV_READ
const short kEvPersist = 0x10; // EV_PERSIST

void evEcho(int fd, short, void*) {
    char c;
    if (read(fd, &c, 1) == 1 && write(fd, &c, 1) != 1)
        abort();
}

void evReply(int fd, short, void* base) {
    char c;
    if (read(fd, &c, 1) != 1)
        abort();
    ev().base_loopbreak(base);
}

void BM_LibeventRoundTrip(benchmark::State& state) {
    Ev& e = ev();
    if (!e.ok) {
        state.SkipWithError("libevent_core not available");
        return;
    }
    void* base = e.base_new();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    void* ea = e.event_new(base, sv[0], kEvRead | kEvPersist, evEcho, nullptr);
    void* eb = e.event_new(base, sv[1], kEvRead | kEvPersist, evReply, base);
    e.event_add(ea, nullptr);
    e.event_add(eb, nullptr);
    for (auto _ : state) {
        if (write(sv[1], "x", 1) != 1)
            abort();
        e.base_dispatch(base);
    }
    e.event_free(ea);
    e.event_free(eb);
    e.base_free(base);
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_LibeventRoundTrip);

} // namespace

BENCHMARK_MAIN();
