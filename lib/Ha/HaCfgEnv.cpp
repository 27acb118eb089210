// The environment topology source: the environment's records read once, at
// construction, by the configuration client's reader (ScfgEnvTopo.h) into
// this source's tables, with this library's texts; every look-up answers
// from the tables. A missing value reads as 0 and keeps its record.
#include "HaCfg.h"

#include "HaLog.h"
#include "ScfgEnvTopo.h"

#include <cstring>
#include <new>

namespace {

// Answers topology questions for the HA library from tables held in the object, without touching
// the environment again after construction. The GetMy... methods take the host from mMyHostID and
// reuse the look-ups by host or by name. Lists are copied into arrays the caller supplies and the
// entry count is returned, with no buffer size passed in, so the caller must provide enough room.
// Single look-ups report a miss as uFalse or a null pointer.
const xc8* const kWho = "HaConfigFromEnv";

// Every line of the reader, under the application module bit like every
// line of the sources, with this file as its source.
const auto kLine = [](xui32 lev, const xc8* fmt, auto... a) { HAAPPLOG(lev, fmt, a...); };

// The initializer is positional: an entry has to stay in the place ScfgEnvTexts gives it, and the
// placeholders of a format must keep matching the arguments the reader passes. A %.*s takes two
// arguments, a length and a text.
const ScfgEnvTexts kTexts = {
    kWho,
    "X_INKSET_L",
    "Block : ID[%u] Name[%s] Port[%u]",
    "<%s> : %s name[%.*s] longer than %u characters, skipped",
    "<%s> : %s holds more than %u names, [%.*s] skipped",
    "<%s> : %s is not set, [%s] skipped",
    "<%s> : %s %s[%.*s] cut to %u characters",
    "<%s> : %s %s(%ld) clamped to %u",
    "<%s> : %s has fewer %s than its count(%u)",
    "link",
    "<%s> : invalid linkset type[%s:%c]",
    0,     // every summary line shows its whole list
    false, // a missing or malformed value reads as 0 and the record stays
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

HaConfigFromEnv::HaConfigFromEnv() {
    mBuild();
}

// Gives nullptr when memory runs out. The read result is not examined here, so a non-null object
// says nothing about mIsValid.
HaConfigFromEnv* HaConfigFromEnv::create() {
    return new (std::nothrow) HaConfigFromEnv();
}

void HaConfigFromEnv::mBuild() {
    // Cleared before the read; mBuild itself does not raise it afterwards.
    mIsValid = uFalse;
    scfgEnvRead(*this, kTexts, kLine);
}

Boolean HaConfigFromEnv::GetMyIpcID(const xc8* blk_name, xui8 inst_num, IpcID* ipcID) {
    if (ipcID == nullptr)
        return uFalse;
    // Written before the block name is resolved, so after a uFalse for an unknown block the
    // caller's mHostID has already changed.
    ipcID->ipcid_s.mHostID = mMyHostID;
    xBlockID b = 0;
    if (!GetBlockName2ID(blk_name, &b))
        return uFalse;
    ipcID->ipcid_s.mBlkID = b;
    ipcID->ipcid_s.mInstID = inst_num;
    return uTrue;
}

xui32 HaConfigFromEnv::GetMyVClustList(HaCfgVClust* p) {
    return GetVClustList(mMyHostID, p);
}

xui32 HaConfigFromEnv::GetMyVServerList(HaCfgVServer* p) {
    return GetVServerList(mMyHostID, p);
}

// Joins this host's clusters with the address table. A cluster that GetVClustList lists twice
// contributes its addresses twice: two local servers in a cluster with 3 addresses give 6 entries.
xui32 HaConfigFromEnv::GetMyVIPList(HaCfgVIP* p) {
    // Sized to the cap at which GetVClustList stops. A failed allocation returns 0, the same
    // answer as having no addresses.
    HaCfgVClust* mine = new (std::nothrow) HaCfgVClust[HA_CFG_MAX_VCLUST]();
    if (mine == nullptr)
        return 0;
    const xui32 vcNum = GetMyVClustList(mine);
    xui32 n = 0;
    for (xui32 c = 0; c < vcNum; ++c)
        for (xui32 v = 0; v < mVIPNum; ++v)
            if (mVIP[v].mVCID == mine[c].mVCID) {
                // Tested before the write, so p needs room for HA_CFG_MAX_VIP entries and keeps
                // those found so far when the limit is hit.
                if (n >= HA_CFG_MAX_VIP) {
                    HAAPPLOG(LOG_MIN, "<%s> : more than %u virtual ips of my clusters", kWho,
                             HA_CFG_MAX_VIP);
                    delete[] mine;
                    return n;
                }
                p[n++] = mVIP[v];
            }
    delete[] mine;
    return n;
}

xui32 HaConfigFromEnv::GetMyLinkSet(HaCfgLinkSet* p) {
    return GetLinkSetList(mMyHostID, p);
}

HaCfgLinkSet* HaConfigFromEnv::GetLinkSet(xui32 linkSetID) {
    return scfgEnvFind(mLinkSet, mLinkSetNum, &HaCfgLinkSet::mLinkSetID, linkSetID);
}

Boolean HaConfigFromEnv::GetHostName2ID(const xc8* hostName, xHostID* hostID) {
    const HaCfgHost* h = scfgEnvFindName(mHost, mHostNum, hostName);
    if (h == nullptr || hostID == nullptr)
        return uFalse;
    *hostID = h->mHostID;
    return uTrue;
}

Boolean HaConfigFromEnv::GetHostID2Name(xHostID hostID, xc8* hostName) {
    const HaCfgHost* h = scfgEnvFind(mHost, mHostNum, &HaCfgHost::mHostID, hostID);
    if (h == nullptr || hostName == nullptr)
        return uFalse;
    // Copies the name with its terminator; hostName must have room for both, as no size is passed.
    memcpy(hostName, h->mName, strlen(h->mName) + 1);
    return uTrue;
}

Boolean HaConfigFromEnv::GetBlockName2ID(const xc8* blockName, xBlockID* blockID) {
    const HaCfgBlock* b = scfgEnvFindName(mBlock, mBlockNum, blockName);
    if (b == nullptr || blockID == nullptr)
        return uFalse;
    *blockID = b->mBlockID;
    return uTrue;
}

Boolean HaConfigFromEnv::GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) {
    const HaCfgVClust* c = scfgEnvClustOf(mVClust, mVClustNum, vsID);
    if (c == nullptr || vcID == nullptr)
        return uFalse;
    *vcID = c->mVCID;
    return uTrue;
}

xui32 HaConfigFromEnv::GetHostList(HaCfgHost* p) {
    // Copies the whole table in one go, so p must hold at least mHostNum entries.
    memcpy(static_cast<void*>(p), mHost, sizeof(HaCfgHost) * mHostNum);
    return mHostNum;
}

// There is no cap in the loop: p must have room for as many link sets as the host can have, at
// most mLinkSetNum.
xui32 HaConfigFromEnv::GetLinkSetList(xHostID hostID, HaCfgLinkSet* p) {
    xui32 n = 0;
    for (xui32 i = 0; i < mLinkSetNum; ++i)
        if (mLinkSet[i].mHostID == hostID)
            p[n++] = mLinkSet[i];
    return n;
}

// A cluster with two servers on the host is listed twice, once per server.
xui32 HaConfigFromEnv::GetVClustList(xHostID hostID, HaCfgVClust* p) {
    xui32 n = 0;
    // The host is matched on servers, and the server's mVCID leads to the cluster. With servers
    // (host 1, cluster 5), (host 2, cluster 5) and (host 1, cluster 7), host 1 gets clusters 5 and
    // 7.
    for (xui32 s = 0; s < mVServerNum; ++s) {
        if (mVServer[s].mHostID != hostID)
            continue;
        const HaCfgVClust* c =
            scfgEnvFind(mVClust, mVClustNum, &HaCfgVClust::mVCID, mVServer[s].mVCID);
        // A server whose cluster id has no row in the table is left out of the list.
        if (c == nullptr)
            continue;
        // Since a cluster can repeat, the result may outgrow the cluster table; exactly
        // HA_CFG_MAX_VCLUST entries fit, and the next one ends the search.
        if (n >= HA_CFG_MAX_VCLUST) {
            HAAPPLOG(LOG_MIN, "<%s> : more than %u clusters on host[%u]", kWho, HA_CFG_MAX_VCLUST,
                     hostID);
            return n;
        }
        p[n++] = *c;
    }
    return n;
}

xui32 HaConfigFromEnv::GetVServerList(xHostID hostID, HaCfgVServer* p) {
    xui32 n = 0;
    for (xui32 i = 0; i < mVServerNum; ++i)
        if (mVServer[i].mHostID == hostID)
            p[n++] = mVServer[i];
    return n;
}

xui32 HaConfigFromEnv::GetVIPList(HaCfgVIP* p) {
    memcpy(static_cast<void*>(p), mVIP, sizeof(HaCfgVIP) * mVIPNum);
    return mVIPNum;
}

// Reports fixed figures, not the current table counts. A null pointer skips that figure.
void HaConfigFromEnv::GetMaxCapa(xui32* vclustNum, xui32* vserverNum, xui32* vipNum) {
    if (vclustNum)
        *vclustNum = 512;
    if (vserverNum)
        *vserverNum = 1024;
    if (vipNum)
        *vipNum = 1024;
}

HaCfgVClust* HaConfigFromEnv::GetVClust(xVClustID clustID) {
    return scfgEnvFind(mVClust, mVClustNum, &HaCfgVClust::mVCID, clustID);
}
