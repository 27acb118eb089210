// bk_spoke_peer: a spoke on the hub's descriptor-passing socket.
//   bk_spoke_peer <hub path> <slot 0..99> [local prefix] [--bare]
// Connects from <local prefix><slot as two digits> (default "/tmp/spoke_"),
// adopts every handed-over connection and answers each chunk the external
// peer sends with "spokeNN[pid]:" and the chunk. Prints "READY" once
// connected. SIGINT or SIGHUP ends it with status 0 and removes its path.
#include "BkSpokePeer.h"
#include "BkWorld.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bkpeer::SpokePeer* g_peer = nullptr;
bool g_told = false;

void readyCheck(BkWorld*, BkSensorTimer*) {
    if (!g_told && g_peer->connected()) {
        g_told = true;
        printf("READY %s\n", g_peer->localPath().c_str());
        fflush(stdout);
    }
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <hub path> <slot> [local prefix] [--bare]\n", argv[0]);
        return 2;
    }
    bkpeer::SpokePeerOpt opt;
    opt.hubPath = argv[1];
    opt.slot = atoi(argv[2]);
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--bare") == 0)
            opt.adopt = false;
        else
            opt.localPrefix = argv[i];
    }
    BkWorldOpt wo;
    bkWorldOptSetDefault(bkWorld_Select, &wo);
    BkWorld* world = nullptr;
    if (bkWorldInit(bkWorld_Select, argc, argv, wo, &world) != bkRtn_SUCCESS) {
        fprintf(stderr, "world init failed\n");
        return 1;
    }
    static bkpeer::SpokePeer peer;
    g_peer = &peer;
    if (!peer.start(world, opt)) {
        fprintf(stderr, "spoke start failed\n");
        return 1;
    }
    BkSensorTimerOpt to;
    bkSensorTimerOptSetDefault(&to);
    to.mHandleTimer = readyCheck;
    to.mInitial = 10;
    to.mReload = 10;
    BkSensorTimer* t = nullptr;
    bkWorldRegister(world, &to, &t);
    bkWorldRun(world);
    return 0;
}
