// External connections per second through the hub's transport part: a
// client connects to a white-listed TCP transport, the hub accepts it, looks
// the peer up in the white list, passes the descriptor with its 528-byte
// record to a spoke and closes its own copy; the spoke (a plain socket here)
// takes the descriptor and closes it. Beside it, the same road without the
// hub: accept, sendmsg with SCM_RIGHTS and the record on a socket pair,
// close, recvmsg. Clients end with a reset so that no TIME_WAIT piles up.
// The hub logs as the local run's hub does (production levels, from the
// level file; BenchPlatform.h), and the program runs itself in private
// namespaces (tests/tools/ns-run).
//   BM_PlainAcceptPass          accept + SCM_RIGHTS loop (the baseline)
//   BM_PlainAcceptPassSockOpts  the same with the whole socket set-up of
//                               the connection service set again on every
//                               accepted socket: what the service saves by
//                               leaving to the listener what it passes on
//   BM_SldTrspHandOff           the hub's accept event, white-list check,
//                               hand-off
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BkFdPass.h"
#include "BkWorld.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldTrsp.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const size_t kRecordLen = 528;
const xui8 kInst = 2;

// A port that was free a moment ago.
xui16 freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, (sockaddr*)&a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &l);
    close(fd);
    return ntohs(a.sin_port);
}

int connectTo(xui16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
    if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void resetClose(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

// The descriptor of one hand-over, its record read whole; -1 on failure.
int recvFd(int fd) {
    char rec[kRecordLen];
    return bktest::recvRecordFd(fd, rec, sizeof(rec));
}

void cycle(BkWorld* w) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    info.mSelect.mTimeout.tv_sec = 1;
    info.mSelect.mTimeout.tv_usec = 0;
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

struct Hub {
    BkWorld* world = nullptr;
    SldApp* app = nullptr;
    xui16 extPort = 0;
    int spokeTcp = -1;
    int spokeDp = -1;
    xui32 shmKey = 0;
    bool ok = false;
};

Hub g_hub;

Hub& hub() {
    if (g_hub.world != nullptr)
        return g_hub;
    std::string why;
    if (!benchplatform::makeDir("sldtrspbench", &why) || !benchplatform::openLogAsTheHub(&why)) {
        fprintf(stderr, "SldTrspBench: %s\n", why.c_str());
        return g_hub;
    }
    signal(SIGPIPE, SIG_IGN);
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    static char a0[] = "/bench/SldTrspBench";
    static char* argv[] = {a0, nullptr};
    bkWorldInit(bkWorld_Select, 1, argv, opt, &g_hub.world);
    SldAppInfo i;
    memset(&i, 0, sizeof(i));
    i.mWorld = g_hub.world;
    i.mVcId = 3;
    i.mHostId = 7;
    i.mIPver = bkIPvModeV4;
    strcpy(i.mHostIp, "127.0.0.1");
    strcpy(i.mVcIp, "127.0.0.1");
    i.mLdPort = freePort();
    i.mAppType = sldIMSEntityPCSCF;
    snprintf(i.mAppName, sizeof(i.mAppName), "TB%d", (int)getpid());
    i.mMaxUidNum = 100;
    i.mMaxUidWcNum = 10;
    g_hub.shmKey = 0x5D360000u | ((xui32)getpid() & 0xFFFF);
    g_hub.app = new SldApp(&i, g_hub.shmKey, uFalse);
    SldComm* comm = g_hub.app->mCommMgr;
    SldTrsp* trsp = g_hub.app->mTrspMgr;
    if (comm == nullptr || trsp == nullptr)
        return g_hub;

    // The spoke: its ZurOra link, then its descriptor link.
    g_hub.spokeTcp = connectTo(i.mLdPort);
    ZurOra m;
    memset(&m, 0, sizeof(m));
    SldComm::sMkZurOraVersion(&m.mHeader.mMsgVer);
    m.mHeader.mMsgType = zurOraTypePrcInfo;
    m.mHeader.mLen = sizeof(SldPrcInfo);
    m.mHeader.mSrc = SldPrcAddr{3, kInst};
    m.mBody.mPrcInfo.mPrcType = sldPrcTypeZIDIZ;
    strcpy(m.mBody.mPrcInfo.mBlkName, "SPOKE");
    send(g_hub.spokeTcp, &m, sizeof(ZurOraHeader) + sizeof(SldPrcInfo), 0);
    for (int k = 0; k < 100 && comm->mGetSpoke(kInst)->mConn == nullptr; k++)
        cycle(g_hub.world);
    g_hub.spokeDp = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "/tmp/TBspoke%d_%02d", (int)getpid(), kInst);
    unlink(a.sun_path);
    bind(g_hub.spokeDp, (sockaddr*)&a, sizeof(a));
    sockaddr_un s{};
    s.sun_family = AF_UNIX;
    snprintf(s.sun_path, sizeof(s.sun_path), "/tmp/%s_%d", i.mAppName, i.mVcId);
    connect(g_hub.spokeDp, (sockaddr*)&s, sizeof(s));
    for (int k = 0; k < 100 && comm->mGetSpoke(kInst)->mIsValid != uTrue; k++)
        cycle(g_hub.world);
    unlink(a.sun_path);
    // Announcements to the spoke are not part of the road.
    char junk[4096];
    while (recv(g_hub.spokeTcp, junk, sizeof(junk), MSG_DONTWAIT) > 0) {
    }

    // A transport that checks every peer, and the client's address listed.
    g_hub.app->mDhMgr->mInsertWhiteList((xc8*)"127.0.0.1");
    g_hub.extPort = freePort();
    SldTpAddr ta;
    memset(&ta, 0, sizeof(ta));
    ta.mPort = g_hub.extPort;
    strcpy(ta.mIPAddr, "127.0.0.1");
    TrspServiceInfo si{Trsp_Class_UE, uFalse};
    g_hub.ok = comm->mGetSpoke(kInst)->mIsValid == uTrue &&
               trsp->mActTrspService(sldTpProtTCP, bkIPvModeV4, &ta, &si, uFalse) == uTrue;
    return g_hub;
}

// The connection service's whole socket set-up.
void serviceSockOpts(int fd) {
    int one = 1;
    int buf = 256000;
    int got = 0;
    socklen_t gl = sizeof(got);
    linger lg{1, 0};
    fcntl(fd, F_SETFL, O_NONBLOCK);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &gl);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gl);
}

