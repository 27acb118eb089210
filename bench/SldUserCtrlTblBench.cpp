// Table-control inserts answered per second with the database mirror on,
// between real processes: this program is a DOZOR user of a hub, whose
// database worker executes each insert, reports it to the ZOZU stand-in and
// mirrors it to the DBRM stand-in, which writes both database hosts; every
// key is new, so every request writes the table and the mirror. The hub and
// the worker log at a production level (warnings and above).
//
// Anchor: a raw two-hop relay between processes, user -> relay -> relay2 ->
// relay -> user, with the same request and answer sizes: relay forwards
// bytes both ways, relay2 answers each request with an answer-sized message.
//
// Rounds of the two alternate; each round sends kRequests pipelined requests
// of ten keys and waits for every answer. Printed: the project's and the
// anchor's requests per second and the time ratio project/anchor (min,
// median, max over the rounds). At the end every key answered with success
// must be a row of database host 1 (checked; the run fails otherwise).
//
// Run it in private namespaces, as root or in a user namespace:
//   tests/tools/ns-run ./build/bench/bench/SldUserCtrlTblBench
// VORM_BENCH_ROUNDS sets the rounds (default 5).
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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kRequests = 300;
const int kKeys = 10;
const size_t kReqLen = sizeof(ZurOraHeader) + sizeof(SldCtrlTbl);
const size_t kAnsLen = sizeof(ZurOraHeader) + sizeof(SldCtrlTblRes);
// Warnings and above, to the log file with the date.
const unsigned kProductionLevel = 0x1 | 0x40 | 0x200 | 0x400 | 0x800 | 0x1000;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int tcpConnect(const std::string& ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    for (int i = 0; i < 200; i++) {
        if (connect(fd, (sockaddr*)&a, sizeof(a)) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        usleep(10000);
    }
    close(fd);
    return -1;
}

int tcpListen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t l = sizeof(a);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr*)&a, &l) != 0)
        return -1;
    *port = ntohs(a.sin_port);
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

// relay2: answers every whole request with an answer-sized message.
[[noreturn]] void relay2(int lis) {
    int fd = accept(lis, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(1 << 20);
    std::string ans(kAnsLen, 'a');
    size_t have = 0;
    for (;;) {
        ssize_t k = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (k <= 0)
            _exit(0);
        have += (size_t)k;
        size_t n = have / kReqLen;
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += ans;
        if (!out.empty() && !writeAll(fd, out.data(), out.size()))
            _exit(0);
        memmove(buf.data(), buf.data() + n * kReqLen, have - n * kReqLen);
        have -= n * kReqLen;
    }
}

// relay: forwards bytes both ways between its user and relay2.
[[noreturn]] void relay(int lis, int nextPort) {
    int up = accept(lis, nullptr, nullptr);
    int down = tcpConnect("127.0.0.1", nextPort);
    int one = 1;
    setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(1 << 20);
    for (;;) {
        pollfd p[2] = {{up, POLLIN, 0}, {down, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            _exit(0);
        for (int i = 0; i < 2; i++) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            ssize_t k = recv(p[i].fd, buf.data(), buf.size(), 0);
            if (k <= 0 || !writeAll(i == 0 ? down : up, buf.data(), (size_t)k))
                _exit(0);
        }
    }
}

pid_t forkChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(0);
    }
    return pid;
}

// Sends `out` while it reads `want` answers of the user link; a watchdog
// goes behind the requests every second. Fills ok with the keys answered
// with success when parse is set. False on a broken link.
bool exchange(int fd, const std::string& reqs, int want, bool parse, std::vector<std::string>* ok,
              xui8 inst) {
    std::string out = reqs;
    size_t sent = 0;
    std::string in;
    int answers = 0;
    Clock::time_point wdog = Clock::now();
    while (answers < want) {
        if (parse && secondsSince(wdog) >= 1.0) {
            wdog = Clock::now();
            out += sldtest::zurOraMessage(zurOraTypeWatchdog, inst, 0, nullptr, 0);
        }
        pollfd p{fd, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 1000) < 0)
            return false;
        if ((p.revents & POLLOUT) != 0) {
            ssize_t k = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0)
                sent += (size_t)k;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buf[65536];
        ssize_t k = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (k == 0)
            return false;
        if (k < 0)
            continue;
        if (!parse) {
            in.append(buf, (size_t)k);
            answers = (int)(in.size() / kAnsLen);
            continue;
        }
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

std::string requests(int round, xui8 inst) {
    std::string s;
    for (int r = 0; r < kRequests; r++) {
        SldCtrlTbl t{};
        t.mCtrlType = sldCtrlTypeInsert;
        t.mDOZOR = SldPrcAddr{1, inst};
        t.mKeyNum = kKeys;
        for (int k = 0; k < kKeys; k++)
            snprintf(t.mKeyInfo[k].mKey, sizeof(t.mKeyInfo[k].mKey), "sip:b%03d-%04d-%d@bench.net",
                     round, r, k);
        s += sldtest::zurOraMessage(zurOraTypeCtrlTbl, inst, (xui32)(round * kRequests + r + 1), &t,
                                    sizeof(t));
    }
    return s;
}

struct Setup {
    std::unique_ptr<vormlocal::Platform> p;
    int user = -1;
    int relayUser = -1;
    std::vector<pid_t> kids;
    std::string error;
    const xui8 inst = 21;

    bool start() {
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
        // A production level: the processes adopt it at their next heartbeat.
        char lev[16];
        snprintf(lev, sizeof lev, "0x%x", kProductionLevel);
        for (int inst = 0; inst < 2; inst++) {
            std::string cmd = "'" + p->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                              p->ipcAddr(inst) + " " + lev + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0)
                return fail("vorm-cfgseg loglevel failed");
        }
        if (p->waitLine("hub", "level change", 10000) < 0 ||
            p->waitLine("worker", "level change", 10000) < 0)
            return fail("the log level was not adopted");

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

        int p2 = 0, p1 = 0;
        int l2 = tcpListen(&p2);
        int l1 = tcpListen(&p1);
        kids.push_back(forkChild([l2] { relay2(l2); }));
        kids.push_back(forkChild([l1, p2] { relay(l1, p2); }));
        close(l1);
        close(l2);
        relayUser = tcpConnect("127.0.0.1", p1);
        return relayUser >= 0 || fail("relay not reached");
    }
    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    void stop() {
        if (user >= 0)
            close(user);
        if (relayUser >= 0)
            close(relayUser);
        for (pid_t k : kids) {
            kill(k, SIGKILL);
            waitpid(k, nullptr, 0);
        }
        kids.clear();
        if (p)
            p->stop();
    }
};

