// Table-control inserts with the database mirror on, against the same with
// the mirror off, between real processes: this program is a DOZOR user of a
// hub, whose database worker executes each insert, reports it to the ZOZU
// stand-in and sends its mirror request to the DBRM stand-in; every key is
// new, so every request writes the table and the mirror. The hub and the
// worker log at the local run's level (its level file: warnings and above,
// the date, the log file kept open), and so does the DBRM stand-in (no line
// per request).
//
//   BM_MirrorOn   DBRM applies each request to both database files
//   BM_MirrorOff  the anchor: the same platform, DBRM reads and counts each
//                 request and applies none ("mirror off" on its input)
//
// The hub and the worker are asked the same in both cases (the worker sends
// every mirror request either way); the two differ only in what DBRM does
// with a request, so the mirror's cost falls on DBRM and only a figure over
// every process shows it. A round sends kRequests requests of ten keys, at
// most kWindow of them in flight, and ends once every answer is in and DBRM
// has taken every mirror request of the round (its "status" line says so).
// What is compared is the CPU time per key that every process of the
// platform spent on the round: the hub, the worker, DBRM (which writes the
// database files itself: the database hosts have no process of their own),
// ZOZU and the rest (HA daemon, IPCSM, relays, DBHA, spoke), each read as
// its CPU clock before and after the round (clock_getcpuclockid: every
// thread, in nanoseconds). This program, the user, is not counted: it sends
// the same requests and reads the same answers in both cases, and only
// waits longer for DBRM with the mirror on; its own CPU per key is given
// apart. The split per process is printed too (the medians of the rounds),
// with how often each process slept (waited for input) a key, and what the
// platform spends idle, for the wake-ups a longer round collects. The
// sleeps tell the two regimes apart: with CPUs to spare, a DBRM that only
// counts waits for input and each request wakes it (ZOZU likewise), the
// worker paying for the wake-ups in its sends, while a DBRM that applies is
// busy and takes the requests in batches; on one CPU (taskset -c 0) no
// wake-up crosses CPUs and the figure is the mirror's own work. The round's
// wall time is bound by the latency of the hops and
// moves with the CPUs the processes land on; it is printed as rates
// (counters: inserts per second until the round ended and until its last
// answer). Rounds of the two cases alternate (bench/BenchRatio.h).
//
// Every round starts from the same state: after it, unmeasured, its keys
// are deleted with the mirror on and DBRM takes the deletes, so the tables
// and the database tables are empty again, a run of any number of rounds
// stays within the tables' size, and a pass finds nothing of the mirror-off
// rounds to write. The rounds begin once the worker's start-up passes are
// over (the follow-up comes some 30 s after the start); the passes that met
// the rounds all the same (the periodic one, 5 minutes on) are counted in
// the output. After each mirror-on round every key answered with success
// must be a row of database host 1 (checked; the run fails otherwise).
//
// It runs itself in private namespaces (tests/tools/ns-run), as root or in
// a user namespace:
//   ./build/bench/bench/SldUserCtrlTblBench
//   taskset -c 0 ./build/bench/bench/SldUserCtrlTblBench   # every process on one CPU
// VORM_BENCH_ROUNDS sets the rounds of each case (default 5).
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
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 50,000 keys a round: the CPU times of /proc/<pid>/stat count in clock
// ticks (10 ms), so a round takes many of them.
const int kRequests = 5000;
const int kKeys = 10;
const int kWindow = 16;
const double kRoundLimitS = 300;
// The level bit the start adds to the local run's level, for the lines that
// say the hub and the worker are up; taken away again before measuring.
const unsigned kInfoBit = 0x100;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The CPU time a process has spent so far (user and system, every thread
// it ran, ended ones included), in seconds; -1 when it cannot be read. Its
// CPU clock counts in nanoseconds, where /proc/<pid>/stat rounds to ticks.
double cpuSeconds(pid_t pid) {
    clockid_t c;
    timespec t{};
    if (clock_getcpuclockid(pid, &c) != 0 || clock_gettime(c, &t) != 0)
        return -1;
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// How often a process has gone to sleep so far (voluntary context switches
// of every thread it runs): each is a wait for input and a wake-up; -1 when
// it cannot be read.
long long sleepsOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    long long n = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
        if (f == nullptr)
            continue;
        char line[256];
        long long v;
        while (fgets(line, sizeof line, f) != nullptr)
            if (sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1)
                n += v;
        fclose(f);
    }
    closedir(d);
    return n;
}

double ownCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The parts of the platform whose CPU a round counts, each with the names
// of its processes in the local platform; the last takes every process the
// others do not name.
struct Part {
    const char* label;   // for the output
    const char* what;    // the processes it counts
    const char* counter; // the cases' counter of its CPU per key
    std::vector<std::string> names;
};
const std::vector<Part>& parts() {
    static const std::vector<Part> p = {
        {"hub", "the hub", "hub_us_per_key", {"hub"}},
        {"worker", "the worker", "worker_us_per_key", {"worker"}},
        {"DBRM", "the DBRM stand-in and its database files", "dbrm_us_per_key", {"dbrm"}},
        {"ZOZU", "the ZOZU stand-in", "zozu_us_per_key", {"zozu"}},
        {"the rest", "the HA daemon, IPCSM, the relays, DBHA and the spoke", "rest_us_per_key", {}},
    };
    return p;
}
const char* const kPlatformCounter = "platform_us_per_key";
const char* const kUserCounter = "user_us_per_key";

// The lines a file gained since the last call.
class Tail {
  public:
    explicit Tail(const std::string& path) : mPath(path) {}
    std::vector<std::string> take() {
        std::vector<std::string> out;
        const int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return out;
        char buf[65536];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, mAt)) > 0) {
            mAt += n;
            mPart.append(buf, (size_t)n);
        }
        close(fd);
        size_t from = 0, nl;
        while ((nl = mPart.find('\n', from)) != std::string::npos) {
            out.push_back(mPart.substr(from, nl - from));
            from = nl + 1;
        }
        mPart.erase(0, from);
        return out;
    }

  private:
    std::string mPath;
    off_t mAt = 0;
    std::string mPart;
};

long long field(const std::string& line, const std::string& name) {
    const size_t at = line.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : atoll(line.c_str() + at + name.size() + 3);
}

// The DBRM stand-in's counts, from its answer to "status".
struct DbrmCounts {
    long long applied = -1, taken = -1; // taken: applied, partial or dropped
    bool mirrorOn = false;
};

struct Setup {
    std::unique_ptr<vormlocal::Platform> p;
    std::unique_ptr<Tail> dbrm;
    benchrelay::UserPump user{21};
    std::string error;
    int round = 0;
    long long mirrored = 0; // keys answered with success, mirror on
    long long missing = 0;  // of those, not rows of database host 1
    std::string firstMissing;
    long passFrom = -1; // the worker's first log line after its start-up passes
    bool started = false;
    std::vector<std::vector<pid_t>> procs; // the processes of each part
    std::string levels;                    // the level words the processes took
    std::vector<double> idleUsPerS;        // each part's CPU a second, idle
    // Each case's rounds, by mirror on: the CPU per key of each part, then
    // the platform's and this program's; the sleeps per key of each part,
    // then the platform's.
    std::map<bool, std::vector<std::vector<double>>> usPerKey, sleepsPerKey;

    static std::string lev2str(unsigned v) {
        char b[16];
        snprintf(b, sizeof b, "0x%x", v);
        return b;
    }
    // The CPU seconds each part has spent so far, and how often its
    // processes went to sleep; false when a process cannot be read (it
    // ended).
    bool partsCpu(std::vector<double>* out, std::vector<double>* sleeps = nullptr) const {
        out->assign(procs.size(), 0);
        if (sleeps != nullptr)
            sleeps->assign(procs.size(), 0);
        for (size_t i = 0; i < procs.size(); i++)
            for (pid_t pid : procs[i]) {
                const double c = cpuSeconds(pid);
                const long long n = sleeps != nullptr ? sleepsOf(pid) : 0;
                if (c < 0 || n < 0)
                    return false;
                (*out)[i] += c;
                if (sleeps != nullptr)
                    (*sleeps)[i] += (double)n;
            }
        return true;
    }

