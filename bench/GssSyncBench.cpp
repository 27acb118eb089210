// Change notices per second from gssAppSync through the commit to a reader
// at the client's ZOZU port, next to writing the same 16-byte records, in
// messages of the same sizes, over a plain blocking TCP socket to the same
// reader. The reader is a thread that drains every connection as fast as
// the socket gives it, and a round on either side ends only when the reader
// has read its last byte. Each iteration hands over kBatch notices for
// distinct entries (so none is dropped as a duplicate); the threshold
// commits every 1001 notices as in production, and the rest go with one
// commit. A second anchor passes each record through a plain first-in
// first-out queue (std::deque) on its way into the message. The process logs
// warnings and above, as in production. The summary gives the ratio of the
// medians over interleaved rounds.
//
// VORM_BENCH_GSS_PEER=standin points the client at the vorm-zozu stand-in
// instead (it decodes every message); the client's rounds then end when the
// stand-in's socket has every byte, and the anchor still writes to the reader.
//
// The client reads its host and port from the configuration segment, whose
// key is fixed: the benchmark re-runs itself in private namespaces
// (tests/tools/ns-run) so that it never meets a real segment or port.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BkCTCP.h"
#include "BkWorld.h"
#include "CfgSHMMng.h"
#include "GssApi.h"
#include "GssEntity.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kPort = 30402;
const xui32 kBatch = 100000;

// The reader both sides write to: a thread that accepts every connection on
// its port and reads whatever arrives into a large buffer, as fast as the
// socket gives it. A round ends only when its bytes have been read
// (consumed), not when the writer has handed them to its socket.
const int kReadPort = kPort + 1;

struct Reader {
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::mutex mu;
    std::vector<int> fds; // accepted connections
    std::thread thread;

    bool start() {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(kReadPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listenFd, 4) != 0 || pipe(wake) != 0)
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }

    void run() {
        static char buf[1 << 20];
        for (;;) {
            std::vector<pollfd> p = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(mu);
                for (int fd : fds)
                    p.push_back({fd, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), -1) < 0)
                continue;
            if (p[0].revents != 0)
                return;
            if (p[1].revents & POLLIN) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> g(mu);
                    fds.push_back(fd);
                }
            }
            for (size_t i = 2; i < p.size(); i++) {
                if (p[i].revents == 0)
                    continue;
                ssize_t r;
                while ((r = read(p[i].fd, buf, sizeof(buf))) > 0) {
                }
                // A writer that closed leaves the set, or poll would report
                // it at once on every turn.
                if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    std::lock_guard<std::mutex> g(mu);
                    fds.erase(std::find(fds.begin(), fds.end(), p[i].fd));
                    close(p[i].fd);
                }
            }
        }
    }

    // Every byte of the writer's socket has reached this reader and been read.
    void waitConsumed(int writerFd) {
        for (;;) {
            int out = 0;
            if (ioctl(writerFd, SIOCOUTQ, &out) != 0)
                return;
            if (out == 0)
                break;
            sched_yield();
        }
        std::vector<int> have;
        {
            std::lock_guard<std::mutex> g(mu);
            have = fds;
        }
        for (int fd : have)
            for (;;) {
                int in = 0;
                if (ioctl(fd, FIONREAD, &in) != 0 || in == 0)
                    break;
                sched_yield();
            }
    }

    void stop() {
        if (wake[1] >= 0 && write(wake[1], "x", 1) == 1 && thread.joinable())
            thread.join();
        for (int fd : fds)
            close(fd);
        close(listenFd);
    }
};

struct Setup {
    BkWorld* world = nullptr;
    GssEntity* entity = nullptr;
    pid_t standIn = -1;
    Reader reader;
    bool ok = false;
};

bool toStandIn() {
    const char* e = getenv("VORM_BENCH_GSS_PEER");
    return e != nullptr && std::strcmp(e, "standin") == 0;
}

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
    // As in production: the local run's level file, warnings and above to
    // the log file.
    std::string why;
    if (!benchplatform::makeDir("gsssyncbench", &why) || !benchplatform::openLogAsTheHub(&why)) {
        fprintf(stderr, "GssSyncBench: %s\n", why.c_str());
        return s;
    }
    if (!s.reader.start())
        return s;
    if (benchplatform::configureZozu(toStandIn() ? kPort : kReadPort) == nullptr)
        return s;
    if (toStandIn()) {
        s.standIn = benchplatform::startZozuStandIn(kPort);
        if (s.standIn < 0)
            return s;
    }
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

