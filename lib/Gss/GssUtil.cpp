/*
 * Supplies the settings of the synchronisation client: its port, the loopback address to use, two
 * intervals and a job limit. The port comes from the system parameters with a built-in default,
 * and the address is chosen by the IP mode configured for this host. The intervals and the limit
 * are compiled-in constants behind the same kind of getter. Each getter returns uFalse for a null
 * output and writes its result only when it succeeds.
 */
#include "GssUtil.h"

#include "GssLog.h"
#include "Scfg.h"
#include "ScfgQuery.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

// The source name operators know this file by.
static const xc8 kGssLogSrc[] = "GssUtil.c";

// A parameter that cannot be read is no failure: it is logged, the default port is used and the
// result is still uTrue. Only a null pPort gives uFalse.
Boolean gssUtilGetPort(xui16* pPort) {
    static const char* fn = "gssUtilGetPort";
    if (pPort == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", fn, "pPort");
        return uFalse;
    }
    char value[64];
    std::memset(value, 0, sizeof(value));
    xui16 port = GSS_ZOZU_PORT_DEF;
    if (scfgGetSysParamValue(GSS_ZOZU_PORT_PARAM, value, sizeof(value)) != scfgRtnSucc) {
        GSSLOG(LOG_MIN, "%s >> Can't find sys para(%s)", fn, GSS_ZOZU_PORT_PARAM);
    } else {
        // The last byte is forced to zero so that strtol stops inside the buffer even if the value
        // fills it.
        value[sizeof(value) - 1] = 0;
        // Decimal with leading blanks and a sign; no digits reads as 0.
        port = static_cast<xui16>(std::strtol(value, nullptr, 10));
    }
    GSSLOG(LOG_DEB2, "%s >> Gss port is %d", fn, port);
    *pPort = port;
    return uTrue;
}

// Whether the name has an IPv6 address in this host's resolver.
static bool sResolvesV6(const char* name) {
    // The hints must be zeroed first, since getaddrinfo reads the fields not set here too. Any
    // resolver error counts as not resolving.
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return false;
    // Only the fact that an address exists matters, but the list belongs to the caller after a
    // success and has to be released.
    freeaddrinfo(res);
    return true;
}

// Gives the loopback name that matches this host's IP mode. The address returned by the
// configuration is not passed on; only its mode decides. buff and *ipmode are written only after
// every check has passed.
Boolean gssUtilGetIP(BkIPvMode* ipmode, char* buff, xui32 buffLen) {
    static const char* fn = "gssUtilGetIP";
    if (buff == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", fn, "buff");
        return uFalse;
    }
    if (ipmode == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", fn, "ipmode");
        return uFalse;
    }
    if (buffLen == 0) {
        GSSLOG(LOG_MIN, "<%s> : %s is zero", fn, "buffLen");
        return uFalse;
    }
    xHostID hid = 0;
    if (scfgGetMyHostID(&hid) != scfgRtnSucc) {
        GSSLOG(LOG_MIN, "<%s> : scfgGetMyHostID fail", fn);
        return uFalse;
    }
    char addr[256];
    std::memset(addr, 0, sizeof(addr));
    // Starts as a mode that neither branch below accepts, so a mode left unset ends in the error
    // and not in a guess.
    BkIPvMode mode = bkIPvModeAll;
    if (scfgGetHostIpcAddr(hid, &mode, addr, sizeof(addr)) != scfgRtnSucc) {
        GSSLOG(LOG_MIN, "<%s> : scfgGetHostIpcAddr fail", fn);
        return uFalse;
    }
    const char* name = nullptr;
    if (mode == bkIPvModeV4) {
        name = GSS_LOOPBACK_V4;
    } else if (mode == bkIPvModeV6) {
        name = GSS_LOOPBACK_V6;
    } else {
        GSSLOG(LOG_MIN, "<%s> : invalid IP mode (%d) fail", fn, static_cast<int>(mode));
        return uFalse;
    }
    // Asks for the terminator and one spare byte: a name of 9 characters needs a buffer of 11.
    xui32 need = static_cast<xui32>(std::strlen(name)) + 2;
    if (buffLen < need) {
        GSSLOG(LOG_MIN, "<%s> : need more buff length(%u)", fn, need);
        return uFalse;
    }
    if (mode == bkIPvModeV6 && !sResolvesV6(name)) {
        // Without the name every connection request would fail for good;
        // the numeric loopback is the same host. Said once per process.
        static bool s_said = false;
        // The flag silences only the log line; the resolver is asked again on each call, so the
        // name is used as soon as it resolves.
        if (!s_said) {
            s_said = true;
            GSSLOG(LOG_INFO, "<%s> : %s does not resolve; using %s", fn, name, GSS_LOOPBACK_V6_NUM);
        }
        name = GSS_LOOPBACK_V6_NUM;
    }
    // strncpy does not terminate a text that fills its limit, hence the explicit zero in the last
    // byte.
    std::strncpy(buff, name, buffLen - 1);
    buff[buffLen - 1] = 0;
    *ipmode = mode;
    GSSLOG(LOG_MIN, "<%s> : Gss IP(%s)", fn, buff);
    return uTrue;
}

Boolean gssUtilGetCommitIntv(xi64* intv) {
    if (intv == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", "gssUtilGetCommitIntv", "intv");
        return uFalse;
    }
    *intv = GSS_COMMIT_INTV_DEF;
    return uTrue;
}

Boolean gssUtilGetReTryIntv(xi64* intv) {
    if (intv == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", "gssUtilGetReTryIntv", "intv");
        return uFalse;
    }
    *intv = GSS_RETRY_INTV_DEF;
    return uTrue;
}

Boolean gssUtilGetMaxSyncJob(xui32* pMaxSyncJob) {
    if (pMaxSyncJob == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", "gssUtilGetMaxSyncJob", "pMaxSyncJob");
        return uFalse;
    }
    *pMaxSyncJob = GSS_MAX_SYNC_JOB_DEF;
    return uTrue;
}
