// Texts of the HA values and records.
#include "HaType.h"

#include "HaInt.h"

#include <cstdio>
#include <cstring>

namespace {
// A text returned from this buffer holds only until the next call that formats into it, so a
// caller that needs two at once passes its own buffer.
xc8 s_statusBuff[128]; // shared by haStatus2Str and haVServer2Str
} // namespace

// The code value is used directly as the index into kText, so the order of the texts must follow
// the numeric values of HaRtn. The nine entries serve values 0 to 8: 2 gives "BADVAL". Any other
// value is written to a static buffer that the next unknown value overwrites.
const xc8* haRtn2Str(HaRtn rtn) {
    static const xc8* const kText[] = {"SUCCESS", "BADARG",        "BADVAL",
                                       "BADCFG",  "NOT CONNECTED", "SEND FAIL",
                                       "ALREADY", "NOTEXIST",      "OTHER STATUS"};
    // The cast turns a negative value into a large one, so this single comparison guards both ends
    // of the table.
    if ((xui32)rtn < sizeof(kText) / sizeof(kText[0]))
        return kText[rtn];
    static xc8 buff[32];
    snprintf(buff, sizeof(buff), "unknown[%u]", (unsigned)rtn);
    return buff;
}

// A caller's buffer must have room for 32 bytes, the limit both prints below use whatever the real
// size is. With a null buffer the text goes to s_statusBuff.
xc8* haStatus2Str(HaStatus sts, xc8* buff) {
    xc8* out = buff ? buff : s_statusBuff;
    const xc8* t = nullptr;
    switch (sts) {
    case haStatus_UNKNOWN:
        t = "UNKNOWN";
        break;
    case haStatus_ACTIVE:
        t = "ACTIVE";
        break;
    case haStatus_STANDBY:
        t = "STANDBY";
        break;
    case haStatus_ACT_ALONE:
        t = "ACT_ALONE";
        break;
    case haStatus_SBY_ALONE:
        t = "SBY_ALONE";
        break;
    }
    // The switch has no default, so t stays null for a value that matches no case, and its number
    // is printed instead.
    if (t != nullptr)
        snprintf(out, 32, "%s", t);
    else
        snprintf(out, 32, "unknown[%u]", (unsigned)sts);
    return out;
}

const xc8* haMode2Str(HaMode mode) {
    switch (mode) {
    case haMode_Running:
        return "haMode_Running";
    case haMode_LockedRunning:
        return "haMode_LockedRunning";
    case haMode_Dormant:
        return "haMode_Dormant";
    }
    // Reached only for a value outside the cases. Known modes return literals that stay valid,
    // while this text lasts until the next unknown mode is converted.
    static xc8 buff[32];
    snprintf(buff, sizeof(buff), "unknown(%u)", (unsigned)mode);
    return buff;
}

const xc8* haModeCmd2Str(HaModeCmd cmd) {
    switch (cmd) {
    case haModeCmd_Lock:
        return "haModeCmd_Lock";
    case haModeCmd_UnLock:
        return "haModeCmd_UnLock";
    case haModeCmd_Shutdown:
        return "haModeCmd_Shutdown";
    case haModeCmd_NoShutdown:
        return "haModeCmd_NoShutdown";
    }
    static xc8 buff[32];
    snprintf(buff, sizeof(buff), "unknown(%u)", (unsigned)cmd);
    return buff;
}

// The counts come from shared memory: the lists are walked no further than
// their arrays, whatever a count says.
static xui32 capped(xui32 n, xui32 cap) {
    return n < cap ? n : cap;
}

// The size of the caller's buffer is not passed in: it must hold HA_VCLUST_STR_LEN bytes. A null
// record returns the buffer with nothing added to it.
xc8* haVClust2Str(const HaVClust* vc, xc8* buff) {
    static xc8 s_buff[HA_VCLUST_STR_LEN];
    xc8* out = buff ? buff : s_buff;
    ha::StrBuf b(out, HA_VCLUST_STR_LEN);
    if (vc == nullptr)
        return out;
    // The count is printed as stored, while the list after it is capped, so vsnum can be larger
    // than the number of IDs shown.
    b.add("VClust[%u:%.*s] type[%.*s] vsnum[%u] [", vc->mID, ha::fieldLen(vc->mName, HA_NAME_LEN),
          vc->mName, ha::fieldLen(vc->mType, HA_NAME_LEN), vc->mType, vc->mVServerNum);
    for (xui32 i = 0; i < capped(vc->mVServerNum, HA_MAX_VSERVER_PER_VCLUST); ++i)
        b.add("%u,", vc->mVServerID[i]);
    b.close(',');
    b.add(" vipnum[%u] [", vc->mVIPNum);
    for (xui32 i = 0; i < capped(vc->mVIPNum, HA_MAX_VIP_PER_VCLUST); ++i)
        b.add("%u,", vc->mVIPID[i]);
    b.close(',');
    return out;
}

xc8* haVServer2Str(const HaVServer* vs, xc8* buff) {
    static xc8 s_buff[HA_VSERVER_STR_LEN];
    xc8* out = buff ? buff : s_buff;
    ha::StrBuf b(out, HA_VSERVER_STR_LEN);
    if (vs == nullptr)
        return out;
    // The null argument sends the status text to s_statusBuff, so formatting a server overwrites a
    // text that an earlier haStatus2Str call left there.
    const xc8* sts = haStatus2Str(vs->mStatus, nullptr);
    b.add("VServer[%u:%.*s] status[%s] vclustID[%u] hostID[%u] blknum[%u] [", vs->mID,
          ha::fieldLen(vs->mName, HA_NAME_LEN), vs->mName, sts, vs->mVClustID, vs->mHostID,
          vs->mBlockNum);
    // Besides the cap, the loop ends at the first ID that add reports as not taken.
    for (xui32 i = 0; i < capped(vs->mBlockNum, HA_MAX_BLOCK_PER_VSERVER); ++i)
        if (!b.add("%u,", vs->mBlockID[i]))
            break;
    b.close(',');
    return out;
}

xc8* haVIP2Str(const HaVIP* vip, xc8* buff) {
    static xc8 s_buff[HA_VIP_STR_LEN];
    xc8* out = buff ? buff : s_buff;
    ha::StrBuf b(out, HA_VIP_STR_LEN);
    if (vip == nullptr)
        return out;
    b.add("ID[%u] Name[%.*s] IP[%.*s] Netmask[%.*s] LinkSetNum[%u][", vip->mID,
          ha::fieldLen(vip->mName, HA_NAME_LEN), vip->mName, ha::fieldLen(vip->mIP, HA_IPADDR_LEN),
          vip->mIP, ha::fieldLen(vip->mNetmask, HA_IPADDR_LEN), vip->mNetmask, vip->mLinkSetNum);
    // The comma goes before each ID but the first, so IDs 3 and 7 give "3,7" with no comma at the
    // end.
    for (xui32 i = 0; i < capped(vip->mLinkSetNum, HA_MAX_LINKSET_PER_VIP); ++i)
        b.add(i == 0 ? "%u" : ",%u", vip->mLinkSetID[i]);
    b.close(',');
    return out;
}
