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

int tcpConnect(const std::string& ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

struct Setup {
    std::unique_ptr<vormlocal::Platform> p;
    int user = -1;
    std::string error;
    const xui8 inst = 21;
    int round = 0;
    long rows = 200000;
    bool started = false;
    std::string in;
    Clock::time_point wdog{};

    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    void stop() {
        if (user >= 0)
            close(user);
        user = -1;
        if (p)
            p->stop();
    }
    std::string watchdog() {
        if (secondsSince(wdog) < 1.0)
            return std::string();
        wdog = Clock::now();
        return sldtest::zurOraMessage(zurOraTypeWatchdog, inst, 0, nullptr, 0);
    }
    void keepAlive() {
        const std::string w = watchdog();
        if (!w.empty())
            writeAll(user, w.data(), w.size());
        char buf[4096];
        ssize_t k;
        while ((k = recv(user, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            in.append(buf, (size_t)k);
        size_t off = 0;
        ZurOraHeader h;
        while (in.size() - off >= sizeof(h)) {
            memcpy(&h, in.data() + off, sizeof(h));
            if (in.size() - off < sizeof(h) + h.mLen)
                break;
            off += sizeof(h) + h.mLen;
        }
        in.erase(0, off);
    }
    // A line of a process from `from` on, the user link kept alive
    // meanwhile; its index, or -1 after ms.
    long waitFor(const std::string& name, const std::string& text, int ms, long from,
                 std::string* line = nullptr) {
        const Clock::time_point t0 = Clock::now();
        for (;;) {
            keepAlive();
            const long at = p->waitLine(name, text, 0, (size_t)std::max(0L, from), line);
            if (at >= 0 || secondsSince(t0) * 1000 >= ms)
                return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // n requests of kKeys keys each, the round's keys named by r.
    std::string requests(int r, int n, SldCtrlType type) const {
        std::string s;
        for (int i = 0; i < n; i++) {
            SldCtrlTbl t{};
            t.mCtrlType = type;
            t.mDOZOR = SldPrcAddr{1, inst};
            t.mKeyNum = kKeys;
            for (int k = 0; k < kKeys; k++)
                snprintf(t.mKeyInfo[k].mKey, sizeof(t.mKeyInfo[k].mKey),
                         "sip:f%05d-%05d-%d@bench.net", r, i, k);
            s += sldtest::zurOraMessage(zurOraTypeCtrlTbl, inst, (xui32)(r * 100000 + i + 1), &t,
                                        sizeof(t));
        }
        return s;
    }

    // Sends n requests, at most kWindow in flight, reading the answers
    // (which come in order); the keys answered with success and the slowest
    // answer.
    bool exchange(const std::string& reqs, int n, long* ok, double* longestMs) {
        const size_t one = reqs.size() / (size_t)n;
        std::string out;
        size_t next = 0, sent = 0;
        int answers = 0;
        std::deque<Clock::time_point> sentAt;
        const Clock::time_point t0 = Clock::now();
        while (answers < n) {
            if (secondsSince(t0) > kRoundLimitS)
                return fail("a round took longer than " + std::to_string((int)kRoundLimitS) + " s");
            out += watchdog();
            while ((int)next < n && (int)next - answers < kWindow) {
                out.append(reqs, one * next++, one);
                sentAt.push_back(Clock::now());
            }
            pollfd pf{user, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            if (poll(&pf, 1, 1000) < 0)
                return fail("poll on the user link failed");
            if ((pf.revents & POLLOUT) != 0) {
                ssize_t k =
                    send(user, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (k > 0)
                    sent += (size_t)k;
                if (sent == out.size()) {
                    out.clear();
                    sent = 0;
                }
            }
            if ((pf.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[65536];
            ssize_t k = recv(user, buf, sizeof(buf), MSG_DONTWAIT);
            if (k == 0)
                return fail("the hub closed the user link");
            if (k < 0)
                continue;
            in.append(buf, (size_t)k);
            size_t off = 0;
            while (in.size() - off >= sizeof(ZurOraHeader)) {
                ZurOraHeader h;
                memcpy(&h, in.data() + off, sizeof(h));
                if (in.size() - off < sizeof(h) + h.mLen)
                    break;
                if (h.mMsgType == zurOraTypeCtrlTblRes) {
                    SldCtrlTblRes r{};
                    memcpy(&r, in.data() + off + sizeof(h), std::min<size_t>(h.mLen, sizeof(r)));
                    for (xui32 i = 0; i < r.mKeyNum && i < 10; i++)
                        *ok += r.mKeyInfoRes[i].mResult == uTrue;
                    if (!sentAt.empty()) {
                        *longestMs = std::max(*longestMs, secondsSince(sentAt.front()) * 1000);
                        sentAt.pop_front();
                    }
                    answers++;
                }
                off += sizeof(h) + h.mLen;
            }
            in.erase(0, off);
        }
        return true;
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
        user = tcpConnect(p->vip(), p->userPort());
        if (user < 0)
            return fail("no user port");
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeDOZOR;
        b.mIMSEntType = (xui32)p->imsType();
        b.mHostID = 1;
        snprintf(b.mBlkName, sizeof(b.mBlkName), "BENCH");
        std::string m = sldtest::zurOraMessage(zurOraTypePrcInfo, inst, 0, &b, sizeof(b));
        if (!writeAll(user, m.data(), m.size()))
            return fail("PrcInfo not sent");
        char junk[4096];
        pollfd pf{user, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0 || recv(user, junk, sizeof(junk), 0) <= 0)
            return fail("no PrcInfoRes");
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
