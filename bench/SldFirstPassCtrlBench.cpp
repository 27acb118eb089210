// Table-control inserts while a worker's first reconciliation pass reads
// the rows, against the same inserts in the steady state, between real
// processes: this program is a DOZOR user of a hub whose database worker
// executes each insert and sends its mirror request to the DBRM stand-in,
// over tables of kRows locations mirrored in the database.
//
//   BM_FirstPass  the worker killed and started again (its hub executes
//                 table control meanwhile), the round sent as soon as the
//                 new worker's first pass has started: until that pass has
//                 read the rows, the worker does not know which keys have
//                 a row parked past the entries, so every key is one it
//                 asks about (after the answer)
//   BM_Steady     the anchor: the same worker once its passes have settled
//
// A round sends kRequests requests of ten new keys, at most kWindow in
// flight, and ends with the last answer; its time is the figure (manual
// time), so the pair's ratio is the first pass's rate of keys over the
// steady rate. Each round also gives the slowest answer (counter
// longest_answer_ms, from a request's send to its answer), and the first
// pass's rounds whether the pass was still running at the round's last
// answer (counter pass_outlasted_round: 1 when it was; a round that
// outlived the pass measured some steady time too). After each round,
// unmeasured, its keys are deleted again.
//
// It runs itself in private namespaces (tests/tools/ns-run), as root or in
// a user namespace:
//   ./build/bench/bench/SldFirstPassCtrlBench
// VORM_BENCH_ROUNDS sets the rounds of each case (default 3); VORM_BENCH_ROWS
// the locations (default 200,000).
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BenchRelay.h"
#include "LocalPlatform.h"
#include "ZurOraMsg.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kRequests = 200;
const int kKeys = 10;
const int kWindow = 16;
const double kRoundLimitS = 300;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Setup {
    std::unique_ptr<vormlocal::Platform> p;
    benchrelay::UserPump user{21};
    std::string error;
    int round = 0;
    long rows = 200000;
    bool started = false;

    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    void stop() {
        user.close();
        if (p)
            p->stop();
    }
    // A line of a process from `from` on, the user link kept alive
    // meanwhile; its index, or -1 after ms.
    long waitFor(const std::string& name, const std::string& text, int ms, long from,
                 std::string* line = nullptr) {
        const Clock::time_point t0 = Clock::now();
        for (;;) {
            user.keepAlive();
            const long at = p->waitLine(name, text, 0, (size_t)std::max(0L, from), line);
            if (at >= 0 || secondsSince(t0) * 1000 >= ms)
                return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // n requests of kKeys keys each, the round's keys named by r.
    std::string requests(int r, int n, SldCtrlType type) const {
        return user.requests(n, kKeys, type, (xui32)(r * 100000 + 1), [r](int i, int k) {
            char key[64];
            snprintf(key, sizeof key, "sip:f%05d-%05d-%d@bench.net", r, i, k);
            return std::string(key);
        });
    }

    // Sends n requests, at most kWindow in flight, reading the answers
    // (which come in order); the keys answered with success and the slowest
    // answer.
    bool exchange(const std::string& reqs, int n, long* ok, double* longestMs) {
        return user.exchange(
                   reqs, n, kWindow, kRoundLimitS,
                   [&](const SldCtrlTblRes& r, double ms) {
                       for (xui32 i = 0; i < r.mKeyNum && i < 10; i++)
                           *ok += r.mKeyInfoRes[i].mResult == uTrue;
                       *longestMs = std::max(*longestMs, ms);
                   },
                   &error) ||
               fail(error);
    }

    // The worker's passes after its start: the rounds wait for the last.
    bool waitPasses(long from) {
        for (int n = 0; n < 10; n++) {
            std::string line;
            const long at =
                waitFor("worker", "location reconciliation again in", 2000, from, &line);
            if (at < 0)
                return true;
            unsigned ms = 0;
            sscanf(line.c_str() + line.find("again in"), "again in %u ms", &ms);
            const long done =
                waitFor("worker", "location reconciliation done in", (int)ms + 60000, at + 1);
            if (done < 0)
                return fail("the worker's pass due in " + std::to_string(ms) + " ms never ended (" +
                            p->logPath("worker") + ")");
            from = done + 1;
        }
        return fail("the worker's passes go on repairing rows (" + p->logPath("worker") + ")");
    }

    bool start() {
        started = true;
        if (const char* r = getenv("VORM_BENCH_ROWS"))
            rows = std::max(1000L, atol(r));
        vormlocal::Options o;
        o.buildDir = VORM_BENCH_BINARY_DIR;
        o.sourceDir = VORM_BENCH_SOURCE_DIR;
        o.runDir = o.buildDir + "/bench-run/SldFirstPassCtrlBench";
        if (system(("rm -rf '" + o.runDir + "'").c_str()) != 0)
            return fail("cannot clear " + o.runDir);
        o.worker = true;
        // INFO: the lines of the worker's start and of the hand-back.
        o.logLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
        p = std::make_unique<vormlocal::Platform>(o);
        std::string why;
        if (!p->start(&why))
            return fail(why);
        if (p->waitLine("worker", "taken by the hub", 20000) < 0 ||
            p->waitLine("worker", "IpcConnState_CONNECTED with DBRM", 10000) < 0)
            return fail("the worker or its DBRM link never came up (" + p->logPath("worker") + ")");
        if (!user.open(p->vip(), p->userPort(), (xui32)p->imsType(), &why))
            return fail(why);
        // The locations the passes read: kept for the whole run.
        const int per = 1000;
        for (long done = 0; done < rows; done += (long)per * kKeys) {
            const int n = (int)std::min<long>(per, (rows - done + kKeys - 1) / kKeys);
            long ok = 0;
            double longest = 0;
            if (!exchange(requests(90000 + (int)(done / ((long)per * kKeys)), n, sldCtrlTypeInsert),
                          n, &ok, &longest))
                return false;
            if (ok != (long)n * kKeys)
                return fail("seeding: answered with success " + std::to_string(ok) + " of " +
                            std::to_string(n * kKeys) + " keys");
        }
        return waitPasses(0);
    }

    // The worker killed and started again; true once its first pass has
    // started (from: the worker's first line of its new start).
    bool restartWorker(long* from) {
        const long hubFrom = (long)p->lines("hub").size();
        *from = (long)p->lines("worker").size();
        if (!p->kill("worker", SIGKILL))
            return fail("the worker cannot be killed");
        if (waitFor("hub", "the hub executes table control", 20000, hubFrom) < 0)
            return fail("the hub did not take table control (" + p->logPath("hub") + ")");
        std::string why;
        if (!p->startWorker(&why))
            return fail(why);
        if (waitFor("worker", "location reconciliation start", 30000, *from) < 0)
            return fail("the new worker's first pass did not start (" + p->logPath("worker") + ")");
        return true;
    }

    struct Round {
        double seconds = 0, longestMs = 0;
        bool passOutlasted = true;
        double passMs = 0;
    };

    // One round; its keys deleted afterwards.
    bool runRound(bool firstPass, Round* out) {
        const int r = ++round;
        long from = 0;
        if (firstPass && !restartWorker(&from))
            return false;
        const Clock::time_point t0 = Clock::now();
        long ok = 0;
        double longest = 0;
        if (!exchange(requests(r, kRequests, sldCtrlTypeInsert), kRequests, &ok, &longest))
            return false;
        out->seconds = secondsSince(t0);
        out->longestMs = longest;
        if (ok != (long)kRequests * kKeys)
            return fail("answered with success " + std::to_string(ok) + " of " +
                        std::to_string(kRequests * kKeys) + " keys");
        out->passOutlasted = true;
        out->passMs = 0;
        if (firstPass) {
            // Still running at the last answer: its end comes later than
            // the round's time after the start line was seen.
            std::string line;
            const bool ended = p->waitLine("worker", "location reconciliation done in", 0,
                                           (size_t)from, &line) >= 0;
            out->passOutlasted = !ended;
            if (waitFor("worker", "location reconciliation done in", 120000, from, &line) < 0)
                return fail("the worker's first pass never ended (" + p->logPath("worker") + ")");
            long ms = 0;
            sscanf(line.c_str() + line.find("done in"), "done in %ld ms", &ms);
            out->passMs = (double)ms;
            if (!waitPasses(from))
                return false;
        }
        long gone = 0;
        double ignored = 0;
        if (!exchange(requests(r, kRequests, sldCtrlTypeDelete), kRequests, &gone, &ignored))
            return false;
        return true;
    }
};

bool gFailed = false;

Setup& setup() {
    static Setup s;
    return s;
}

void round(benchmark::State& state, bool firstPass) {
    Setup& s = setup();
    if (!s.started && !s.start())
        s.stop();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Setup::Round r;
    for (auto _ : state) {
        if (s.runRound(firstPass, &r))
            state.SetIterationTime(r.seconds);
    }
    if (!s.error.empty()) {
        fprintf(stderr, "SldFirstPassCtrlBench: %s\n", s.error.c_str());
        state.SkipWithError(s.error.c_str());
        gFailed = true;
        return;
    }
    state.counters["keys_per_s"] = kRequests * kKeys / r.seconds;
    state.counters["longest_answer_ms"] = r.longestMs;
    if (firstPass) {
        state.counters["pass_outlasted_round"] = r.passOutlasted ? 1 : 0;
        state.counters["pass_ms"] = r.passMs;
    }
}

void BM_FirstPass(benchmark::State& state) {
    round(state, true);
}
void BM_Steady(benchmark::State& state) {
    round(state, false);
}
BENCHMARK(BM_FirstPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steady)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void finish() {
    Setup& s = setup();
    if (!s.error.empty()) {
        printf("FAILED: %s\n", s.error.c_str());
        gFailed = true;
    }
    printf("locations in the tables and the database: %ld\n", s.rows);
    s.stop();
}

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "SldFirstPassCtrlBench", __FILE__);
    signal(SIGPIPE, SIG_IGN);
    const char* env = getenv("VORM_BENCH_ROUNDS");
    const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 3;
    std::vector<benchratio::Pair> pairs;
    benchratio::Pair p{"CtrlTbl inserts during a worker's first pass, whole platform",
                       "BM_FirstPass", "BM_Steady",
                       "the same inserts once the worker's passes have settled; " +
                           std::to_string(kRequests) + " requests of " + std::to_string(kKeys) +
                           " new keys a round, " + std::to_string(kWindow) + " in flight",
                       ""};
    p.realTime = true;
    pairs.push_back(p);
    benchratio::run(argc, argv, pairs, rounds, finish);
    return gFailed ? 1 : 0;
}
