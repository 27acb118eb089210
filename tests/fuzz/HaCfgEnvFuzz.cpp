// Fuzz target: an arbitrary environment topology into the environment
// source, then every operation and record text over what it built.
//
// Input: lines "NAME=VALUE"; each line sets one variable for this run (the
// six list variables and any item variables), and every one is unset again
// afterwards. Checked: the tables stay within their capacities and every
// record within its fields (counts within their lists, texts terminated
// inside their fields).
#include "FuzzEnvLines.h"
#include "HaCfg.h"
#include "ULog.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vormtest::terminated;

void check(HaConfigFromEnv& c) {
    if (c.mVClustNum > HaConfigFromEnv::kMaxVClust ||
        c.mVServerNum > HaConfigFromEnv::kMaxVServer || c.mVIPNum > HaConfigFromEnv::kMaxVIP ||
        c.mHostNum > HaConfigFromEnv::kMaxHost || c.mLinkSetNum > HaConfigFromEnv::kMaxLinkSet ||
        c.mBlockNum > HaConfigFromEnv::kMaxBlock)
        abort();
    for (xui32 i = 0; i < c.mVClustNum; ++i) {
        const HaCfgVClust& r = c.mVClust[i];
        if (r.mVServerNum > 2 || !terminated(r.mName, sizeof r.mName) ||
            !terminated(r.mType, sizeof r.mType))
            abort();
        haCfgVClust2Str(&r);
    }
    for (xui32 i = 0; i < c.mVServerNum; ++i) {
        if (c.mVServer[i].mBlockNum > 256)
            abort();
        haCfgVServer2Str(&c.mVServer[i]);
    }
    for (xui32 i = 0; i < c.mHostNum; ++i) {
        if (c.mHost[i].mBlockNum > 256)
            abort();
        haCfgHost2Str(&c.mHost[i]);
    }
    for (xui32 i = 0; i < c.mVIPNum; ++i) {
        const HaCfgVIP& r = c.mVIP[i];
        if (r.mLinkSetNum > 2 || !terminated(r.mIP, sizeof r.mIP) ||
            !terminated(r.mNetmask, sizeof r.mNetmask))
            abort();
        haCfgVIP2Str(&r);
    }
    for (xui32 i = 0; i < c.mLinkSetNum; ++i) {
        const HaCfgLinkSet& r = c.mLinkSet[i];
        if (r.mLinkNum > 12 || !terminated(r.mHostIP, sizeof r.mHostIP))
            abort();
        for (xui32 k = 0; k < r.mLinkNum; ++k)
            if (!terminated(r.mLinkList[k], sizeof r.mLinkList[k]))
                abort();
        haCfgLinkSet2Str(&r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_logLev = 0;
    vormtest::FuzzEnvLines env(data, size);
    std::unique_ptr<HaConfigFromEnv> c(HaConfigFromEnv::create());
    if (c) {
        check(*c);
        static std::vector<HaCfgVClust> vc(HA_CFG_MAX_VCLUST);
        static std::vector<HaCfgVServer> vs(HA_CFG_MAX_VSERVER);
        static std::vector<HaCfgVIP> vip(HA_CFG_MAX_VIP);
        static std::vector<HaCfgLinkSet> ls(HA_CFG_MAX_LINKSET);
        static std::vector<HaCfgHost> hosts(HA_CFG_MAX_HOST);
        c->GetMyVClustList(vc.data());
        c->GetMyVServerList(vs.data());
        c->GetMyVIPList(vip.data());
        c->GetMyLinkSet(ls.data());
        c->GetHostList(hosts.data());
        c->GetVIPList(vip.data());
        for (xui32 h = 0; h < 4; ++h) {
            c->GetVClustList((xHostID)h, vc.data());
            c->GetLinkSetList((xHostID)h, ls.data());
        }
        IpcID id;
        c->GetMyIpcID("SLD", 0, &id);
    }
    return 0;
}
