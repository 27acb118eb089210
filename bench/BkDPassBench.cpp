// Descriptor transfers per second from the hub's side of the hand-off socket
// to a spoke connection, side by side with a bare sendmsg/recvmsg pair that
// passes one descriptor with the same 528-byte record each time. Both ends
// run in this process; every received descriptor is closed.
//   BM_BarePassFd       sendmsg + recvmsg on a socket pair
//   BM_DPassTransfer    bkDPassConnSendFd + one select cycle of the world,
//                       whose read handler gives the transfer to the spoke's
//                       read callback
//   BM_DPassDirect      the same without the select cycle (the read handler
//                       called directly): the service's own cost
#include "BenchRatio.h"
#include "BkDPass.h"
#include "BkFdPass.h"
#include "BkWorld.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Times descriptor passing over a connection that is built once and then shared. The first
// dpassRun calls side(), which puts hub and spoke on one select world and turns cycle() until
// onEvent has stored both connected ends in g_side. After that each iteration sends on hubConn,
// lets the spoke's side read, and takes the step of g_side.received made by onRead as proof of
// arrival. main pairs both service benchmarks with the bare one for the ratios.
const size_t kRecordLen = 528;

struct Side {
    BkWorld* world = nullptr;
    BkDPassEntity* hub = nullptr;
    BkDPassEntity* spoke = nullptr;
    BkDPassConn* hubConn = nullptr;   // accepted by the hub's listener
    BkDPassConn* spokeConn = nullptr; // the spoke's client connection
    long received = 0;
    bool ok = false;
};

Side g_side;

// Closing here matches the close(got) of the bare benchmark, so both pay for it. Without it each
// transfer would leave one more descriptor open until the process reached its limit.
void onRead(BkDPassEntity*, BkDPassConn*, xi32 fd, void*, xi32) {
    if (fd >= 0)
        close(fd);
    g_side.received++;
}

void onEvent(BkDPassEntity* e, BkDPassConn* c, BkDPassState s) {
    if (s != bkDPassStateCONNECTED)
        return;
    if (e == g_side.hub)
        g_side.hubConn = c;
    else
        g_side.spokeConn = c;
}

void cycle(BkWorld* w) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    // Set after bkWorldMakeRequest, which fills info. A cycle with nothing ready then ends after
    // one second instead of blocking the benchmark.
    info.mSelect.mTimeout.tv_sec = 1;
    info.mSelect.mTimeout.tv_usec = 0;
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

// The world pointer doubles as the "already built" mark. If a later step fails, ok stays false and
// further calls return the same failed state without a retry.
Side& side() {
    if (g_side.world != nullptr)
        return g_side;
    g_logLev = 0;
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    static char a0[] = "/bench/BkDPassBench";
    static char* argv[] = {a0, nullptr};
    bkWorldInit(bkWorld_Select, 1, argv, opt, &g_side.world);
    static char path[64];
    // The process id keeps runs at the same time apart: process 4321 listens on
    // /tmp/BkDPassBench_4321.
    snprintf(path, sizeof(path), "/tmp/BkDPassBench_%d", (int)getpid());
    bkDPassInit(g_side.world, onRead, onEvent, nullptr, nullptr, &g_side.hub);
    bkDPassInit(g_side.world, onRead, onEvent, nullptr, nullptr, &g_side.spoke);
    BkDPassInitServerOpt so;
    bkDPassInitServerOptSetDefault(&so);
    so.mForced = uTrue;
    BkDPassConn* srv = nullptr;
    BkDPassConn* cli = nullptr;
    // The listener must exist before the spoke connects to its path; the || skips the connect when
    // the listener failed.
    if (bkDPassInitializeServer(g_side.hub, path, nullptr, &so, &srv) != bkRtn_SUCCESS ||
        bkDPassRequestConnect(g_side.spoke, path, nullptr, nullptr, nullptr, &cli) != bkRtn_SUCCESS)
        return g_side;
    // One world serves both ends, and their CONNECTED events may come in different cycles, hence
    // the wait for both pointers with a limit of 100 cycles.
    for (int i = 0; i < 100 && (g_side.hubConn == nullptr || g_side.spokeConn == nullptr); i++)
        cycle(g_side.world);
    // The socket's name is needed only for connecting; an established connection outlives it.
    unlink(path);
    g_side.ok = g_side.hubConn != nullptr && g_side.spokeConn != nullptr;
    return g_side;
}

void BM_BarePassFd(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    int pass = open("/dev/null", O_RDONLY | O_CLOEXEC);
    char record[kRecordLen];
    memset(record, 'r', sizeof(record));
    char rbuf[kRecordLen];
    for (auto _ : state) {
        // A stream socket may accept fewer bytes than asked, so anything but the full 528 counts
        // as a failure.
        if (bktest::sendRecordFd(sv[0], record, sizeof(record), pass) != (ssize_t)sizeof(record)) {
            state.SkipWithError("sendmsg");
            break;
        }
        int got = bktest::recvRecordFd(sv[1], rbuf, sizeof(rbuf));
        if (got < 0) {
            state.SkipWithError("recvmsg");
            break;
        }
        // Each receive installs a new descriptor in this process, while pass stays open and is
        // sent again in the next iteration.
        close(got);
    }
    state.SetItemsProcessed(state.iterations());
    close(pass);
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BarePassFd);

// Keeps one transfer in flight: send, one read step, check. Setup in side() runs before the timed
// loop, so connecting is not measured.
void dpassRun(benchmark::State& state, bool viaLoop) {
    Side& s = side();
    if (!s.ok) {
        state.SkipWithError("hub and spoke did not connect");
        return;
    }
    int pass = open("/dev/null", O_RDONLY | O_CLOEXEC);
    char record[kRecordLen];
    memset(record, 'r', sizeof(record));
    BkDPassSendFdOpt o{record, (xi32)sizeof(record)};
    for (auto _ : state) {
        long before = s.received;
        if (bkDPassConnSendFd(s.hub, s.hubConn, pass, &o) != bkRtn_SUCCESS) {
            state.SkipWithError("send");
            break;
        }
        // The direct branch calls the handler without asking select whether data is there, so it
        // relies on the send having already reached the socket.
        if (viaLoop)
            cycle(s.world);
        else
            bkDPassHandleRdFdFn(s.world, s.spokeConn->mSensorRdFd);
        // The counter is never reset between benchmarks, so only its step counts: from 7 it must
        // be 8 after this one read step, otherwise the run stops.
        if (s.received != before + 1) {
            state.SkipWithError("not received");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(pass);
}

void BM_DPassTransfer(benchmark::State& state) {
    dpassRun(state, true);
}
BENCHMARK(BM_DPassTransfer);

void BM_DPassDirect(benchmark::State& state) {
    dpassRun(state, false);
}
BENCHMARK(BM_DPassDirect);

} // namespace

int main(int argc, char** argv) {
    const char* bare = "sendmsg with the descriptor and the 528-byte record, recvmsg, close, on a "
                       "socket pair; no loop";
    // The benchmark names must match the registered functions, since the pairs refer to them by
    // text.
    std::vector<benchratio::Pair> pairs = {
        {"descriptor transfer through the loop", "BM_DPassTransfer", "BM_BarePassFd", bare,
         "the receiving connection learns of a transfer from a select cycle of its world (one "
         "cycle per transfer here)"},
        {"descriptor transfer, the service alone", "BM_DPassDirect", "BM_BarePassFd", bare, ""},
    };
    return benchratio::run(argc, argv, pairs, 5);
}
