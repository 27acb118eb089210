// The HA daemon link's settings.
#include "HaUtil.h"

#include "BkUtilSock.h"
#include "HaLog.h"
#include "ULog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number from 1 to max; anything else is no value.
bool parseNum(const xc8* s, unsigned long max, unsigned long* out) {
    // strtoul by itself skips leading blanks and accepts a sign, turning "-1" into a huge number.
    // Requiring a digit first rules out both, and the empty string as well.
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    // strtoul reports overflow through errno and leaves it alone on success, so an old error would
    // make a good number look bad.
    errno = 0;
    xc8* end = nullptr;
    const unsigned long v = strtoul(s, &end, 10);
    // Text left after the digits, as in "80x", refuses the whole value. On refusal *out is not
    // written.
    if (errno != 0 || *end != 0 || v == 0 || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

// Each output may be null and is then skipped. The result speaks only of the address: a caller
// that asks for just the port gets it filled in, yet receives uFalse.
Boolean haUtilGetConnInfo(BkIPvMode* ipmode, xc8* host, xui16* port, xui32* connNum) {
    if (connNum != nullptr)
        *connNum = HA_CONN_NUM;
    Boolean found = uFalse;
    BkAddr addr;
    if (ipmode != nullptr && host != nullptr) {
        // IPv6 is tried first and IPv4 only if that fails. The resolved addr is not used further;
        // the call serves as a test, and host receives the name itself. The host buffer must hold
        // HA_HOST_LEN bytes.
        if (bkUtilSetAddrFromHostName(bkIPvModeV6, HA_LOOPBACK_V6, &addr, 0) == bkRtn_SUCCESS) {
            snprintf(host, HA_HOST_LEN, "%s", HA_LOOPBACK_V6);
            *ipmode = bkIPvModeV6;
            found = uTrue;
        } else if (bkUtilSetAddrFromHostName(bkIPvModeV4, HA_LOOPBACK_V4, &addr, 0) ==
                   bkRtn_SUCCESS) {
            snprintf(host, HA_HOST_LEN, "%s", HA_LOOPBACK_V4);
            *ipmode = bkIPvModeV4;
            found = uTrue;
        } else {
            HAAPPLOG(LOG_MIN, "<%s> neither loopback name (%s, %s) resolves", __func__,
                     HA_LOOPBACK_V6, HA_LOOPBACK_V4);
        }
    }
    // An address that cannot be had leaves everything as it was.
    const bool wantAddr = ipmode != nullptr && host != nullptr;
    // If either ipmode or host is null, no address counts as wanted, and the port is then filled
    // in without one.
    if (port != nullptr && (found || !wantAddr)) {
        xc8 value[128] = {0};
        unsigned long v = 0;
        *port = HA_DEF_PORT;
        if (haUtilConfig()->GetParamValue(HA_PORT_PARAM, value)) {
            // A value that names no port would leave the link without a
            // peer for good: the default serves instead.
            if (parseNum(value, 65535, &v))
                *port = (xui16)v;
            else
                HAAPPLOG(LOG_MIN, "<%s> %s(%.63s) is no port, %u used", __func__, HA_PORT_PARAM,
                         value, HA_DEF_PORT);
        }
    }
    HAAPPLOG(LOG_DEB3, "<%s> host(%s) port(%d)", __func__, host != nullptr && found ? host : "",
             port != nullptr ? (int)*port : 0);
    return found;
}

void haUtilGetLinkInfo(xui32* interval) {
    if (interval == nullptr)
        return;
    xc8 value[128] = {0};
    unsigned long v = 0;
    *interval = HA_DEF_LINK_INTERVAL_MSEC;
    // The setting is multiplied by 1000, so 5 becomes 5000. The limit 4294967 keeps the product
    // within 32 bits: 4294967000 fits, while 4294968000 would not. A missing or refused value
    // keeps the default.
    if (haUtilConfig()->GetParamValue(HA_LINK_INTERVAL_PARAM, value) &&
        parseNum(value, 0xFFFFFFFFul / 1000, &v))
        *interval = (xui32)(v * 1000);
}

void haUtilGetLinkList(xui32 linkSetID, HaCfgLinkSet** pCfgLinkSet) {
    if (pCfgLinkSet == nullptr)
        return;
    *pCfgLinkSet = haUtilConfig()->GetLinkSet(linkSetID);
}
