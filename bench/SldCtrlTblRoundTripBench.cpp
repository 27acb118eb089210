// Table-control round trips of a DOZOR user through the hub and the database
// worker, each a process of its own running its event loop, with the
// database mirror off: user -> hub (user port) -> worker (spoke port) ->
// hub -> user over loopback TCP. N requests of one key go out in one write
// and the round ends when their N answers are back (N in flight: 1 or 16);
// inserts take a new key each, searches find a key inserted before. As in
// production the worker reports every change to the synchronisation server
// (the ZOZU stand-in), and the hub and the worker log as the local run has
// them log: production levels, from its level file (BenchPlatform.h).
//
// Anchor: the raw two-hop relay of BenchRelay.h (user -> relay -> relay2 ->
// relay -> user) with the same request and answer sizes.
//
// The worker's look at its link to the hub (whether the hub has ended it, a
// system call) is made at most once a millisecond; the baseline
// BM_SldCtrlTblInsertLookEach makes it for every request, as before, and
// differs from BM_SldCtrlTblInsert by nothing else (the parent tells the
// worker through a shared page, which the worker reads at every pass end).
//
// Each case is measured twice: the wall time of a round, and the CPU time
// that every process taking part spent on it (counter cpu_all: this process,
// and the hub and the worker, or relay and relay2), which other load on a
// shared machine does not stretch. Every process runs on the CPU this one
// starts on, as on a loaded host; VORM_BENCH_SPLIT_CPUS=1 lets them run
// where the system puts them.
//
// It runs itself in private namespaces (tests/tools/ns-run): the HA
// segment has the default key.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BenchRelay.h"
#include "BkWorld.h"
#include "HaApi.h"
#include "HaNodeEnv.h"
#include "HaShm.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldHubLink.h"
#include "ULog.h"
#include "UShm.h"
#include "ZurOraMsg.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The HA topology comes from the environment, fixed before main runs:
// cluster 1 is served by server 2 on host 2 (set active below).
hatest::NodeEnv g_nodeEnv;

const size_t kReqLen = sizeof(ZurOraHeader) + sizeof(SldCtrlTbl);
const size_t kAnsLen = sizeof(ZurOraHeader) + sizeof(SldCtrlTblRes);
const xui8 kInst = 5;     // the user's instance in cluster 1
const xui8 kUserHost = 2; // the active host of cluster 1
const char* const kVcIp = "127.0.0.2";

// The worker's look at its hub link per request (1) or at most once a
// millisecond (0): a page
// shared with the worker, made before it forks.
volatile int* g_lookEvery = nullptr;

// Every process of a case on the CPU this one runs on, unless asked
// otherwise; the children inherit it.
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

xui16 freePort() {
    int port = 0;
    int fd = benchrelay::tcpListen(&port);
    close(fd);
    return (xui16)port;
}

BkWorld* newWorld() {
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    static char a0[] = "/bench/SldCtrlTblRoundTripBench";
    static char* argv[] = {a0, nullptr};
    BkWorld* w = nullptr;
    if (bkWorldInit(bkWorld_Select, 1, argv, opt, &w) != bkRtn_SUCCESS)
        _exit(2);
    return w;
}

void cycle(BkWorld* w) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    info.mSelect.mTimeout.tv_sec = 0;
    info.mSelect.mTimeout.tv_usec = 100000;
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

// Logs as the local run's hub (0) or worker (1) does, or ends the process.
void logAs(int inst) {
    std::string why;
    if (!benchplatform::openLogAsSld(inst, &why))
        _exit(6);
}

SldAppInfo appInfo(BkWorld* w, xui8 inst, xui16 port) {
    SldAppInfo i;
    memset(&i, 0, sizeof(i));
    i.mWorld = w;
    i.mVcId = 3;
    i.mHostId = 7;
    i.mInstId = inst;
    i.mIPver = bkIPvModeV4;
    strcpy(i.mHostIp, "127.0.0.1");
    strcpy(i.mVcIp, kVcIp);
    i.mLdPort = port;
    i.mAppType = sldIMSEntityPCSCF;
    snprintf(i.mAppName, sizeof(i.mAppName), "RT%d", (int)getppid());
    i.mMaxUidNum = 400000;
    i.mMaxUidWcNum = 10;
    return i;
}

// The hub: its spoke port, then its user port once the worker has linked;
// then its loop for good. Tells the parent on `ready` when the spoke port
// listens ('s') and when the worker has linked ('w').
[[noreturn]] void hub(xui16 port, xui32 shmKey, int ready) {
    logAs(0);
    BkWorld* w = newWorld();
    if (haOpen() != haRtn_SUCCESS)
        _exit(3);
    SldAppInfo i = appInfo(w, 0, port);
    SldApp* app = new SldApp(&i, shmKey, uFalse);
    SldComm* comm = app->mCommMgr;
    if (comm == nullptr || comm->mGetSpokeServer() == nullptr)
        _exit(4);
    if (write(ready, "s", 1) != 1)
        _exit(5);
    while (comm->mGetXdiConn() == nullptr)
        cycle(w);
    comm->mActUserComm(uTrue);
    if (write(ready, "w", 1) != 1)
        _exit(5);
    bkWorldRun(w);
    _exit(0);
}

