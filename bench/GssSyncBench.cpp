// Change notices per second from gssAppSync through the commit to the
// vorm-zozu stand-in, next to writing the same 16-byte records in
// 64512-byte messages over a plain blocking TCP socket to a reader that
// drains as fast as it can (a child process reading into a large buffer), so
// that the anchor is not held back by the stand-in's reading. Each iteration
// hands over kBatch notices for distinct entries (so none is dropped as a
// duplicate) and ends when the link's send queue is empty; the threshold
// commits every 1001 notices as in production. The summary gives the ratio
// of the medians over interleaved rounds.
//
// The client reads its host and port from the configuration segment, whose
// key is fixed: the benchmark re-runs itself in private namespaces
// (tests/tools/ns-run) so that it never meets a real segment or port.
#include "BenchRatio.h"
#include "BkCTCP.h"
#include "BkWorld.h"
#include "CfgSHMMng.h"
#include "GssApi.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kPort = 30402;
const xui32 kBatch = 100000;

std::string exeDir() {
    char b[4096];
    ssize_t n = readlink("/proc/self/exe", b, sizeof(b) - 1);
    if (n <= 0)
        return ".";
    std::string s(b, static_cast<size_t>(n));
    return s.substr(0, s.rfind('/'));
}

template <size_t W> void put(xc8 (&f)[W], const std::string& s) {
    std::memset(f, 0, W);
    std::memcpy(f, s.data(), s.size() < W ? s.size() : W - 1);
}

template <class T> T zero() {
    T t;
    std::memset(static_cast<void*>(&t), 0, sizeof(t));
    return t;
}

// What the supervisor would write: this host, its IPC link set over IPv4, the port.
CfgSHMMng* configure() {
    static CfgSHMMng* roda = new CfgSHMMng();
    if (!roda->mOpenSHM(CFGDA_RODA_MODE))
        return nullptr;
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    HostInfo h = zero<HostInfo>();
    h.mID = 1;
    put(h.mName, host);
    LinkSet ls = zero<LinkSet>();
    ls.mID = 1;
    put(ls.mName, "LS_IPC");
    ls.mType = SCFG_LINKSET_TYPE_IPC;
    ls.mHostID = 1;
    ls.mIPvMode = bkIPvModeV4;
    put(ls.mHostIP, "127.0.0.1");
    SysParam p = zero<SysParam>();
    put(p.mName, "ZOZU_PORT");
    put(p.mValue, std::to_string(kPort));
    if (!roda->mSetHostInfo(h, uTrue) || !roda->mSetLinkSet(ls, uTrue) ||
        !roda->mSetSysParam(p, uFalse))
        return nullptr;
    return roda;
}

