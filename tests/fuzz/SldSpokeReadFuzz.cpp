// Fuzz target: arbitrary bytes arriving on the spoke port, on the hub's side
// (instance 0) or on the worker's link to it (instance 1), as the first byte
// chooses. The rest is cut into messages by the port's head callback as the
// connection layer does, or (second bit of the first byte) by a 16-bit
// length of its own before each message, so that a message's head and the
// bytes that came disagree; each message is handed to the read callback in
// a buffer of exactly its size (so a read past the bytes that came is
// caught). Nothing may read outside a message, and the slot count stays
// within the slots.
#include "BkTestWorld.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldCommTestDoor.h"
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

Hub* hub(xui32 inst) {
    static Hub* hs[2] = {nullptr, nullptr};
    Hub*& h = hs[inst];
    if (h != nullptr)
        return h;
    h = new Hub;
    h->world = bktest::quietWorld();
    h->app = static_cast<SldApp*>(::operator new(sizeof(SldApp)));
    memset(static_cast<void*>(h->app), 0, sizeof(SldApp));
    h->app->mMyInfo.mVcId = 3;
    h->app->mMyInfo.mInstId = inst;
    strcpy(h->app->mMyInfo.mHostIp, "127.0.0.1");
    strcpy(h->app->mMyInfo.mAppName, "PSLD");
    h->comm = new SldComm(nullptr);
    SldCommTestDoor::sSetApp(h->comm, h->app);
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    o.mHeadLen = ZURORA_HEAD_LEN;
    o.mHandleHead = SldComm::sHandleSpokeHead;
    if (bkCTCPInit(h->world, bkCTCPEntityHead, SldComm::sHandleSpokeRead,
                   SldComm::sHandleSpokeEvent, h->comm, &o, &h->ent) != bkRtn_SUCCESS)
        abort();
    SldCommTestDoor::sSetSpokeComm(h->comm, h->ent);
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_logLev = 0;
    if (size < 1)
        return 0;
    Hub* h = hub(data[0] & 1);
    const bool ownLengths = (data[0] & 2) != 0;
    size_t off = 1;
    while (off < size) {
        size_t n = 0;
        if (ownLengths) {
            if (size - off < 2)
                break;
            n = (size_t)data[off] | (size_t)data[off + 1] << 8;
            off += 2;
        } else {
            if (size - off < ZURORA_HEAD_LEN)
                break;
            xui32 body = SldComm::sHandleSpokeHead((xc8*)(data + off));
            if (body & 0x80000000u)
                break; // the layer aborts the connection
            if (body > ZURORA_MAX_BODY) {
                fprintf(stderr, "SldSpokeReadFuzz: head callback passed %u\n", body);
                abort();
            }
            n = ZURORA_HEAD_LEN + (size_t)body;
        }
        if (size - off < n)
            break; // the rest never completes
        std::vector<xc8> msg(data + off, data + off + n);
        SldComm::sHandleSpokeRead(h->ent, nullptr, n > 0 ? msg.data() : nullptr, (xui32)n);
        off += n;
        if (h->comm->mGetNumSpoke() > SLD_MAX_SPOKE || h->comm->mGetZurOraHead() != nullptr) {
            fprintf(stderr, "SldSpokeReadFuzz: state after a message\n");
            abort();
        }
    }
    return 0;
}
