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
// A round sends kRequests requests of ten keys, at most kWindow of them in
// flight, and ends once every answer is in and DBRM has taken every mirror
// request of the round (its "status" line says so). What is compared is the
// CPU time per key that the hub and the worker spent on the round (utime
// and stime of /proc/<pid>/stat before and after it): the mirror's cost to
// the system's own processes. The round's wall time is bound by the latency
// of the hops and moves with the CPUs the processes land on, so it says
// nothing of that cost; it is printed as rates (counters: inserts per
// second until the round ended and until its last answer), and the DBRM
// stand-in's CPU per key is given apart. Rounds of the two cases alternate
// (bench/BenchRatio.h). At the end every key answered with success in a
// mirror-on round must be a row of database host 1 (checked; the run fails
// otherwise).
//
// Run it in private namespaces, as root or in a user namespace:
//   tests/tools/ns-run ./build/bench/bench/SldUserCtrlTblBench
// VORM_BENCH_ROUNDS sets the rounds of each case (default 5).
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
#include <fcntl.h>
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

// The CPU time a process has spent so far (user and system, its threads
// included), in seconds from /proc/<pid>/stat; -1 when it cannot be read.
double cpuSeconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[1024];
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The name in parentheses may hold blanks: the fields count from its end.
    const char* p = got ? strrchr(line, ')') : nullptr;
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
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
    int user = -1;
    std::string error;
    const xui8 inst = 21;
    int round = 0;
    std::set<std::string> mirrored; // keys answered with success, mirror on
    bool started = false;
    std::string in;           // the user link's bytes not read as messages yet
    Clock::time_point wdog{}; // the last watchdog sent
    std::vector<pid_t> procs; // the hub and the worker
    pid_t dbrmPid = -1;
    std::string levels; // the level words the processes took

    static std::string lev2str(unsigned v) {
        char b[16];
        snprintf(b, sizeof b, "0x%x", v);
        return b;
    }
    double systemCpu() const {
        double s = 0;
        for (pid_t pid : procs) {
            const double c = cpuSeconds(pid);
            if (c < 0)
                return -1;
            s += c;
        }
        return s;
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
        for (const vormlocal::ProcInfo& pi : p->processes()) {
            if (pi.name == "hub" || pi.name == "worker")
                procs.push_back(pi.pid);
            else if (pi.name == "dbrm")
                dbrmPid = pi.pid;
        }
        if (procs.size() != 2 || dbrmPid <= 0)
            return fail("the hub, the worker or DBRM has no process");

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
        // A round of each before measuring: connections and caches warm.
        double answered = 0, cpu = 0, dbrmCpu = 0;
        return runRound(true, &answered, &cpu, &dbrmCpu) > 0 &&
               runRound(false, &answered, &cpu, &dbrmCpu) > 0;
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
        if (user >= 0)
            close(user);
        user = -1;
        if (p)
            p->stop();
    }

    // A watchdog on the user link once a second, which the hub wants of an
    // idle user as well.
    std::string watchdog() {
        if (secondsSince(wdog) < 1.0)
            return std::string();
        wdog = Clock::now();
        return sldtest::zurOraMessage(zurOraTypeWatchdog, inst, 0, nullptr, 0);
    }
    // Between the rounds: the watchdog sent, its answers read and dropped.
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

    // Asks DBRM for its counts; false when it does not answer.
    bool counts(DbrmCounts* c) {
        if (!p->command("dbrm", "status"))
            return false;
        const Clock::time_point t0 = Clock::now();
        while (secondsSince(t0) < 10) {
            keepAlive();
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

    std::string requests(int r) const {
        std::string s;
        for (int i = 0; i < kRequests; i++) {
            SldCtrlTbl t{};
            t.mCtrlType = sldCtrlTypeInsert;
            t.mDOZOR = SldPrcAddr{1, inst};
            t.mKeyNum = kKeys;
            for (int k = 0; k < kKeys; k++)
                snprintf(t.mKeyInfo[k].mKey, sizeof(t.mKeyInfo[k].mKey),
                         "sip:b%03d-%04d-%d@bench.net", r, i, k);
            s += sldtest::zurOraMessage(zurOraTypeCtrlTbl, inst, (xui32)(r * kRequests + i + 1), &t,
                                        sizeof(t));
        }
        return s;
    }

    // Sends the round's requests, at most kWindow in flight, while it reads
    // the answers; a watchdog goes behind them every second. The keys
    // answered with success go to ok. False on a broken link or a round
    // past its time.
    bool exchange(const std::string& reqs, std::vector<std::string>* ok) {
        const size_t one = reqs.size() / kRequests;
        std::string out;
        size_t next = 0, sent = 0;
        int answers = 0;
        const Clock::time_point t0 = Clock::now();
        while (answers < kRequests) {
            if (secondsSince(t0) > kRoundLimitS)
                return fail("a round took longer than " + std::to_string((int)kRoundLimitS) + " s");
            out += watchdog();
            while ((int)next < kRequests && (int)next - answers < kWindow)
                out.append(reqs, one * next++, one);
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
                        if (r.mKeyInfoRes[i].mResult == uTrue)
                            ok->push_back(std::string(
                                r.mKeyInfoRes[i].mKey,
                                strnlen(r.mKeyInfoRes[i].mKey, sizeof(r.mKeyInfoRes[i].mKey))));
                    answers++;
                }
                off += sizeof(h) + h.mLen;
            }
            in.erase(0, off);
        }
        return true;
    }

    // One round with the mirror on or off: its time until DBRM took every
    // mirror request (*answeredS: until the last answer), or -1 with error;
    // the CPU seconds the hub and the worker (*systemS) and DBRM (*dbrmS)
    // spent meanwhile.
    double runRound(bool mirrorOn, double* answeredS, double* systemS, double* dbrmS) {
        DbrmCounts c0, c;
        if (!p->command("dbrm", mirrorOn ? "mirror on" : "mirror off") || !counts(&c0) ||
            c0.mirrorOn != mirrorOn)
            return failed("the DBRM stand-in did not take \"mirror\"");
        const std::string reqs = requests(++round);
        std::vector<std::string> ok;
        const double sys0 = systemCpu(), dbrm0 = cpuSeconds(dbrmPid);
        const Clock::time_point t0 = Clock::now();
        if (!exchange(reqs, &ok))
            return -1;
        *answeredS = secondsSince(t0);
        const long long want = (long long)ok.size();
        for (;;) {
            if (!counts(&c))
                return failed("the DBRM stand-in does not answer \"status\"");
            if (c.taken - c0.taken >= want)
                break;
            if (secondsSince(t0) > kRoundLimitS)
                return failed("DBRM took " + std::to_string(c.taken - c0.taken) + " of " +
                              std::to_string(want) + " mirror requests");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double s = secondsSince(t0);
        const double sys1 = systemCpu(), dbrm1 = cpuSeconds(dbrmPid);
        if (sys0 < 0 || sys1 < 0 || dbrm0 < 0 || dbrm1 < 0)
            return failed("the CPU time of the hub, the worker or DBRM cannot be read");
        *systemS = sys1 - sys0;
        *dbrmS = dbrm1 - dbrm0;
        if (ok.size() != (size_t)kRequests * kKeys)
            return failed("answered with success " + std::to_string(ok.size()) + " of " +
                          std::to_string(kRequests * kKeys) + " keys");
        if (mirrorOn && c.applied - c0.applied < want)
            return failed("DBRM applied " + std::to_string(c.applied - c0.applied) + " of " +
                          std::to_string(want) + " mirror requests");
        if (mirrorOn)
            mirrored.insert(ok.begin(), ok.end());
        return s;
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
    double seconds = 0, answered = 0, cpu = 0, dbrmCpu = 0;
    for (auto _ : state) {
        const Clock::time_point t = Clock::now();
        s.runRound(mirrorOn, &answered, &cpu, &dbrmCpu);
        seconds = secondsSince(t);
        state.SetIterationTime(seconds);
    }
    if (!s.error.empty()) {
        fprintf(stderr, "SldUserCtrlTblBench: %s\n", s.error.c_str());
        state.SkipWithError(s.error.c_str());
        return;
    }
    const double keys = kRequests * kKeys;
    state.counters["inserts_per_s"] = keys / seconds;
    state.counters["answered_per_s"] = keys / answered;
    state.counters["cpu_us_per_key"] = cpu * 1e6 / keys;
    state.counters["dbrm_cpu_us_per_key"] = dbrmCpu * 1e6 / keys;
}

void BM_MirrorOn(benchmark::State& state) {
    round(state, true);
}
void BM_MirrorOff(benchmark::State& state) {
    round(state, false);
}
BENCHMARK(BM_MirrorOn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MirrorOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Every key answered with success in a mirror-on round is a row of database
// host 1 (the rounds waited for DBRM, so no settling is needed).
void checkRows() {
    Setup& s = setup();
    if (!s.levels.empty())
        printf("log level words taken (the local run's level file): %s\n", s.levels.c_str());
    if (!s.error.empty() || !s.p) {
        printf("FAILED: %s\n", s.error.c_str());
        gFailed = true;
        s.stop();
        return;
    }
    const std::vector<std::string> col = s.p->dbColumn(1, "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
    const std::set<std::string> rows(col.begin(), col.end());
    size_t missing = 0;
    std::string first;
    for (const std::string& k : s.mirrored)
        if (rows.count(k) == 0 && missing++ == 0)
            first = k;
    printf("keys answered with success in mirror-on rounds: %zu; missing from database host 1: "
           "%zu%s%s\n",
           s.mirrored.size(), missing, missing ? " (first " : "",
           missing ? (first + ")").c_str() : "");
    if (missing != 0) {
        printf("FAILED: answered rows missing from database host 1\n");
        gFailed = true;
    }
    s.stop();
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* env = getenv("VORM_BENCH_ROUNDS");
    const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
    const std::string anchorIs =
        "the same platform with the DBRM stand-in's mirror off (requests read, none applied); " +
        std::to_string(kRequests) + " requests of " + std::to_string(kKeys) +
        " new keys a round, " + std::to_string(kWindow) + " in flight";
    benchratio::Pair hubWorker{"CtrlTbl inserts, mirror on", "BM_MirrorOn", "BM_MirrorOff",
                               anchorIs, ""};
    hubWorker.counter = "cpu_us_per_key";
    hubWorker.counterIs = "CPU time per key of the hub and the worker";
    // Apart: what applying the requests costs DBRM itself.
    benchratio::Pair dbrm{"the DBRM stand-in apart, mirror on", "BM_MirrorOn", "BM_MirrorOff",
                          anchorIs, ""};
    dbrm.counter = "dbrm_cpu_us_per_key";
    dbrm.counterIs = "CPU time per key of the DBRM stand-in";
    benchratio::run(argc, argv, {hubWorker, dbrm}, rounds, checkRows);
    return gFailed ? 1 : 0;
}