// Serves the loop until everything handed to the link has left its send
// queue, then waits until the reader has read it (with the stand-in as the
// peer: until the stand-in's host has every byte).
void drain(Setup& s) {
    for (;;) {
        Boolean writing = uFalse;
        if (s.entity->mConn2ZOZU == nullptr ||
            bkCTCPConnIsWriting(s.entity->mConn2ZOZU, &writing) != bkRtn_SUCCESS)
            return;
        if (writing != uTrue)
            break;
        cycle(s.world);
    }
    BkCTCPConnInfo info;
    if (bkCTCPConnGetInfo(s.entity->mConn2ZOZU, &info) == bkRtn_SUCCESS)
        s.reader.waitConsumed(info.mFd);
}

void BM_GssAppSync(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no link to the reader");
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

// The same records in messages of the sizes the client sends: a message
// every kPerMsg notices (the client commits when more than its threshold
// of 1000 wait), the rest in a last one; each message built in one buffer
// and written with one write to a blocking socket with the client's socket
// settings.
const xui32 kPerMsg = 1001;

// withQueue: each record first goes through a plain first-in first-out
// queue (std::deque) and is taken out of it into the message, as the
// client's commit takes its notices out of its change queue.
void plainSocket(benchmark::State& state, bool withQueue) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no reader");
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(kReadPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int sb = 256000;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof(sb));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sb, sizeof(sb));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        state.SkipWithError("connect");
        return;
    }
    std::deque<GenShmChgInfo> queue;
    static GssMsg msg;
    xui32 base = 0;
    xui32 seq = 1;
    for (auto _ : state) {
        xui32 i = 0;
        while (i < kBatch) {
            xui32 n = kBatch - i < kPerMsg ? kBatch - i : kPerMsg;
            GssMsgHead h = {CHG_INFO, 24 + 16 * n, n, seq++, 0};
            std::memcpy(msg.u.value, &h, sizeof(h));
            if (withQueue) {
                for (xui32 k = 0; k < n; k++) {
                    GenShmChgInfo c = {0xEEC6D621u, 1, genShmOp_Update, base + i + k};
                    queue.push_back(c);
                }
                for (xui32 k = 0; k < n; k++) {
                    std::memcpy(msg.u.value + 24 + 16 * k, &queue.front(), sizeof(GenShmChgInfo));
                    queue.pop_front();
                }
            } else {
                for (xui32 k = 0; k < n; k++) {
                    GenShmChgInfo c = {0xEEC6D621u, 1, genShmOp_Update, base + i + k};
                    std::memcpy(msg.u.value + 24 + 16 * k, &c, sizeof(c));
                }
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
        s.reader.waitConsumed(fd);
        base += kBatch;
    }
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BM_PlainSocket(benchmark::State& state) {
    plainSocket(state, false);
}

void BM_PlainSocketQueued(benchmark::State& state) {
    plainSocket(state, true);
}

BENCHMARK(BM_GssAppSync)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainSocket)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainSocketQueued)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Private IPC, network and mount namespaces: the configuration key and
    // the port are ours alone.
    benchplatform::runInPrivateNamespaces(argc, argv, "GssSyncBench", __FILE__);
    const std::string label =
        toStandIn() ? "notices through gssAppSync to vorm-zozu" : "notices through gssAppSync";
    const std::string anchorIs =
        "the same records in messages of the same sizes, one write each to a plain TCP "
        "socket; both read to the last byte by one reader that drains as fast as it can";
    const std::string neverBlocks =
        "the connection never blocks: what the socket cannot take at once waits in its send "
        "queue and leaves only when the event loop runs, which a burst of notices handed over "
        "in one go does not let it do until the burst is over";
    benchratio::Pair plain{label, "BM_GssAppSync", "BM_PlainSocket", anchorIs, neverBlocks};
    benchratio::Pair queued{
        label + " (anchor with a plain queue)", "BM_GssAppSync", "BM_PlainSocketQueued",
        anchorIs + ", each record passed through a std::deque first", neverBlocks};
    plain.realTime = true;
    queued.realTime = true;
    return benchratio::run(argc, argv, {plain, queued}, 5, [] {
        Setup& s = setup();
        if (s.entity != nullptr)
            gssAppTerm(s.entity);
        if (s.standIn > 0) {
            kill(s.standIn, SIGTERM);
            waitpid(s.standIn, nullptr, 0);
        }
        s.reader.stop();
        benchplatform::removeDir();
    });
}