    bool start() {
        started = true;
        vormlocal::Options o;
        o.buildDir = VORM_BENCH_BINARY_DIR;
        o.sourceDir = VORM_BENCH_SOURCE_DIR;
        o.runDir = o.buildDir + "/bench-run/SldUserCtrlTblBench";
        if (system(("rm -rf '" + o.runDir + "'").c_str()) != 0)
            return fail("cannot clear " + o.runDir);
        o.worker = true;
        // INFO for the start: the hub's line that the worker linked is INFO.
        o.logLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
        p = std::make_unique<vormlocal::Platform>(o);
        std::string why;
        if (!p->start(&why))
            return fail(why);
        if (p->waitLine("hub", "PrcInfo [blkName=SLD]", 10000) < 0 ||
            p->waitLine("worker", "IpcConnState_CONNECTED with DBRM", 10000) < 0)
            return fail("the worker or its DBRM link never came up (" + p->logPath("worker") + ")");
        // The local run's level: the start's INFO taken away again from the
        // level each process took from its level file, which they adopt at
        // their next heartbeat.
        char lev[16];
        snprintf(lev, sizeof lev, "-0x%x", kInfoBit);
        for (int i = 0; i < 2; i++) {
            std::string cmd = "'" + p->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                              p->ipcAddr(i) + " " + lev + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0)
                return fail("vorm-cfgseg loglevel failed");
        }
        for (const char* name : {"hub", "worker"}) {
            std::string line;
            unsigned from = 0, to = 0;
            if (p->waitLine(name, "level change", 10000, 0, &line) < 0 ||
                sscanf(line.c_str() + line.find("level change"), "level change (0x%x) => (0x%x)",
                       &from, &to) != 2)
                return fail(std::string("the ") + name + " did not adopt the log level");
            if (to != (from & ~kInfoBit) || (to & kInfoBit) != 0)
                return fail(std::string("the ") + name + " took level " + line);
            levels += std::string(levels.empty() ? "" : ", ") + name + " " + lev2str(to);
        }
        dbrm = std::make_unique<Tail>(p->logPath("dbrm"));
        procs.assign(parts().size(), std::vector<pid_t>());
        for (const vormlocal::ProcInfo& pi : p->processes()) {
            if (!pi.running)
                continue;
            size_t i = 0;
            while (i + 1 < parts().size() &&
                   std::find(parts()[i].names.begin(), parts()[i].names.end(), pi.name) ==
                       parts()[i].names.end())
                i++;
            procs[i].push_back(pi.pid);
        }
        for (size_t i = 0; i < parts().size(); i++)
            if (procs[i].empty())
                return fail(std::string(parts()[i].what) + ": no process");