void BM_InsertsWithMirror(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    Setup s;
    if (!s.start()) {
        state.SkipWithError(s.error.c_str());
        s.stop();
        return;
    }
    const char* env = getenv("VORM_BENCH_ROUNDS");
    const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
    const std::string anchorReqs = requests(999, s.inst);
    std::vector<double> ratio, projRate, anchorRate;
    std::set<std::string> answered;
    bool broken = false;
    for (auto _ : state) {
        // A round of each before measuring: connections and caches warm.
        std::vector<std::string> ok;
        exchange(s.relayUser, anchorReqs, kRequests, false, nullptr, s.inst);
        exchange(s.user, requests(0, s.inst), kRequests, true, &ok, s.inst);
        answered.insert(ok.begin(), ok.end());
        for (int r = 1; r <= rounds && !broken; r++) {
            Clock::time_point t = Clock::now();
            broken |= !exchange(s.relayUser, anchorReqs, kRequests, false, nullptr, s.inst);
            const double a = secondsSince(t);
            const std::string reqs = requests(r, s.inst);
            ok.clear();
            t = Clock::now();
            broken |= !exchange(s.user, reqs, kRequests, true, &ok, s.inst);
            const double pr = secondsSince(t);
            answered.insert(ok.begin(), ok.end());
            ratio.push_back(pr / a);
            projRate.push_back(kRequests * kKeys / pr);
            anchorRate.push_back(kRequests * kKeys / a);
        }
    }
    if (broken) {
        state.SkipWithError("a link broke during the rounds");
        s.stop();
        return;
    }

    // Every answered key a row of database host 1 once the mirror settles.
    size_t missing = answered.size();
    std::string first;
    const Clock::time_point t0 = Clock::now();
    while (secondsSince(t0) < 180) {
        std::vector<std::string> col = s.p->dbColumn(1, "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
        std::set<std::string> rows(col.begin(), col.end());
        missing = 0;
        first.clear();
        for (const std::string& k : answered)
            if (rows.count(k) == 0 && missing++ == 0)
                first = k;
        if (missing == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double settle = secondsSince(t0);
    const size_t expected = (size_t)(rounds + 1) * kRequests * kKeys;

    auto med = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto lo = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
    };
    auto hi = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    state.counters["inserts_per_s"] = med(projRate);
    state.counters["anchor_inserts_per_s"] = med(anchorRate);
    state.counters["ratio_min"] = lo(ratio);
    state.counters["ratio_median"] = med(ratio);
    state.counters["ratio_max"] = hi(ratio);
    state.counters["answered_ok"] = (double)answered.size();
    state.counters["missing_rows"] = (double)missing;
    printf("anchor: raw two-hop relay between processes (user -> relay -> relay2 -> relay -> "
           "user), %zu-byte requests, %zu-byte answers\n",
           kReqLen, kAnsLen);
    printf("project: user -> hub -> worker (table, ZOZU, DBRM mirror) -> hub -> user, %d "
           "pipelined requests of %d new keys a round, %d rounds\n",
           kRequests, kKeys, rounds);
    printf("inserts answered per second with the mirror on: median %.0f (min %.0f, max %.0f); "
           "anchor median %.0f\n",
           med(projRate), lo(projRate), hi(projRate), med(anchorRate));
    printf("time ratio project/anchor: min %.2f, median %.2f, max %.2f\n", lo(ratio), med(ratio),
           hi(ratio));
    printf("answered with success %zu of %zu; missing from database host 1: %zu (after %.1f s)\n",
           answered.size(), expected, missing, settle);
    fflush(stdout);
    if (missing != 0 || answered.size() != expected) {
        std::string why = "answered rows missing from database host 1: " + std::to_string(missing) +
                          " (first " + first + "), answered " + std::to_string(answered.size()) +
                          " of " + std::to_string(expected);
        state.SkipWithError(why.c_str());
    }
    s.stop();
}
BENCHMARK(BM_InsertsWithMirror)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
