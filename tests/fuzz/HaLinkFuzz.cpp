// Fuzz target: frames from the HA daemon as the link's read callback gets
// them (head included, any length), delivered to a handler of every event
// type that renders the event; and the same bytes as a message rendered by
// haMsg2Str. Nothing may be read outside the frame or the message.
#include "BkCTCPFixture.h"
#include "HaApi.h"
#include "ULog.h"
#include "UShm.h"

#include <cstdlib>
#include <cstring>

namespace {

bool s_removeSeg = false;

void removeSeg() {
    if (!s_removeSeg)
        return;
    xi32 id = uShmIsExist(HA_SHM_DEF_KEY);
    if (id >= 0)
        uShmDelete(id);
}

void render(HaEvent* e) {
    volatile size_t n = strlen(haEvent2Str(e));
    (void)n;
}

HaEntity* entity() {
    static HaEntity* e = nullptr;
    if (e != nullptr)
        return e;
    g_logLev = 0;
    s_removeSeg = uShmIsExist(HA_SHM_DEF_KEY) < 0;
    atexit(removeSeg);
    if (haOpen() != haRtn_SUCCESS)
        abort();
    e = g_HaEntity;
    e->mWorld = ctcptest::newWorld();
    if (e->mWorld == nullptr || !e->mInitCTCP())
        abort();
    for (xui32 t = 1; t <= 8; ++t)
        e->mRegEvent((HaEventType)t, render, nullptr);
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HaEntity* e = entity();
    // The callback gets the frame in a buffer of exactly its length.
    xc8* frame = static_cast<xc8*>(malloc(size > 0 ? size : 1));
    memcpy(frame, data, size);
    haCTCPHandleRead(e->mCTCPEntity, nullptr, frame, (xui32)size);
    free(frame);

    HaMsg msg;
    memset(static_cast<void*>(&msg), 0, sizeof(msg));
    memcpy(static_cast<void*>(&msg), data, size < sizeof(msg) ? size : sizeof(msg));
    volatile size_t n = strlen(haMsg2Str(&msg));
    (void)n;
    return 0;
}
