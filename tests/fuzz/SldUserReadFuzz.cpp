// Fuzz target: arbitrary bytes arriving on the hub's user port, cut into
// messages by the port's head callback as the connection layer does and
// handed to the read callback, each message in a buffer of exactly its size.
// The first byte of each message's slot picks the connection: none (an
// unregistered peer) or a registered application user whose connection is a
// real loopback connection, so answers are really sent. Nothing may read
// outside a message, and the tables stay consistent.
#include "BkTestWorld.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldCommTestDoor.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr xui16 kPort = 30177;

struct Hub {
    BkWorld* world = nullptr;
    SldApp* app = nullptr;
    SldComm* comm = nullptr;
    int lis = -1;
    int peer = -1; // the test's end of the registered user's connection
    BkCTCPConn* conn = nullptr;
};

void drainPeer(Hub* h) {
    char buf[65536];
    while (h->peer >= 0 && recv(h->peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

// A registered application user on a fresh connection.
void registerUser(Hub* h) {
    if (h->peer >= 0)
        close(h->peer);
    h->peer = -1;
    h->conn = nullptr;
    BkCTCPReqConnOpt co;
    bkCTCPReqConnOptSetDefault(&co);
    BkCTCPConn* c = nullptr;
    if (bkCTCPRequestConnection(h->comm->mGetUserComm(), bkIPvModeV4, (xc8*)"127.0.0.1", kPort,
                                (xc8*)"127.0.0.1", 0, nullptr, &co, &c) != bkRtn_SUCCESS)
        abort();
    for (int i = 0; i < 200; i++) {
        bktest::pass(h->world, 5);
        BkCTCPConnInfo info;
        if (bkCTCPConnGetInfo(c, &info) == bkRtn_SUCCESS && info.mState == bkCTCPStateCONNECTED)
            break;
    }
    h->peer = accept(h->lis, nullptr, nullptr);
    if (h->peer < 0)
        abort();
    SldPrcInfo info{};
    info.mPrcType = sldPrcTypeApp;
    info.mHostID = 1;
    if (h->comm->mMkUserInfo(c, 1, &info) != uTrue)
        abort();
    h->conn = c;
}

// Whether a user still holds the registered connection. Looked up in the
// table, never through the connection: a refused PrcInfo on it closes it.
bool holdsConn(Hub* h) {
    SldUserUID* t = h->comm->mGetUserUid();
    for (xui32 i = 0; h->conn != nullptr && i < t->mMaxBucketNum; i++)
        if (t->mEntry[i] != nullptr && t->mEntry[i]->mIsUsed == uTrue &&
            t->mEntry[i]->mBase.mConn == h->conn)
            return true;
    return false;
}

Hub* hub() {
    static Hub* h = nullptr;
    if (h != nullptr)
        return h;
    signal(SIGPIPE, SIG_IGN);
    h = new Hub;
    h->world = bktest::quietWorld();
    h->app = static_cast<SldApp*>(::operator new(sizeof(SldApp)));
    memset(static_cast<void*>(h->app), 0, sizeof(SldApp));
    h->app->mMyInfo.mVcId = 3;
    h->app->mMyInfo.mInstId = 0;
    h->app->mMyInfo.mAppType = sldIMSEntityPCSCF;
    strcpy(h->app->mMyInfo.mHostIp, "127.0.0.1");
    strcpy(h->app->mMyInfo.mAppName, "PSLD");
    h->comm = new SldComm(nullptr);
    SldCommTestDoor::sSetApp(h->comm, h->app);
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    o.mHeadLen = ZURORA_HEAD_LEN;
    o.mMaxReadHandleBufSize = ZURORA_MAX_MSG;
    o.mHandleHead = SldComm::sHandleUserHead;
    BkCTCPEntity* users = nullptr;
    if (bkCTCPInit(h->world, bkCTCPEntityHead, SldComm::sHandleUserRead, SldComm::sHandleUserEvent,
                   h->comm, &o, &users) != bkRtn_SUCCESS)
        abort();
    SldCommTestDoor::sSetUserComm(h->comm, users);
    SldCommTestDoor::sSetUserTables(h->comm,
                                    new SldUserUID(SLD_USER_UID_MIN, SLD_USER_UID_NUM, nullptr,
                                                   SLD_USER_UID_GROW, nullptr, nullptr, nullptr),
                                    new SldUserPID(SLD_USER_PID_BUCKETS, SLD_USER_PID_BENTRIES,
                                                   sizeof(SldUserKey), nullptr, -1, -1, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr));
    h->lis = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(h->lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(h->lis, (sockaddr*)&a, sizeof(a)) != 0 || listen(h->lis, 8) != 0)
        abort();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_logLev = 0;
    Hub* h = hub();
    size_t off = 0;
    while (size - off >= 1 + ZURORA_HEAD_LEN) {
        bool registered = (data[off] & 1) != 0;
        off++;
        xui32 body = SldComm::sHandleUserHead((xc8*)(data + off));
        if (body & 0x80000000u)
            break; // the layer aborts the connection
        if (body > ZURORA_MAX_BODY) {
            fprintf(stderr, "SldUserReadFuzz: head callback passed %u\n", body);
            abort();
        }
        size_t n = ZURORA_HEAD_LEN + (size_t)body;
        if (size - off < n)
            break; // the rest never completes
        std::vector<xc8> msg(data + off, data + off + n);
        off += n;
        if (!holdsConn(h))
            registerUser(h);
        SldComm::sHandleUserRead(h->comm->mGetUserComm(), registered ? h->conn : nullptr,
                                 msg.data(), (xui32)n);
        drainPeer(h);
        if (h->comm->mGetZurOraHead() != nullptr ||
            h->comm->mGetUserUid()->mHoldBucket !=
                h->comm->mGetUserPid()->mHoldEntry + (h->comm->mGetEhUser() != nullptr ? 1u : 0u)) {
            fprintf(stderr, "SldUserReadFuzz: state after a message\n");
            abort();
        }
    }
    return 0;
}
