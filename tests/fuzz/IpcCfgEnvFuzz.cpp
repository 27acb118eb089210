// Fuzz target: an arbitrary environment topology into the IPC library's
// environment source, then every operation over what it built.
//
// Input: lines "NAME=VALUE"; each line sets one variable for this run (the
// seven list variables and any item variables), and every one is unset
// again afterwards. Checked: the tables stay within their capacities and
// every record within its fields; the list operations write only into
// arrays of the documented room (AddressSanitizer sees any write past
// them), and the address operations only into the size they are given.
#include "FuzzEnvLines.h"
#include "IpcCfg.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vormtest::terminated;

void check(IpcConfigFromEnv& c) {
    if (c.mVClustNum > IPC_CFG_MAX_VCLUST || c.mVServerNum > IPC_CFG_MAX_VSERVER ||
        c.mVIPNum > IPC_CFG_MAX_VIP || c.mHostNum > IPC_CFG_MAX_HOST ||
        c.mLinkSetNum > IPC_CFG_MAX_LINKSET || c.mBlockNum > IPC_CFG_MAX_BLOCK ||
        c.mParamNum > IPC_CFG_MAX_PARAM)
        abort();
    for (xui32 i = 0; i < c.mVClustNum; ++i) {
        const IpcCfgVClust& r = c.mVClust[i];
        if (r.mVServerNum > IPC_CFG_MAX_VSERVER_PER_VCLUST ||
            !terminated(r.mName, sizeof r.mName) || !terminated(r.mType, sizeof r.mType))
            abort();
    }
    for (xui32 i = 0; i < c.mVServerNum; ++i)
        if (c.mVServer[i].mBlockNum > IPC_CFG_MAX_BLOCK)
            abort();
    for (xui32 i = 0; i < c.mHostNum; ++i)
        if (c.mHost[i].mBlockNum > IPC_CFG_MAX_BLOCK || !terminated(c.mHost[i].mName, 64))
            abort();
    for (xui32 i = 0; i < c.mVIPNum; ++i) {
        const IpcCfgVIP& r = c.mVIP[i];
        if (r.mLinkSetNum > IPC_CFG_MAX_LINKSET_PER_VIP || !terminated(r.mIP, sizeof r.mIP) ||
            !terminated(r.mNetmask, sizeof r.mNetmask))
            abort();
    }
    for (xui32 i = 0; i < c.mLinkSetNum; ++i) {
        const IpcCfgLinkSet& r = c.mLinkSet[i];
        if (r.mLinkNum > IPC_CFG_MAX_LINK || !terminated(r.mHostIP, sizeof r.mHostIP))
            abort();
        for (xui32 k = 0; k < r.mLinkNum; ++k)
            if (!terminated(r.mLinkList[k], sizeof r.mLinkList[k]))
                abort();
    }
    for (xui32 i = 0; i < c.mParamNum; ++i)
        if (!terminated(c.mParam[i].mValue, sizeof c.mParam[i].mValue))
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lines are formatted (the summary texts included) but written nowhere.
    g_logLev = LOG_INFO | LOG_MIN | LOG_DEB3;
    g_procMask = 0xFFFFFFFF;
    vormtest::FuzzEnvLines env(data, size);
    std::unique_ptr<IpcConfigFromEnv> c(IpcConfigFromEnv::create());
    if (c) {
        check(*c);
        std::vector<xHostID> hosts(IPC_CFG_MAX_HOST);
        std::vector<xBlockID> blocks(IPC_CFG_MAX_BLOCK);
        std::vector<xVServerID> vs(IPC_CFG_MAX_VSERVER);
        std::vector<xVClustID> vc(IPC_CFG_MAX_VCLUST);
        xui32 n = 0;
        c->GetHostList(hosts.data(), &n);
        c->GetAllVServerList(vs.data(), &n);
        for (xui32 id = 0; id < 4; ++id) {
            c->GetHostList4BlockID((xBlockID)id, hosts.data(), &n);
            c->GetBlockList4HostID((xHostID)id, blocks.data(), &n);
            c->GetVServerList4BlockID((xBlockID)id, vs.data(), &n);
            c->GetVClustList4BlockID((xBlockID)id, vc.data(), &n);
            c->GetVServerList4HostID((xHostID)id, vs.data(), &n);
            c->GetBlockList4VServerID((xVServerID)id, blocks.data(), &n);
            for (xui32 k = IpcAddrChoice_Physical; k <= IpcAddrChoice_LAST_VAL; ++k) {
                std::vector<xVServerID> two(IPC_CFG_MAX_VSERVER_PER_VCLUST);
                c->VirClustID2VirServerID((IpcAddrChoice)k, (xVClustID)id, two.data(), &n);
            }
            xHostID h = 0;
            c->VirClustID2ActHostID((xVClustID)id, &h);
            c->VirClustID2SByHostID((xVClustID)id, &h);
            c->IsActVirServer((xVServerID)id);
            c->IsSByVirServer((xVServerID)id);
            std::vector<xc8> addr(16);
            BkIPvMode mode = bkIPvModeAll;
            c->HostID2IpcAddr((xHostID)id, &mode, addr.data(), (xi32)addr.size());
            c->HostID2McLocAddr((xHostID)id, &mode, addr.data(), (xi32)addr.size());
            xc8 name[IPC_CFG_NAME_LEN];
            c->HostID2Name((xHostID)id, name);
            c->BlkID2Name((xBlockID)id, name);
            xui16 port = 0;
            c->GetBlkID2Port((xBlockID)id, &port, 255);
        }
        IpcID id;
        c->GetMyIpcID("SLD", 0, &id);
        xc8 value[IPC_CFG_NAME_LEN];
        c->GetParamValue("VORM_PORT", value);
    }
    return 0;
}
