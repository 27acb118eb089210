// Table-control round trips of a DOZOR user through the hub and the database
// worker over loopback: user -> hub (user port) -> worker (spoke port) ->
// hub -> user, with a burst of requests in flight at once. Beside it, a plain
// two-hop relay of the same bytes on the same kind of sockets in the same
// thread: client -> relay -> echo -> relay -> client, each hop one read and
// one write of whatever is queued.
//   BM_PlainRelay/N       the baseline, N requests a burst
//   BM_SldCtrlTblRelay/N  the hub and the worker, N requests a burst
// The worker's data house executes the keys (database use off); the keys
// repeat from burst to burst, so after the first burst each one is found
// already registered and the table is not written.
// Run it in private namespaces (tests/tools/ns-run): it makes the HA segment
// under the default key.
#include "BkWorld.h"
#include "DhEntity.h"
#include "HaApi.h"
#include "HaShm.h"
#include "SldApp.h"
#include "SldComm.h"
#include "ULog.h"
#include "UShm.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The HA topology of one node: cluster 1 is served by server 2 on host 2.
struct NodeEnv {
    NodeEnv() {
        char h[64] = {0};
        gethostname(h, sizeof(h) - 1);
        std::string me = h;
        setenv("X_HOST_L", (me + " remote").c_str(), 1);
        setenv(("H_" + me).c_str(), "1 2 7 9", 1);
        setenv("H_remote", "2 2 7 9", 1);
        setenv("X_BLOCK_L", "SLD DBRM", 1);
        setenv("B_SLD", "7 30009", 1);
        setenv("B_DBRM", "9 30100", 1);
        setenv("X_CLUST_L", "vc1 vc2 vc3", 1);
        setenv("C_vc1", "1 SIP 2 1 2", 1);
        setenv("C_vc2", "2 OAMS 1 3", 1);
        setenv("C_vc3", "3 SIP 2 4 5", 1);
        setenv("X_SERVER_L", "vs1 vs2 vs3 vs4 vs5", 1);
        setenv("S_vs1", "1 1 1 7", 1);
        setenv("S_vs2", "2 2 1 7", 1);
        setenv("S_vs3", "3 1 2 7 9", 1);
        setenv("S_vs4", "4 1 1 9", 1);
        setenv("S_vs5", "5 2 1 9", 1);
        setenv("X_VIP_L", "vip5 vip6", 1);
        setenv("V_vip5", "5 10.0.0.5 255.255.255.0 1 0", 1);
        setenv("V_vip6", "6 10.0.0.6 255.0.0.0 2 0", 1);
    }
};
NodeEnv g_env;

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