        if (!user.open(p->vip(), p->userPort(), (xui32)p->imsType(), &why))
            return fail(why);
        // A round of each before measuring: connections and caches warm.
        Round r;
        if (!runRound(true, &r) || !runRound(false, &r))
            return false;
        return waitPasses() && measureIdle();
    }

    // Keeps the user link alive for ms while it looks for a line of the
    // worker from `from` on; its index, or -1.
    long waitWorkerLine(const std::string& text, int ms, long from, std::string* line = nullptr) {
        const Clock::time_point t0 = Clock::now();
        for (;;) {
            user.keepAlive();
            const long at = p->waitLine("worker", text, 0, (size_t)std::max(0L, from), line);
            if (at >= 0 || secondsSince(t0) * 1000 >= ms)
                return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The worker's reconciliation passes after its start (one at once, then
    // a follow-up some 30 s later, and more while they repair) hold table
    // control while they run and read every row: the rounds wait for the
    // last of them. The next is the periodic one, 5 minutes on.
    bool waitPasses() {
        long from = 0;
        for (int n = 0; n < 10; n++) {
            std::string line;
            const long at = waitWorkerLine("location reconciliation again in", 2000, from, &line);
            if (at < 0) {
                passFrom = (long)p->lines("worker").size();
                return true;
            }
            unsigned ms = 0;
            sscanf(line.c_str() + line.find("again in"), "again in %u ms", &ms);
            const long done =
                waitWorkerLine("location reconciliation done in", (int)ms + 30000, at + 1);
            if (done < 0)
                return fail("the worker's pass due in " + std::to_string(ms) + " ms never ended (" +
                            p->logPath("worker") + ")");
            from = done + 1;
        }
        return fail("the worker's passes go on repairing rows (" + p->logPath("worker") + ")");
    }

    // What the platform spends idle (timers, heartbeats, watchdogs): a
    // round that lasts longer collects more of it.
    bool measureIdle() {
        const double kIdleS = 2;
        std::vector<double> c0, c1;
        if (!partsCpu(&c0))
            return fail("the CPU time of a process of the platform cannot be read");
        const Clock::time_point t0 = Clock::now();
        while (secondsSince(t0) < kIdleS) {
            user.keepAlive();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double s = secondsSince(t0);
        if (!partsCpu(&c1))
            return fail("the CPU time of a process of the platform cannot be read");
        idleUsPerS.clear();
        for (size_t i = 0; i < c0.size(); i++)
            idleUsPerS.push_back((c1[i] - c0[i]) * 1e6 / s);
        return true;
    }
    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    double failed(const std::string& why) {
        error = why;
        return -1;
    }
    void stop() {
        user.close();
        if (p)
            p->stop();
    }

    // Asks DBRM for its counts; false when it does not answer.
    bool counts(DbrmCounts* c) {
        if (!p->command("dbrm", "status"))
            return false;
        const Clock::time_point t0 = Clock::now();
        while (secondsSince(t0) < 10) {
            user.keepAlive();
            for (const std::string& l : dbrm->take())
                if (l.find("\"event\":\"status\"") != std::string::npos) {
                    c->applied = field(l, "applied");
                    c->taken = c->applied + field(l, "partial") + field(l, "dropped");
                    c->mirrorOn = l.find("\"mirror\":\"on\"") != std::string::npos;
                    return true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::string requests(int r, SldCtrlType type) const {
        return user.requests(kRequests, kKeys, type, (xui32)(r * kRequests + 1), [r](int i, int k) {
            char key[64];
            snprintf(key, sizeof key, "sip:b%03d-%04d-%d@bench.net", r, i, k);
            return std::string(key);
        });
    }

    // Sends the round's requests, at most kWindow in flight, while it reads
    // the answers; a watchdog goes behind them every second. The keys
    // answered with success go to ok. False on a broken link or a round
    // past its time.
    bool exchange(const std::string& reqs, std::vector<std::string>* ok) {
        return user.exchange(
                   reqs, kRequests, kWindow, kRoundLimitS,
                   [ok](const SldCtrlTblRes& r, double) {
                       for (xui32 i = 0; i < r.mKeyNum && i < 10; i++)
                           if (r.mKeyInfoRes[i].mResult == uTrue)
                               ok->push_back(std::string(
                                   r.mKeyInfoRes[i].mKey,
                                   strnlen(r.mKeyInfoRes[i].mKey, sizeof(r.mKeyInfoRes[i].mKey))));
                   },
                   &error) ||
               fail(error);
    }

    // One round's figures: its time until DBRM took every mirror request
    // and until the last answer, the CPU seconds each part of the platform
    // and this program spent meanwhile, and how often each part slept.
    struct Round {
        double seconds = 0, answered = 0;
        std::vector<double> cpu, sleeps;
        double user = 0;
    };

    // One round with the mirror on or off; false with error.
    bool runRound(bool mirrorOn, Round* r) {
        DbrmCounts c0, c;
        if (!p->command("dbrm", mirrorOn ? "mirror on" : "mirror off") || !counts(&c0) ||
            c0.mirrorOn != mirrorOn)
            return fail("the DBRM stand-in did not take \"mirror\"");
        const std::string reqs = requests(++round, sldCtrlTypeInsert);
        std::vector<std::string> ok;
        std::vector<double> cpu0, cpu1, sleeps0, sleeps1;
        const bool read0 = partsCpu(&cpu0, &sleeps0);
        const double user0 = ownCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        if (!exchange(reqs, &ok))
            return false;
        r->answered = secondsSince(t0);
        const long long want = (long long)ok.size();
        for (;;) {
            if (!counts(&c))
                return fail("the DBRM stand-in does not answer \"status\"");
            if (c.taken - c0.taken >= want)
                break;
            if (secondsSince(t0) > kRoundLimitS)
                return fail("DBRM took " + std::to_string(c.taken - c0.taken) + " of " +
                            std::to_string(want) + " mirror requests");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r->seconds = secondsSince(t0);
        const bool read1 = partsCpu(&cpu1, &sleeps1);
        r->user = ownCpuSeconds() - user0;
        if (!read0 || !read1)
            return fail("the CPU time of a process of the platform cannot be read");
        r->cpu.clear();
        r->sleeps.clear();
        for (size_t i = 0; i < cpu0.size(); i++) {
            r->cpu.push_back(cpu1[i] - cpu0[i]);
            r->sleeps.push_back(sleeps1[i] - sleeps0[i]);
        }
        if (ok.size() != (size_t)kRequests * kKeys)
            return fail("answered with success " + std::to_string(ok.size()) + " of " +
                        std::to_string(kRequests * kKeys) + " keys");
        if (mirrorOn && c.applied - c0.applied < want)
            return fail("DBRM applied " + std::to_string(c.applied - c0.applied) + " of " +
                        std::to_string(want) + " mirror requests");
        if (mirrorOn)
            checkRows(ok);
        return clear();
    }

    // Every key answered with success in a mirror-on round is a row of
    // database host 1 (the round waited for DBRM, so no settling is needed).
    void checkRows(const std::vector<std::string>& ok) {
        const std::vector<std::string> col = p->dbColumn(1, "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
        const std::set<std::string> rows(col.begin(), col.end());
        for (const std::string& k : ok)
            if (rows.count(k) == 0 && missing++ == 0)
                firstMissing = k;
        mirrored += (long long)ok.size();
    }

    // After the round, unmeasured: its keys deleted, with the mirror on, and
    // DBRM's deletes taken, so that every round starts from empty tables
    // and database tables (and a pass finds nothing of the mirror-off
    // rounds to write).
    bool clear() {
        DbrmCounts c0, c;
        if (!p->command("dbrm", "mirror on") || !counts(&c0) || !c0.mirrorOn)
            return fail("the DBRM stand-in did not take \"mirror on\"");
        std::vector<std::string> ok;
        if (!exchange(requests(round, sldCtrlTypeDelete), &ok))
            return false;
        if (ok.size() != (size_t)kRequests * kKeys)
            return fail("deleted " + std::to_string(ok.size()) + " of " +
                        std::to_string(kRequests * kKeys) + " keys");
        const Clock::time_point t0 = Clock::now();
        for (;;) {
            if (!counts(&c))
                return fail("the DBRM stand-in does not answer \"status\"");
            if (c.taken - c0.taken >= (long long)ok.size())
                return true;
            if (secondsSince(t0) > kRoundLimitS)
                return fail("DBRM took " + std::to_string(c.taken - c0.taken) + " of " +
                            std::to_string(ok.size()) + " deletes");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

bool gFailed = false;

Setup& setup() {
    static Setup s;
    return s;
}

void round(benchmark::State& state, bool mirrorOn) {
    Setup& s = setup();
    if (!s.started && !s.start())
        s.stop();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Setup::Round r;
    for (auto _ : state) {
        if (s.runRound(mirrorOn, &r))
            state.SetIterationTime(r.seconds);
    }
    if (!s.error.empty()) {
        fprintf(stderr, "SldUserCtrlTblBench: %s\n", s.error.c_str());
        state.SkipWithError(s.error.c_str());
        return;
    }
    const double keys = kRequests * kKeys;
    state.counters["inserts_per_s"] = keys / r.seconds;
    state.counters["answered_per_s"] = keys / r.answered;
    std::vector<double> us, sleeps;
    double platform = 0, slept = 0;
    for (size_t i = 0; i < parts().size(); i++) {
        us.push_back(r.cpu[i] * 1e6 / keys);
        state.counters[parts()[i].counter] = us.back();
        platform += us.back();
        sleeps.push_back(r.sleeps[i] / keys);
        slept += sleeps.back();
    }
    state.counters[kPlatformCounter] = platform;
    state.counters[kUserCounter] = r.user * 1e6 / keys;
    state.counters["sleeps_per_key"] = slept;
    us.push_back(platform);
    us.push_back(r.user * 1e6 / keys);
    s.usPerKey[mirrorOn].push_back(us);
    sleeps.push_back(slept);
    s.sleepsPerKey[mirrorOn].push_back(sleeps);
}

void BM_MirrorOn(benchmark::State& state) {
    round(state, true);
}
void BM_MirrorOff(benchmark::State& state) {
    round(state, false);
}
BENCHMARK(BM_MirrorOn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MirrorOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
    return v.empty() ? 0 : benchratio::median(std::move(v));
}

// One figure per part, the platform's and any more rows, each the median
// over the rounds of each case, and what the mirror adds to it.
void printTable(const char* title, const std::map<bool, std::vector<std::vector<double>>>& of,
                const std::vector<std::string>& labels, int decimals) {
    auto on = of.find(true), off = of.find(false);
    if (on == of.end() || off == of.end())
        return;
    auto column = [](const std::vector<std::vector<double>>& rounds, size_t i) {
        std::vector<double> v;
        for (const std::vector<double>& r : rounds)
            v.push_back(r[i]);
        return median(v);
    };
    printf("\n%s, median over the rounds (%zu mirror on, %zu mirror off):\n", title,
           on->second.size(), off->second.size());
    int w = 0;
    for (const std::string& l : labels)
        w = std::max(w, (int)l.size());
    printf("  %-*s %10s %10s %10s\n", w, "process", "mirror on", "mirror off", "on - off");
    for (size_t i = 0; i < labels.size(); i++) {
        const double a = column(on->second, i), b = column(off->second, i);
        printf("  %-*s %10.*f %10.*f %10.*f\n", w, labels[i].c_str(), decimals, a, decimals, b,
               decimals, a - b);
    }
}

// Where the CPU per key falls, what the mirror adds to each process, how
// often each slept (waited for input and was woken) a key, and what the
// platform spends idle.
void printSplit() {
    const Setup& s = setup();
    std::vector<std::string> labels;
    for (const Part& part : parts())
        labels.push_back(std::string(part.label) + ": " + part.what);
    labels.push_back("the platform (the sum)");
    std::vector<std::string> withUser = labels;
    withUser.push_back("this program, the user (not counted)");
    printTable("CPU time per key (us)", s.usPerKey, withUser, 2);
    printTable("times a process slept (waited for input) per key", s.sleepsPerKey, labels, 3);
    if (!s.idleUsPerS.empty()) {
        printf("the platform idle, CPU us a second:");
        double sum = 0;
        for (size_t i = 0; i < s.idleUsPerS.size(); i++) {
            printf(" %s %.0f,", parts()[i].label, s.idleUsPerS[i]);
            sum += s.idleUsPerS[i];
        }
        printf(" in all %.0f\n", sum);
    }
}

// The split, the passes that met the rounds, and the rows' check.
void finish() {
    Setup& s = setup();
    printSplit();
    if (!s.levels.empty())
        printf("log level words taken (the local run's level file): %s\n", s.levels.c_str());
    if (!s.error.empty() || !s.p) {
        printf("FAILED: %s\n", s.error.c_str());
        gFailed = true;
        s.stop();
        return;
    }
    int passes = 0;
    for (long from = s.passFrom;; passes++) {
        const long at = s.p->waitLine("worker", "location reconciliation start", 0, (size_t)from);
        if (at < 0)
            break;
        from = at + 1;
    }
    printf("reconciliation passes of the worker during the rounds: %d%s\n", passes,
           passes ? " (a pass holds table control and reads every row: its round is off)" : "");
    printf("keys answered with success in mirror-on rounds: %lld; missing from database host 1: "
           "%lld%s%s\n",
           s.mirrored, s.missing, s.missing ? " (first " : "",
           s.missing ? (s.firstMissing + ")").c_str() : "");
    if (s.missing != 0) {
        printf("FAILED: answered rows missing from database host 1\n");
        gFailed = true;
    }
    s.stop();
}

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "SldUserCtrlTblBench", __FILE__);
    signal(SIGPIPE, SIG_IGN);
    const char* env = getenv("VORM_BENCH_ROUNDS");
    const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
    const std::string anchorIs =
        "the same platform with the DBRM stand-in's mirror off (requests read, none applied); " +
        std::to_string(kRequests) + " requests of " + std::to_string(kKeys) +
        " new keys a round, " + std::to_string(kWindow) + " in flight";
    std::vector<benchratio::Pair> pairs;
    benchratio::Pair all{"CtrlTbl inserts, mirror on, whole platform", "BM_MirrorOn",
                         "BM_MirrorOff", anchorIs, ""};
    all.counter = kPlatformCounter;
    all.counterIs = "CPU time per key of every process of the platform (hub, worker, DBRM, ZOZU, "
                    "HA daemon, IPCSM, relays, DBHA, spoke; the user not counted)";
    pairs.push_back(all);
    // Apart: where the cost falls.
    for (const Part& part : parts()) {
        benchratio::Pair one{std::string(part.label) + " apart", "BM_MirrorOn", "BM_MirrorOff",
                             "the same rounds, mirror off", ""};
        one.counter = part.counter;
        one.counterIs = std::string("CPU time per key of ") + part.what;
        pairs.push_back(one);
    }
    benchratio::run(argc, argv, pairs, rounds, finish);
    return gFailed ? 1 : 0;
}
