// One-byte round trips between two processes over a socket pair: this
// process writes a byte and runs its loop until the echo comes back; the
// other process echoes every byte it reads. The project's case runs a select
// world with one read sensor on each side; the anchor runs a plain select
// loop on each side (the set built once, copied per wait, read, write).
// Both processes share one CPU by default, as on a loaded host; with
// VORM_BENCH_SPLIT_CPUS=1 set they run where the system puts them. Each
// round trip is measured twice: its wall time, and the CPU time that both
// processes spent on it (counter cpu_both), which other load on a shared
// machine does not stretch.
// BM_BkWorldTimerCycle is the cost of one loop cycle that runs a due timer.
#include "BenchRatio.h"
#include "BkWorld.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

BkWorld* newWorld() {
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    static char a0[] = "/bench/BkWorldBench";
    static char* argv[] = {a0, nullptr};
    BkWorld* w = nullptr;
    if (bkWorldInit(bkWorld_Select, 1, argv, opt, &w) != bkRtn_SUCCESS || w == nullptr) {
        fprintf(stderr, "bkWorldInit failed\n");
        exit(1);
    }
    return w;
}

BkWorld* benchWorld() {
    static BkWorld* w = newWorld();
    return w;
}

void stop(BkWorld* w) {
    Boolean* running = nullptr;
    bkWorldGetRunningFlag(w, &running);
    *running = uFalse;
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

// Both processes on the CPU this one runs on, unless asked otherwise.
void shareCpu() {
    const char* split = getenv("VORM_BENCH_SPLIT_CPUS");
    if (split != nullptr && split[0] == '1')
        return;
    const int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// ---- the echoing process
void echoRd(BkWorld*, BkSensorRdFd* s) {
    char c;
    const ssize_t n = read(s->mFd, &c, 1);
    if (n <= 0)
        _exit(0);
    if (write(s->mFd, &c, 1) != 1)
        _exit(1);
}

[[noreturn]] void worldEcho(int fd) {
    BkWorld* w = newWorld();
    addReader(w, fd, echoRd);
    bkWorldRun(w);
    _exit(0);
}

[[noreturn]] void plainEcho(int fd) {
    fd_set want;
    FD_ZERO(&want);
    FD_SET(fd, &want);
    for (;;) {
        fd_set rd = want;
        if (select(fd + 1, &rd, nullptr, nullptr, nullptr) < 0)
            continue;
        if (!FD_ISSET(fd, &rd))
            continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            _exit(0);
        if (write(fd, &c, 1) != 1)
            _exit(1);
    }
}

// Starts the echoing process on one end of a fresh pair; the other is ours.
struct Peer {
    int fd = -1;
    pid_t pid = -1;
    explicit Peer(void (*echo)(int)) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            perror("socketpair");
            exit(1);
        }
        shareCpu();
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            echo(sv[1]);
        }
        close(sv[1]);
        fd = sv[0];
    }
    ~Peer() {
        close(fd); // the peer reads end of file and leaves
        int st;
        waitpid(pid, &st, 0);
    }
};

// CPU time of this process and of the echoing one, in seconds.
struct BothCpu {
    clockid_t peer = 0;
    bool known = false;
    explicit BothCpu(pid_t pid) { known = clock_getcpuclockid(pid, &peer) == 0; }
    double now() const {
        timespec self = {0, 0}, other = {0, 0};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
        if (known)
            clock_gettime(peer, &other);
        return (double)self.tv_sec + (double)other.tv_sec +
               ((double)self.tv_nsec + (double)other.tv_nsec) * 1e-9;
    }
    void report(benchmark::State& state, double start) const {
        state.counters["cpu_both"] =
            benchmark::Counter(now() - start, benchmark::Counter::kAvgIterations);
        if (!known)
            state.SkipWithError("no CPU clock of the echoing process");
    }
};

long gReplies = 0;

void replyRd(BkWorld* w, BkSensorRdFd* s) {
    char c;
    if (read(s->mFd, &c, 1) != 1)
        abort();
    ++gReplies;
    stop(w);
}

void BM_BkWorldRoundTrip(benchmark::State& state) {
    Peer peer(worldEcho);
    BkWorld* w = benchWorld();
    BkSensorRdFd* r = addReader(w, peer.fd, replyRd);
    gReplies = 0;
    const BothCpu cpu(peer.pid);
    const double start = cpu.now();
    for (auto _ : state) {
        if (write(peer.fd, "x", 1) != 1)
            abort();
        bkWorldRun(w);
    }
    cpu.report(state, start);
    bkWorldUnregister(w, r);
    if (gReplies != (long)state.iterations())
        state.SkipWithError("replies lost");
}
BENCHMARK(BM_BkWorldRoundTrip)->UseRealTime();

void BM_PlainSelectRoundTrip(benchmark::State& state) {
    Peer peer(plainEcho);
    const int fd = peer.fd;
    fd_set want;
    FD_ZERO(&want);
    FD_SET(fd, &want);
    long replies = 0;
    const BothCpu cpu(peer.pid);
    const double start = cpu.now();
    for (auto _ : state) {
        if (write(fd, "x", 1) != 1)
            abort();
        for (;;) {
            fd_set rd = want;
            if (select(fd + 1, &rd, nullptr, nullptr, nullptr) <= 0 || !FD_ISSET(fd, &rd))
                continue;
            char c;
            if (read(fd, &c, 1) != 1)
                abort();
            ++replies;
            break;
        }
    }
    cpu.report(state, start);
    benchmark::DoNotOptimize(replies);
    if (replies != (long)state.iterations())
        state.SkipWithError("replies lost");
}
BENCHMARK(BM_PlainSelectRoundTrip)->UseRealTime();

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

} // namespace

int main(int argc, char** argv) {
    g_logLev = 0;
    signal(SIGPIPE, SIG_IGN);
    std::vector<benchratio::Pair> pairs;
    // What the world's loop does in every cycle whatever the cycle finds.
    const char* bound = "every cycle reads the clock for the event time at its timer dispatch "
                        "and copies the world's read and write sets for its select";
    benchratio::Pair p{"round trip between two processes", "BM_BkWorldRoundTrip",
                       "BM_PlainSelectRoundTrip",
                       "a plain select loop in each of two processes (one CPU unless "
                       "VORM_BENCH_SPLIT_CPUS=1)",
                       bound};
    p.realTime = true;
    pairs.push_back(p);
    p.label = "round trip, CPU of both processes";
    p.realTime = false;
    p.counter = "cpu_both";
    p.counterIs = "CPU time of both processes";
    pairs.push_back(p);
    return benchratio::run(argc, argv, pairs, 9);
}
