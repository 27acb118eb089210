// Fuzz target: arbitrary bytes arriving on the hub's spoke port, cut into
// messages by the port's head callback as the connection layer does and
// handed to the read callback, each message in a buffer of exactly its size
// (so a read past the bytes that came is caught). Nothing may read outside
// a message, and the slot count stays within the slots.
#include "BkTestWorld.h"
#include "SldApp.h"
#include "SldComm.h"
#include "ULog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Hub {
    BkWorld* world = nullptr;
    BkCTCPEntity* ent = nullptr;
    SldApp* app = nullptr;
    SldComm* comm = nullptr;
};

Hub* hub() {
    static Hub* h = nullptr;
    if (h != nullptr)
        return h;
    h = new Hub;
    h->world = bktest::quietWorld();
    h->app = static_cast<SldApp*>(::operator new(sizeof(SldApp)));
    memset(static_cast<void*>(h->app), 0, sizeof(SldApp));
    h->app->mMyInfo.mVcId = 3;
    h->app->mMyInfo.mInstId = 0;
    strcpy(h->app->mMyInfo.mHostIp, "127.0.0.1");
    strcpy(h->app->mMyInfo.mAppName, "PSLD");
    h->comm = new SldComm(nullptr);
    h->comm->mSldApp = h->app;
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    o.mHeadLen = ZURORA_HEAD_LEN;
    o.mHandleHead = SldComm::sHandleSpokeHead;
    if (bkCTCPInit(h->world, bkCTCPEntityHead, SldComm::sHandleSpokeRead,
                   SldComm::sHandleSpokeEvent, h->comm, &o, &h->ent) != bkRtn_SUCCESS)
        abort();
    h->comm->mSpokeComm = h->ent;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_logLev = 0;
    Hub* h = hub();
    size_t off = 0;
    while (size - off >= ZURORA_HEAD_LEN) {
        xui32 body = SldComm::sHandleSpokeHead((xc8*)(data + off));
        if (body & 0x80000000u)
            break; // the layer aborts the connection
        if (body > ZURORA_MAX_BODY) {
            fprintf(stderr, "SldSpokeReadFuzz: head callback passed %u\n", body);
            abort();
        }
        size_t n = ZURORA_HEAD_LEN + (size_t)body;
        if (size - off < n)
            break; // the rest never completes
        std::vector<xc8> msg(data + off, data + off + n);
        SldComm::sHandleSpokeRead(h->ent, nullptr, msg.data(), (xui32)n);
        off += n;
        if (h->comm->mNumSpoke > SLD_MAX_SPOKE || h->comm->mZurOraHead != nullptr) {
            fprintf(stderr, "SldSpokeReadFuzz: state after a message\n");
            abort();
        }
    }
    return 0;
}