void followLook(BkWorld*, void*) {
    SldHubLink::sLookEveryRequest = g_lookEvery != nullptr && *g_lookEvery != 0;
}

[[noreturn]] void worker(xui16 port, xui32 shmKey) {
    logAs(1);
    BkWorld* w = newWorld();
    SldAppInfo i = appInfo(w, 1, port);
    new SldApp(&i, shmKey, uFalse);
    if (bkWorldAddPassEnd(w, followLook, nullptr) != bkRtn_SUCCESS)
        _exit(7);
    bkWorldRun(w);
    _exit(0);
}

bool readByte(int fd, char want) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c == want;
}

// CPU time of this process and of some others, in seconds.
struct CpuOf {
    std::vector<clockid_t> clocks;
    void add(pid_t pid) {
        clockid_t c;
        if (clock_getcpuclockid(pid, &c) == 0)
            clocks.push_back(c);
    }
    double now() const {
        timespec t = {0, 0};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        double s = (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
        for (clockid_t c : clocks) {
            t = {0, 0};
            clock_gettime(c, &t);
            s += (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
        }
        return s;
    }
};

std::string request(SldCtrlType type, const std::string& key, xui32 idx) {
    SldCtrlTbl t{};
    t.mCtrlType = type;
    t.mDOZOR = SldPrcAddr{1, kInst};
    t.mKeyNum = 1;
    snprintf(t.mKeyInfo[0].mKey, sizeof(t.mKeyInfo[0].mKey), "%s", key.c_str());
    return sldtest::zurOraMessage(zurOraTypeCtrlTbl, kInst, idx, &t, sizeof(t));
}

struct System {
    std::vector<pid_t> kids;
    pid_t hubPid = 0, workerPid = 0;
    int user = -1;
    int relayUser = -1;
    xui16 port = 0;
    xui32 shmKey = 0;
    HaShm* ha = nullptr;
    std::string in; // bytes read on the user link, not yet a whole message
    std::string error;
    CpuOf sysCpu, relayCpu;

    bool start() {
        shareCpu();
        signal(SIGPIPE, SIG_IGN);
        hatest::removeSegment();
        ha = new HaShm(uTrue, HA_SHM_DEF_KEY);
        if (!ha->mIsValid || !ha->mInitLoading())
            return fail("HA segment");
        ha->mSetHaStatus(1, haStatus_STANDBY);
        ha->mSetHaStatus(2, haStatus_ACTIVE);
        std::string why;
        if (!benchplatform::makeDir("sldctrltblrt", &why))
            return fail(why);
        port = freePort();
        const int zozuPort = freePort();
        if (benchplatform::configureZozu(zozuPort) == nullptr)
            return fail("configuration segment");
        const pid_t zozu = benchplatform::startZozuStandIn(zozuPort);
        if (zozu <= 0)
            return fail("the ZOZU stand-in did not listen");
        kids.push_back(zozu);
        shmKey = 0x5D380000u | ((xui32)getpid() & 0xFFFF);
        void* page =
            mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return fail("shared page");
        g_lookEvery = static_cast<volatile int*>(page);
        *g_lookEvery = 0;
        int pipeFd[2];
        if (pipe(pipeFd) != 0)
            return fail("pipe");
        const xui16 p = port;
        const xui32 k = shmKey;
        const int wr = pipeFd[1];
        hubPid = benchrelay::forkChild([p, k, wr] { hub(p, k, wr); });
        kids.push_back(hubPid);
        close(pipeFd[1]);
        if (!readByte(pipeFd[0], 's'))
            return fail("the hub's spoke port did not open");
        workerPid = benchrelay::forkChild([p, k] { worker(p, k); });
        kids.push_back(workerPid);
        if (!readByte(pipeFd[0], 'w'))
            return fail("the worker did not link to the hub");
        close(pipeFd[0]);
        sysCpu.add(hubPid);
        sysCpu.add(workerPid);
        if (!connectUser())
            return false;
        relayUser = benchrelay::startRelays(kReqLen, kAnsLen, &kids);
        if (relayUser < 0)
            return fail("relay not reached");
        relayCpu.add(kids[kids.size() - 2]);
        relayCpu.add(kids[kids.size() - 1]);
        return true;
    }

    // A DOZOR user of cluster 1 on the hub's user port, registered.
    bool connectUser() {
        if (user >= 0)
            close(user);
        in.clear();
        user = benchrelay::tcpConnect(kVcIp, port);
        if (user < 0)
            return fail("no user port");
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeDOZOR;
        b.mIMSEntType = sldIMSEntityPCSCF;
        b.mHostID = kUserHost;
        snprintf(b.mBlkName, sizeof(b.mBlkName), "BENCH");
        std::string m = sldtest::zurOraMessage(zurOraTypePrcInfo, kInst, 0, &b, sizeof(b));
        if (!benchrelay::writeAll(user, m.data(), m.size()))
            return fail("PrcInfo not sent");
        return awaitType(zurOraTypePrcInfoRes, 1) || fail("no PrcInfoRes");
    }

    // The registration holds while requests keep coming; between rounds
    // the hub's watchdog may have let the user go (it closes nothing, so a
    // watchdog that gets no answer means registering again).
    bool keepUser() {
        std::string m = sldtest::zurOraMessage(zurOraTypeWatchdog, kInst, 0, nullptr, 0);
        if (benchrelay::writeAll(user, m.data(), m.size()) && awaitType(zurOraTypeWatchdog, 1))
            return true;
        return connectUser();
    }

    // Reads the user link until `want` messages of `type` came (others are
    // passed over); false after a second without one, or on a closed link.
    bool awaitType(xui32 type, int want) {
        int got = 0;
        char buf[65536];
        while (got < want) {
            size_t off = 0;
            while (in.size() - off >= sizeof(ZurOraHeader)) {
                ZurOraHeader h;
                memcpy(&h, in.data() + off, sizeof(h));
                if (in.size() - off < sizeof(h) + h.mLen)
                    break;
                got += h.mMsgType == type ? 1 : 0;
                off += sizeof(h) + h.mLen;
            }
            in.erase(0, off);
            if (got >= want)
                break;
            pollfd p{user, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                return false;
            ssize_t k = recv(user, buf, sizeof(buf), 0);
            if (k <= 0)
                return false;
            in.append(buf, (size_t)k);
        }
        return true;
    }

    volatile int* lookEvery() const { return g_lookEvery; }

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
        if (shmKey != 0) {
            int id = shmget((key_t)shmKey, 0, 0);
            if (id >= 0)
                shmctl(id, IPC_RMID, nullptr);
        }
        delete ha;
        ha = nullptr;
        hatest::removeSegment();
        benchplatform::removeDir();
    }
};

System* g_sys = nullptr;

System& sys() {
    if (g_sys == nullptr) {
        g_sys = new System;
        if (!g_sys->start())
            fprintf(stderr, "set-up failed: %s\n", g_sys->error.c_str());
    }
    return *g_sys;
}

const xui32 kSearchKeys = 64;
xui32 g_inserted = 0; // keys inserted so far, each new
bool g_searchKeysIn = false;

std::string insertKey(xui32 n) {
    return "sip:rt" + std::to_string(n) + "@bench.net";
}

void reportCpu(benchmark::State& state, double cpu) {
    state.counters["cpu_all"] = cpu / (double)state.iterations();
}

void BM_SldCtrlTbl(benchmark::State& state, SldCtrlType type, bool lookEvery = false) {
    System& s = sys();
    const xui32 inFlight = (xui32)state.range(0);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    if (!g_searchKeysIn) {
        std::string out;
        for (xui32 n = 0; n < kSearchKeys; n++)
            out += request(sldCtrlTypeInsert, "sip:found" + std::to_string(n) + "@bench.net", n);
        if (!benchrelay::writeAll(s.user, out.data(), out.size()) ||
            !s.awaitType(zurOraTypeCtrlTblRes, (int)kSearchKeys)) {
            state.SkipWithError("the keys to search were not inserted");
            return;
        }
        g_searchKeysIn = true;
    }
    if (!s.keepUser()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // The worker's way of looking at its link, taken at the end of the pass
    // that serves this untimed round of searches.
    *s.lookEvery() = lookEvery ? 1 : 0;
    {
        std::string out;
        for (xui32 n = 0; n < inFlight; n++)
            out += request(sldCtrlTypeSearch, "sip:found0@bench.net", n);
        if (!benchrelay::writeAll(s.user, out.data(), out.size()) ||
            !s.awaitType(zurOraTypeCtrlTblRes, (int)inFlight)) {
            state.SkipWithError("the round before the case went unanswered");
            return;
        }
    }
    // The rounds' requests made up front: every insert a new key.
    const xui32 rounds = (xui32)state.max_iterations;
    std::vector<std::string> burst(rounds);
    for (xui32 r = 0; r < rounds; r++)
        for (xui32 n = 0; n < inFlight; n++)
            burst[r] +=
                type == sldCtrlTypeInsert
                    ? request(type, insertKey(g_inserted++), n)
                    : request(type,
                              "sip:found" + std::to_string((r + n) % kSearchKeys) + "@bench.net",
                              n);
    xui32 r = 0;
    const double c0 = s.sysCpu.now();
    for (auto _ : state) {
        const std::string& out = burst[r++ % rounds];
        if (!benchrelay::writeAll(s.user, out.data(), out.size()) ||
            !s.awaitType(zurOraTypeCtrlTblRes, (int)inFlight)) {
            state.SkipWithError("answers missing");
            break;
        }
    }
    reportCpu(state, s.sysCpu.now() - c0);
    state.SetItemsProcessed(state.iterations() * inFlight);
}

void BM_SldCtrlTblInsert(benchmark::State& state) {
    BM_SldCtrlTbl(state, sldCtrlTypeInsert);
}
void BM_SldCtrlTblInsertLookEach(benchmark::State& state) {
    BM_SldCtrlTbl(state, sldCtrlTypeInsert, true);
}
void BM_SldCtrlTblSearch(benchmark::State& state) {
    BM_SldCtrlTbl(state, sldCtrlTypeSearch);
}

void BM_RawRelay(benchmark::State& state) {
    System& s = sys();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const xui32 inFlight = (xui32)state.range(0);
    std::string out;
    for (xui32 n = 0; n < inFlight; n++)
        out += request(sldCtrlTypeSearch, "sip:found0@bench.net", n);
    std::vector<char> buf(kAnsLen * inFlight);
    const double c0 = s.relayCpu.now();
    for (auto _ : state) {
        if (!benchrelay::writeAll(s.relayUser, out.data(), out.size())) {
            state.SkipWithError("relay send");
            break;
        }
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t k = recv(s.relayUser, buf.data() + got, buf.size() - got, 0);
            if (k <= 0)
                break;
            got += (size_t)k;
        }
        if (got < buf.size()) {
            state.SkipWithError("relay answers");
            break;
        }
    }
    reportCpu(state, s.relayCpu.now() - c0);
    state.SetItemsProcessed(state.iterations() * inFlight);
}

// Fixed rounds: every insert is a new key, and the table is sized for them.
BENCHMARK(BM_SldCtrlTblInsert)->Arg(1)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SldCtrlTblInsert)->Arg(16)->Iterations(400)->UseRealTime();
BENCHMARK(BM_SldCtrlTblInsertLookEach)->Arg(16)->Iterations(400)->UseRealTime();
BENCHMARK(BM_SldCtrlTblSearch)->Arg(1)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SldCtrlTblSearch)->Arg(16)->Iterations(400)->UseRealTime();
BENCHMARK(BM_RawRelay)->Arg(1)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_RawRelay)->Arg(16)->Iterations(400)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "SldCtrlTblRoundTripBench", __FILE__);
    const char* anchorIs = "raw two-hop relay between processes (user -> relay -> relay2 -> "
                           "relay -> user), the same request and answer sizes";
    // What the relay reads in one call the hub reads from its user message by
    // message; the hub and the worker read each other's as the relay does.
    const char* bound = "the hub reads each user message with one call for its head and one for "
                        "its body, so that none takes bytes of the next, one message per "
                        "readiness event (the hub and the worker read what their link holds "
                        "with one call)";
    std::vector<benchratio::Pair> pairs;
    for (const char* n : {"1", "16"}) {
        for (const char* op : {"Insert", "Search"}) {
            const std::string what =
                std::string(op == std::string("Insert") ? "insert" : "search") + ", " + n +
                " in flight";
            benchratio::Pair p{what + ", wall time", std::string("BM_SldCtrlTbl") + op + "/" + n,
                               std::string("BM_RawRelay/") + n, anchorIs, bound};
            p.realTime = true;
            pairs.push_back(p);
            p.label = what + ", CPU of all";
            p.realTime = false;
            p.counter = "cpu_all";
            p.counterIs = "CPU time of every process taking part";
            pairs.push_back(p);
        }
    }
    // The worker's look at its link at most once a millisecond against the
    // look per request.
    {
        const char* lookIs = "the same inserts, 16 in flight, with the worker looking at its hub "
                             "link's state (a getsockopt) for every request";
        benchratio::Pair p{"insert, 16 in flight, link looked at once a ms, wall time",
                           "BM_SldCtrlTblInsert/16", "BM_SldCtrlTblInsertLookEach/16", lookIs, ""};
        p.realTime = true;
        pairs.push_back(p);
        p.label = "insert, 16 in flight, link looked at once a ms, CPU of all";
        p.realTime = false;
        p.counter = "cpu_all";
        p.counterIs = "CPU time of every process taking part";
        pairs.push_back(p);
    }
    const int rc = benchratio::run(argc, argv, pairs, 5);
    if (g_sys != nullptr)
        g_sys->stop();
    return rc;
}