int connectTo(const char* ip, xui16 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = htons(port);
    inet_pton(AF_INET, ip, &h.sin_addr);
    if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

void cycle(BkWorld* w) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    info.mSelect.mTimeout.tv_sec = 1;
    info.mSelect.mTimeout.tv_usec = 0;
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

std::string request(xui32 n) {
    ZurOra m;
    memset(&m.mHeader, 0, sizeof(m.mHeader) + sizeof(SldCtrlTbl));
    SldComm::sMkZurOraVersion(&m.mHeader.mMsgVer);
    m.mHeader.mMsgType = zurOraTypeCtrlTbl;
    m.mHeader.mLen = sizeof(SldCtrlTbl);
    m.mHeader.mUserIdx = n;
    m.mHeader.mSrc = SldPrcAddr{1, 5};
    m.mBody.mCtrlTbl.mCtrlType = sldCtrlTypeInsert;
    m.mBody.mCtrlTbl.mDOZOR = SldPrcAddr{1, 5};
    m.mBody.mCtrlTbl.mKeyNum = 1;
    snprintf(m.mBody.mCtrlTbl.mKeyInfo[0].mKey, 128, "sip:user%u@example.net", n);
    return std::string((const char*)&m, sizeof(ZurOraHeader) + sizeof(SldCtrlTbl));
}

const size_t kAnswerLen = sizeof(ZurOraHeader) + sizeof(SldCtrlTblRes);

struct Hub {
    BkWorld* world = nullptr;
    SldApp* app = nullptr;
    SldApp* worker = nullptr;
    HaShm* ha = nullptr;
    int user = -1;
    bool ok = false;
};

Hub g_hub;

Hub& hub() {
    if (g_hub.world != nullptr)
        return g_hub;
    g_logLev = 0;
    signal(SIGPIPE, SIG_IGN);
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    static char a0[] = "/bench/SldUserCtrlTblBench";
    static char* argv[] = {a0, nullptr};
    bkWorldInit(bkWorld_Select, 1, argv, opt, &g_hub.world);
    g_hub.ha = new HaShm(uTrue, HA_SHM_DEF_KEY);
    if (!g_hub.ha->mIsValid || !g_hub.ha->mInitLoading() ||
        haOpen(g_hub.world, (char*)"SLD", 0) != haRtn_SUCCESS)
        return g_hub;
    g_hub.ha->mSetHaStatus(1, haStatus_STANDBY);
    g_hub.ha->mSetHaStatus(2, haStatus_ACTIVE);

    SldAppInfo i;
    memset(&i, 0, sizeof(i));
    i.mWorld = g_hub.world;
    i.mVcId = 3;
    i.mHostId = 7;
    i.mIPver = bkIPvModeV4;
    strcpy(i.mHostIp, "127.0.0.1");
    strcpy(i.mVcIp, "127.0.0.2");
    i.mLdPort = freePort();
    i.mAppType = sldIMSEntityPCSCF;
    snprintf(i.mAppName, sizeof(i.mAppName), "UB%d", (int)getpid());
    i.mMaxUidNum = 100;
    i.mMaxUidWcNum = 10;
    xui32 key = 0x5D370000u | ((xui32)getpid() & 0xFFFF);
    g_hub.app = new SldApp(&i, key, uFalse);
    SldComm* comm = g_hub.app->mCommMgr;
    if (comm == nullptr)
        return g_hub;
    comm->mActUserComm(uTrue);
    i.mInstId = 1;
    g_hub.worker = new SldApp(&i, key, uFalse);
    for (int k = 0; k < 200 && comm->mXdiConn == nullptr; k++)
        cycle(g_hub.world);

    g_hub.user = connectTo("127.0.0.2", i.mLdPort);
    ZurOra m;
    memset(&m.mHeader, 0, sizeof(m.mHeader) + sizeof(SldPrcInfo));
    SldComm::sMkZurOraVersion(&m.mHeader.mMsgVer);
    m.mHeader.mMsgType = zurOraTypePrcInfo;
    m.mHeader.mLen = sizeof(SldPrcInfo);
    m.mHeader.mSrc = SldPrcAddr{1, 5};
    m.mBody.mPrcInfo.mPrcType = sldPrcTypeDOZOR;
    m.mBody.mPrcInfo.mIMSEntType = sldIMSEntityPCSCF;
    m.mBody.mPrcInfo.mHostID = 2;
    send(g_hub.user, &m, sizeof(ZurOraHeader) + sizeof(SldPrcInfo), 0);
    for (int k = 0; k < 100 && comm->mUserUid->mHoldBucket == 0; k++)
        cycle(g_hub.world);
    char junk[4096];
    for (int k = 0; k < 20; k++) {
        cycle(g_hub.world);
        while (recv(g_hub.user, junk, sizeof(junk), MSG_DONTWAIT) > 0) {
        }
    }
    g_hub.ok = comm->mXdiConn != nullptr && comm->mUserUid->mHoldBucket == 1;
    return g_hub;
}

void BM_SldCtrlTblRelay(benchmark::State& state) {
    Hub& h = hub();
    if (!h.ok) {
        state.SkipWithError("hub, worker or user not linked");
        return;
    }
    const xui32 burst = (xui32)state.range(0);
    std::string out;
    for (xui32 n = 0; n < burst; n++)
        out += request(n);
    std::vector<char> in(kAnswerLen * burst);
    for (auto _ : state) {
        if (send(h.user, out.data(), out.size(), 0) != (ssize_t)out.size()) {
            state.SkipWithError("send");
            break;
        }
        size_t got = 0;
        while (got < in.size()) {
            cycle(h.world);
            ssize_t k;
            while ((k = recv(h.user, in.data() + got, in.size() - got, MSG_DONTWAIT)) > 0)
                got += (size_t)k;
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_SldCtrlTblRelay)->Arg(1)->Arg(16)->Arg(64);

// A connected pair over loopback TCP.
void tcpPair(int* a, int* b) {
    int lis = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &s.sin_addr);
    bind(lis, (sockaddr*)&s, sizeof(s));
    socklen_t l = sizeof(s);
    getsockname(lis, (sockaddr*)&s, &l);
    listen(lis, 4);
    *a = connectTo("127.0.0.1", ntohs(s.sin_port));
    *b = accept(lis, nullptr, nullptr);
    int one = 1;
    setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(*b, F_SETFL, O_NONBLOCK);
    close(lis);
}

// Moves whatever is queued on from to to: one read, then writes until sent.
void hop(int from, int to, std::vector<char>& buf) {
    ssize_t n = recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
    size_t off = 0;
    while (n > 0 && off < (size_t)n) {
        ssize_t k = send(to, buf.data() + off, (size_t)n - off, 0);
        if (k > 0)
            off += (size_t)k;
    }
}

void BM_PlainRelay(benchmark::State& state) {
    const xui32 burst = (xui32)state.range(0);
    int cli, relayIn, relayOut, echo;
    tcpPair(&cli, &relayIn);
    tcpPair(&relayOut, &echo);
    fcntl(relayOut, F_SETFL, O_NONBLOCK);
    std::string out;
    for (xui32 n = 0; n < burst; n++)
        out += request(n);
    // The answers are as long as the requests here: the same bytes go back.
    std::vector<char> in(out.size());
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        if (send(cli, out.data(), out.size(), 0) != (ssize_t)out.size()) {
            state.SkipWithError("send");
            break;
        }
        size_t got = 0;
        while (got < in.size()) {
            pollfd p[3] = {{relayIn, POLLIN, 0}, {echo, POLLIN, 0}, {relayOut, POLLIN, 0}};
            poll(p, 3, 1000);
            if (p[0].revents & POLLIN)
                hop(relayIn, relayOut, buf);
            if (p[1].revents & POLLIN)
                hop(echo, echo, buf);
            if (p[2].revents & POLLIN)
                hop(relayOut, relayIn, buf);
            ssize_t k;
            while ((k = recv(cli, in.data() + got, in.size() - got, MSG_DONTWAIT)) > 0)
                got += (size_t)k;
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
    close(cli);
    close(relayIn);
    close(relayOut);
    close(echo);
}
BENCHMARK(BM_PlainRelay)->Arg(1)->Arg(16)->Arg(64);

} // namespace

BENCHMARK_MAIN();