void plainRun(benchmark::State& state, bool sockOpts) {
    int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(lis, (sockaddr*)&a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(lis, (sockaddr*)&a, &l);
    listen(lis, 128);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    char record[kRecordLen];
    memset(record, 'r', sizeof(record));
    for (auto _ : state) {
        int cli = connectTo(ntohs(a.sin_port));
        sockaddr_in peer{};
        socklen_t pl = sizeof(peer);
        int fd = accept4(lis, (sockaddr*)&peer, &pl, SOCK_CLOEXEC);
        if (cli < 0 || fd < 0) {
            state.SkipWithError("connect/accept");
            break;
        }
        if (sockOpts)
            serviceSockOpts(fd);
        if (bktest::sendRecordFd(sv[0], record, sizeof(record), fd) != (ssize_t)sizeof(record)) {
            state.SkipWithError("sendmsg");
            break;
        }
        close(fd);
        int got = recvFd(sv[1]);
        if (got < 0) {
            state.SkipWithError("recvmsg");
            break;
        }
        resetClose(cli);
        close(got);
    }
    state.SetItemsProcessed(state.iterations());
    close(sv[0]);
    close(sv[1]);
    close(lis);
}

void BM_PlainAcceptPass(benchmark::State& state) {
    plainRun(state, false);
}
BENCHMARK(BM_PlainAcceptPass);

void BM_PlainAcceptPassSockOpts(benchmark::State& state) {
    plainRun(state, true);
}
BENCHMARK(BM_PlainAcceptPassSockOpts);

void BM_SldTrspHandOff(benchmark::State& state) {
    Hub& h = hub();
    if (!h.ok) {
        state.SkipWithError("hub, spoke or transport not ready");
        return;
    }
    for (auto _ : state) {
        int cli = connectTo(h.extPort);
        if (cli < 0) {
            state.SkipWithError("connect");
            break;
        }
        cycle(h.world); // accept event: white list, hand-off, close
        int got = recvFd(h.spokeDp);
        if (got < 0) {
            state.SkipWithError("no descriptor at the spoke");
            break;
        }
        resetClose(cli);
        close(got);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SldTrspHandOff);

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "SldTrspBench", __FILE__);
    const char* bound = "the hub accepts one connection per readiness of its listener and sets a "
                        "zero linger on each";
    std::vector<benchratio::Pair> pairs = {
        {"hand-off per connection vs accept + pass", "BM_SldTrspHandOff", "BM_PlainAcceptPass",
         "accept, sendmsg with SCM_RIGHTS and the record, close, recvmsg; no loop", bound},
        {"hand-off per connection vs the same with socket set-up", "BM_SldTrspHandOff",
         "BM_PlainAcceptPassSockOpts", "the same with the service's socket set-up on each", bound},
    };
    const int rc = benchratio::run(argc, argv, pairs, 5);
    if (g_hub.shmKey != 0) {
        int id = shmget((key_t)g_hub.shmKey, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    benchplatform::removeDir();
    return rc;
}