pid_t startStandIn() {
    std::string bin = exeDir() + "/../platform/zozu/vorm-zozu";
    std::string port = std::to_string(kPort);
    pid_t pid = fork();
    if (pid == 0) {
        execl(bin.c_str(), bin.c_str(), "-p", port.c_str(), "-m", "none", "-o", "/dev/null",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // It listens once a connect succeeds.
    for (int i = 0; i < 500; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The anchor's reader: accepts one connection on the drain port and reads
// everything into a large buffer until the writer closes.
const int kDrainPort = kPort + 1;

pid_t startDrain() {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(kDrainPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, 4) != 0) {
        close(ls);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        static char buf[1 << 20];
        for (;;) {
            int fd = accept(ls, nullptr, nullptr);
            if (fd < 0)
                _exit(1);
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
            close(fd);
        }
    }
    close(ls);
    return pid;
}

struct Setup {
    BkWorld* world = nullptr;
    GssEntity* entity = nullptr;
    pid_t standIn = -1;
    pid_t drain = -1;
    bool ok = false;
};

void cycle(BkWorld* w) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    timeval& t = info.mSelect.mTimeout;
    if (t.tv_sec < 0 || t.tv_sec > 0 || t.tv_usec > 1000) {
        t.tv_sec = 0;
        t.tv_usec = 1000;
    }
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

Setup& setup() {
    static Setup s;
    static bool done = false;
    if (done)
        return s;
    done = true;
    g_logLev = 0;
    g_procMask = 0;
    if (configure() == nullptr)
        return s;
    s.standIn = startStandIn();
    if (s.standIn < 0)
        return s;
    s.drain = startDrain();
    if (s.drain < 0)
        return s;
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    opt.mDispatchNum = 1000;
    static char a0[] = "./GssSyncBench";
    static char* argv[] = {a0, nullptr};
    if (bkWorldInit(bkWorld_Select, 1, argv, opt, &s.world) != bkRtn_SUCCESS)
        return s;
    if (gssAppInit(s.world, &s.entity) != uTrue)
        return s;
    gssAppAddTbl(s.entity, 0x7001, 254162400, 265056);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.entity->mCanSend() != uTrue && std::chrono::steady_clock::now() < end)
        cycle(s.world);
    s.ok = s.entity->mCanSend() == uTrue;
    return s;
}

// Serves the loop until everything handed to the link has left it.
void drain(Setup& s) {
    for (;;) {
        Boolean writing = uFalse;
        if (s.entity->mConn2ZOZU == nullptr ||
            bkCTCPConnIsWriting(s.entity->mConn2ZOZU, &writing) != bkRtn_SUCCESS ||
            writing != uTrue)
            return;
        cycle(s.world);
    }
}

void BM_GssAppSync(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no link to the stand-in");
        return;
    }
    xui32 base = 0;
    for (auto _ : state) {
        for (xui32 i = 0; i < kBatch; i++) {
            GenShmChgInfo c = {0xEEC6D621u, 1, genShmOp_Update, base + i};
            gssAppSync(s.entity, &c);
        }
        gssAppCommit(s.entity);
        drain(s);
        base += kBatch;
    }
    if (s.entity->mCanSend() != uTrue)
        state.SkipWithError("link lost");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BM_PlainSocket(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no stand-in");
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(kDrainPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int sb = 256000;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof(sb));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        state.SkipWithError("connect");
        return;
    }
    static GssMsg msg;
    xui32 base = 0;
    xui32 seq = 1;
    for (auto _ : state) {
        xui32 i = 0;
        while (i < kBatch) {
            xui32 n = kBatch - i < 4030 ? kBatch - i : 4030;
            GssMsgHead h = {CHG_INFO, 24 + 16 * n, n, seq++, 0};
            std::memcpy(msg.u.value, &h, sizeof(h));
            for (xui32 k = 0; k < n; k++) {
                GenShmChgInfo c = {0xEEC6D621u, 1, genShmOp_Update, base + i + k};
                std::memcpy(msg.u.value + 24 + 16 * k, &c, sizeof(c));
            }
            const char* p = msg.u.value;
            size_t left = h.mSize;
            while (left > 0) {
                ssize_t w = write(fd, p, left);
                if (w <= 0) {
                    state.SkipWithError("write");
                    close(fd);
                    return;
                }
                p += w;
                left -= static_cast<size_t>(w);
            }
            i += n;
        }
        base += kBatch;
    }
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

BENCHMARK(BM_GssAppSync)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainSocket)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Private IPC, network and mount namespaces: the configuration key and
    // the port are ours alone.
    if (getenv("VORM_NS_SRC") == nullptr) {
        std::string src = __FILE__;
        // A relative source path counts from the build tree, above this program.
        if (!src.empty() && src[0] != '/')
            src = exeDir() + "/../" + src;
        std::string nsRun = src.substr(0, src.rfind('/')) + "/../tests/tools/ns-run";
        std::vector<char*> av;
        av.push_back(const_cast<char*>(nsRun.c_str()));
        std::string self = exeDir() + "/GssSyncBench";
        av.push_back(const_cast<char*>(self.c_str()));
        for (int i = 1; i < argc; i++)
            av.push_back(argv[i]);
        av.push_back(nullptr);
        execv(nsRun.c_str(), av.data());
        fprintf(stderr, "GssSyncBench: cannot run %s\n", nsRun.c_str());
        return 1;
    }
    benchratio::Pair pair{"notices through gssAppSync to vorm-zozu", "BM_GssAppSync",
                          "BM_PlainSocket",
                          "the same records in 64512-byte messages written to a plain TCP "
                          "socket that a reader drains as fast as it can",
                          ""};
    pair.realTime = true;
    return benchratio::run(argc, argv, {pair}, 5, [] {
        Setup& s = setup();
        if (s.entity != nullptr)
            gssAppTerm(s.entity);
        for (pid_t pid : {s.standIn, s.drain})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
    });
}
