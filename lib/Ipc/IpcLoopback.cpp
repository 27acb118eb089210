// The loopback host names of the entity's own-host links and servers. A
// name is taken only when it resolves to a loopback address on this
// machine; otherwise the numeric loopback address of the mode is used.
#include "BkUtilSock.h"
#include "IpcEntity.h"
#include "IpcLog.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

bool resolvesToLoopback(BkIPvMode mode, const xc8* name) {
    BkAddr a;
    memset(static_cast<void*>(&a), 0, sizeof a);
    if (bkUtilSetAddrFromHostName(mode, name, &a, 0) != bkRtn_SUCCESS)
        return false;
    if (mode == bkIPvModeV4)
        return a.mFamily == AF_INET && (ntohl(a.mIn4.sin_addr.s_addr) >> 24) == 127;
    return a.mFamily == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&a.mIn6.sin6_addr);
}

const xc8* pick(BkIPvMode mode, const xc8* name, const xc8* numeric, const xc8*& cached) {
    if (cached == nullptr) {
        if (resolvesToLoopback(mode, name)) {
            cached = name;
        } else {
            cached = numeric;
            IPCLOG(LOG_INFO, "<ipcLoopbackHost> loopback name(%s) does not resolve here, using %s",
                   name, numeric);
        }
    }
    return cached;
}

} // namespace

const xc8* ipcLoopbackHost(BkIPvMode mode) {
    static const xc8* v4 = nullptr;
    static const xc8* v6 = nullptr;
    if (mode == bkIPvModeV6)
        return pick(bkIPvModeV6, "ip6-localhost", "::1", v6);
    if (mode == bkIPvModeV4)
        return pick(bkIPvModeV4, "localhost", "127.0.0.1", v4);
    return nullptr;
}
