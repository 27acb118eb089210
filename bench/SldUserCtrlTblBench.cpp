// Table-control inserts per second with the database mirror on, against the
// same with the mirror off, between real processes: this program is a DOZOR
// user of a hub, whose database worker executes each insert, reports it to
// the ZOZU stand-in and sends its mirror request to the DBRM stand-in; every
// key is new, so every request writes the table and the mirror. The hub and
// the worker log at a production level (warnings and above), and so does the
// DBRM stand-in (no line per request).
//
//   BM_MirrorOn   DBRM applies each request to both database files
//   BM_MirrorOff  the anchor: the same platform, DBRM reads and counts each
//                 request and applies none ("mirror off" on its input)
//
// A round sends kRequests requests of ten keys, at most kWindow of them in
// flight, and ends once every answer is in and DBRM has taken every mirror
// request of the round (its "status" line says so): the worker answers
// ahead of DBRM only as far as its queue to DBRM lets it, so over time the
// inserts answered per second are the ones DBRM takes. Rounds of the two
// cases alternate (bench/BenchRatio.h); each prints its rates as counters:
// inserts per second until the round ended and until its last answer. At
// the end every key answered with success in a mirror-on round must be a
// row of database host 1 (checked; the run fails otherwise).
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

const int kRequests = 1000;
const int kKeys = 10;
const int kWindow = 16;
// Warnings and above, to the log file with the date.
const unsigned kProductionLevel = 0x1 | 0x40 | 0x200 | 0x400 | 0x800 | 0x1000;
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
        // A production level: the processes adopt it at their next heartbeat.
        char lev[16];
        snprintf(lev, sizeof lev, "0x%x", kProductionLevel);
        for (int i = 0; i < 2; i++) {
            std::string cmd = "'" + p->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                              p->ipcAddr(i) + " " + lev + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0)
                return fail("vorm-cfgseg loglevel failed");
        }
        if (p->waitLine("hub", "level change", 10000) < 0 ||
            p->waitLine("worker", "level change", 10000) < 0)
            return fail("the log level was not adopted");
        dbrm = std::make_unique<Tail>(p->logPath("dbrm"));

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
        double answered = 0;
        return runRound(true, &answered) > 0 && runRound(false, &answered) > 0;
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
    // mirror request (*answeredS: until the last answer), or -1 with error.
    double runRound(bool mirrorOn, double* answeredS) {
        DbrmCounts c0, c;
        if (!p->command("dbrm", mirrorOn ? "mirror on" : "mirror off") || !counts(&c0) ||
            c0.mirrorOn != mirrorOn)
            return failed("the DBRM stand-in did not take \"mirror\"");
        const std::string reqs = requests(++round);
        std::vector<std::string> ok;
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
    double seconds = 0, answered = 0;
    for (auto _ : state) {
        const Clock::time_point t = Clock::now();
        s.runRound(mirrorOn, &answered);
        seconds = secondsSince(t);
        state.SetIterationTime(seconds);
    }
    if (!s.error.empty()) {
        fprintf(stderr, "SldUserCtrlTblBench: %s\n", s.error.c_str());
        state.SkipWithError(s.error.c_str());
        return;
    }
    state.counters["inserts_per_s"] = kRequests * kKeys / seconds;
    state.counters["answered_per_s"] = kRequests * kKeys / answered;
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
    benchratio::Pair pair{"CtrlTbl inserts, mirror on", "BM_MirrorOn", "BM_MirrorOff",
                          "the same platform with the DBRM stand-in's mirror off (requests read, "
                          "none applied); " +
                              std::to_string(kRequests) + " requests of " + std::to_string(kKeys) +
                              " new keys a round, " + std::to_string(kWindow) + " in flight",
                          ""};
    pair.realTime = true;
    benchratio::run(argc, argv, {pair}, rounds, checkRows);
    return gFailed ? 1 : 0;
}
