// The environment topology source: X_CLUST_L, X_SERVER_L, X_HOST_L, X_VIP_L,
// X_LINKSET_L and X_BLOCK_L name the records, and one item variable per name
// ("C_<name>", "S_<name>", ...) holds each record's blank-separated values.
// Everything is read once, at construction; nothing written here goes past
// a table or a field: names over 63 characters and names beyond a full
// table are skipped, texts cut to their fields and counts clamped to their
// lists, each with a MIN line.
#include "HaCfg.h"

#include "HaCfgInt.h"
#include "HaInt.h"
#include "HaLog.h"
#include "ULog.h"
#include "UStr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

const xc8* const kWho = "HaConfigFromEnv";

// The values of one item variable, read in order. A missing token reads as
// 0 or an empty text and is remembered, so the record's lists can be cut to
// what was really given.
class Item {
  public:
    Item(const xc8* var, const xc8* value) : mVar(var), mTok(value), mShort(false) {}
    long num() {
        const xc8* t;
        size_t n;
        if (!mTok.next(&t, &n)) {
            mShort = true;
            return 0;
        }
        xc8 tmp[32];
        const size_t k = n < sizeof(tmp) - 1 ? n : sizeof(tmp) - 1;
        memcpy(tmp, t, k);
        tmp[k] = 0;
        return strtol(tmp, nullptr, 10);
    }
    // A text of at most width - 1 characters; a longer one is cut.
    void text(xc8* out, size_t width, const xc8* field) {
        const xc8* t;
        size_t n;
        memset(out, 0, width);
        if (!mTok.next(&t, &n)) {
            mShort = true;
            return;
        }
        const size_t k = n < width - 1 ? n : width - 1;
        memcpy(out, t, k);
        if (k < n)
            HAAPPLOG(LOG_MIN, "<%s> : %s %s[%.*s] cut to %u characters", kWho, mVar, field, (int)n,
                     t, (unsigned)k);
    }
    // A list count: negative reads as 0, above cap is clamped.
    xui32 count(xui32 cap, const xc8* field) {
        long c = num();
        if (c < 0 || (xui64)c > cap) {
            HAAPPLOG(LOG_MIN, "<%s> : %s %s(%ld) clamped to %u", kWho, mVar, field, c,
                     c < 0 ? 0u : cap);
            return c < 0 ? 0 : cap;
        }
        return (xui32)c;
    }
    // After reading a list of *n elements: cut it to those really present.
    void cutList(xui32 read, xui32* n, const xc8* field) {
        if (!mShort)
            return;
        HAAPPLOG(LOG_MIN, "<%s> : %s has fewer %s than its count(%u)", kWho, mVar, field, *n);
        *n = read;
    }
    bool isShort() const { return mShort; }

  private:
    const xc8* mVar;
    UStrWords mTok;
    bool mShort;
};

// Reads up to n numbers into ids (each cast to the element type); returns
// how many were present.
template <class T> xui32 readIds(Item& it, T* ids, xui32 n) {
    for (xui32 i = 0; i < n; ++i) {
        long v = it.num();
        if (it.isShort())
            return i;
        ids[i] = (T)v;
    }
    return n;
}

// A list joined by ":" for the summary lines.
template <class T> const xc8* joinIds(xc8* buff, size_t cap, const T* ids, xui32 n) {
    ha::StrBuf b(buff, cap);
    for (xui32 i = 0; i < n; ++i)
        b.add("%u:", (unsigned)ids[i]);
    b.chop(':');
    return buff;
}

} // namespace

HaConfigFromEnv::HaConfigFromEnv() {
    mBuild();
}

HaConfigFromEnv* HaConfigFromEnv::create() {
    return new (std::nothrow) HaConfigFromEnv();
}

void HaConfigFromEnv::mBuild() {
    mMyHostID = 0;
    mIsValid = uFalse;
    mVClustNum = mVServerNum = mVIPNum = mHostNum = mLinkSetNum = mBlockNum = 0;
    memset(mVClust, 0, sizeof(mVClust));
    memset(mVServer, 0, sizeof(mVServer));
    memset(mVIP, 0, sizeof(mVIP));
    memset(mHost, 0, sizeof(mHost));
    memset(mLinkSet, 0, sizeof(mLinkSet));
    memset(mBlock, 0, sizeof(mBlock));

    enum Kind { kClust, kServer, kHost, kVIP, kLinkSet, kBlock };
    struct ListDef {
        Kind kind;
        const xc8* var;
        const xc8* logName; // the text of its INFO line
        const xc8* prefix;
        xui32 cap;
        xui32* count;
    } lists[] = {
        {kClust, "X_CLUST_L", "X_CLUST_L", "C_", kMaxVClust, &mVClustNum},
        {kServer, "X_SERVER_L", "X_SERVER_L", "S_", kMaxVServer, &mVServerNum},
        {kHost, "X_HOST_L", "X_HOST_L", "H_", kMaxHost, &mHostNum},
        {kVIP, "X_VIP_L", "X_VIP_L", "V_", kMaxVIP, &mVIPNum},
        {kLinkSet, "X_LINKSET_L", "X_INKSET_L", "LS_", kMaxLinkSet, &mLinkSetNum},
        {kBlock, "X_BLOCK_L", "X_BLOCK_L", "B_", kMaxBlock, &mBlockNum},
    };
    xc8 list[2048];
    for (const ListDef& l : lists) {
        const xc8* names = getenv(l.var);
        HAAPPLOG(LOG_INFO, "%s = %s", l.logName, names ? names : "");
        UStrWords walk(names);
        const xc8* name;
        size_t len;
        while (walk.next(&name, &len)) {
            if (len >= HA_NAME_LEN) {
                HAAPPLOG(LOG_MIN, "<%s> : %s name[%.*s] longer than %u characters, skipped", kWho,
                         l.var, (int)len, name, HA_NAME_LEN - 1);
                continue;
            }
            if (*l.count >= l.cap) {
                HAAPPLOG(LOG_MIN, "<%s> : %s holds more than %u names, [%.*s] skipped", kWho, l.var,
                         l.cap, (int)len, name);
                continue;
            }
            xc8 nm[HA_NAME_LEN] = {0};
            memcpy(nm, name, len);
            xc8 var[HA_NAME_LEN + 8];
            snprintf(var, sizeof(var), "%s%s", l.prefix, nm);
            const xc8* value = getenv(var);
            HAAPPLOG(LOG_INFO, "%s = %s", var, value ? value : "");
            if (value == nullptr) {
                HAAPPLOG(LOG_MIN, "<%s> : %s is not set, [%s] skipped", kWho, var, nm);
                continue;
            }
            Item it(var, value);
            const xui32 at = *l.count;
            switch (l.kind) {
            case kClust: {
                HaCfgVClust& r = mVClust[at];
                memcpy(r.mName, nm, sizeof(nm));
                r.mVCID = (xVClustID)it.num();
                it.text(r.mType, sizeof(r.mType), "type");
                r.mVServerNum = it.count(HA_MAX_VSERVER_PER_VCLUST, "server count");
                it.cutList(readIds(it, r.mVServer, r.mVServerNum), &r.mVServerNum, "servers");
                HAAPPLOG(LOG_MIN, "VCLUST : ID[%u] Name[%s] Type[%s] VSNum[%u][%s]", r.mVCID,
                         r.mName, r.mType, r.mVServerNum,
                         joinIds(list, sizeof(list), r.mVServer, r.mVServerNum));
                break;
            }
            case kServer: {
                HaCfgVServer& r = mVServer[at];
                memcpy(r.mName, nm, sizeof(nm));
                r.mVSID = (xVServerID)it.num();
                r.mHostID = (xHostID)it.num();
                r.mBlockNum = it.count(HA_MAX_BLOCK_PER_VSERVER, "block count");
                it.cutList(readIds(it, r.mBlockID, r.mBlockNum), &r.mBlockNum, "blocks");
                // The first cluster (in list order) that names the server.
                bool found = false;
                for (xui32 c = 0; c < mVClustNum && !found; ++c)
                    for (xui32 s = 0; s < mVClust[c].mVServerNum && !found; ++s)
                        if (mVClust[c].mVServer[s] == r.mVSID) {
                            r.mVCID = mVClust[c].mVCID;
                            found = true;
                        }
                HAAPPLOG(LOG_MIN, "VSERVER : ID[%u] Name[%s] HostID[%u] VCID[%u] BlockNum[%u][%s]",
                         r.mVSID, r.mName, r.mHostID, r.mVCID, r.mBlockNum,
                         joinIds(list, sizeof(list), r.mBlockID, r.mBlockNum));
                break;
            }
            case kHost: {
                HaCfgHost& r = mHost[at];
                memcpy(r.mName, nm, sizeof(nm));
                r.mHostID = (xHostID)it.num();
                r.mBlockNum = it.count(HA_MAX_BLOCK_PER_VSERVER, "block count");
                it.cutList(readIds(it, r.mBlockID, r.mBlockNum), &r.mBlockNum, "blocks");
                HAAPPLOG(LOG_MIN, "Host : ID[%u] Name[%s] BlockNum[%u][%s]", r.mHostID, r.mName,
                         r.mBlockNum, joinIds(list, sizeof(list), r.mBlockID, r.mBlockNum));
                break;
            }
            case kVIP: {
                HaCfgVIP& r = mVIP[at];
                memcpy(r.mName, nm, sizeof(nm));
                r.mVIPID = (xui32)it.num();
                it.text(r.mIP, sizeof(r.mIP), "address");
                it.text(r.mNetmask, sizeof(r.mNetmask), "netmask");
                r.mVCID = (xVClustID)it.num();
                r.mLinkSetNum = it.count(HA_MAX_LINKSET_PER_VIP, "link-set count");
                it.cutList(readIds(it, r.mLinkSetID, r.mLinkSetNum), &r.mLinkSetNum, "link sets");
                HAAPPLOG(LOG_MIN,
                         "VIP : ID[%u] Name[%s] IP[%s] Netmask[%s] VCID[%u] LinkSetNum[%u][%s]",
                         r.mVIPID, r.mName, r.mIP, r.mNetmask, r.mVCID, r.mLinkSetNum,
                         joinIds(list, sizeof(list), r.mLinkSetID, r.mLinkSetNum));
                break;
            }
            case kLinkSet: {
                HaCfgLinkSet& r = mLinkSet[at];
                memcpy(r.mName, nm, sizeof(nm));
                r.mLinkSetID = (xui32)it.num();
                xc8 letters[HA_NAME_LEN];
                it.text(letters, sizeof(letters), "type");
                r.mType = 0;
                for (const xc8* c = letters; *c != 0; ++c) {
                    if (*c == 'G')
                        r.mType |= HA_LINKSET_TYPE_G;
                    else if (*c == 'M')
                        r.mType |= HA_LINKSET_TYPE_M;
                    else if (*c == 'I')
                        r.mType |= HA_LINKSET_TYPE_I;
                    else {
                        // The build ends here: no further link set, no block
                        // and no own host.
                        HAAPPLOG(LOG_MIN, "<%s> : invalid linkset type[%s:%c]", kWho, letters, *c);
                        return;
                    }
                }
                r.mHostID = (xHostID)it.num();
                it.text(r.mHostIP, sizeof(r.mHostIP), "address");
                it.text(r.mNetmask, sizeof(r.mNetmask), "netmask");
                r.mLinkNum = it.count(HA_CFG_MAX_LINK, "link count");
                xui32 got = 0;
                for (; got < r.mLinkNum; ++got) {
                    it.text(r.mLinkList[got], sizeof(r.mLinkList[got]), "link");
                    if (it.isShort())
                        break;
                }
                it.cutList(got, &r.mLinkNum, "links");
                ha::StrBuf b(list, sizeof(list));
                for (xui32 i = 0; i < r.mLinkNum; ++i)
                    b.add("%s:", r.mLinkList[i]);
                b.chop(':');
                HAAPPLOG(LOG_MIN,
                         "LinkSet : ID[%u] Name[%s] IP[%s] Netmask[%s] HostID[%u] LinkNum[%u][%s]",
                         r.mLinkSetID, r.mName, r.mHostIP, r.mNetmask, r.mHostID, r.mLinkNum, list);
                break;
            }
            case kBlock: {
                HaCfgBlock& r = mBlock[at];
                memcpy(r.mName, nm, sizeof(nm));
                r.mBlockID = (xBlockID)it.num();
                r.mPort = (xui16)it.num();
                HAAPPLOG(LOG_MIN, "Block : ID[%u] Name[%s] Port[%u]", r.mBlockID, r.mName, r.mPort);
                break;
            }
            }
            ++*l.count;
        }
    }

    xc8 host[64] = {0};
    gethostname(host, sizeof(host));
    host[sizeof(host) - 1] = 0;
    for (xui32 i = 0; i < mHostNum; ++i) {
        if (strcmp(mHost[i].mName, host) == 0) {
            mMyHostID = mHost[i].mHostID;
            HAAPPLOG(LOG_MIN, "MyHost[%s] HostID[%u]", host, mMyHostID);
            break;
        }
    }
}

Boolean HaConfigFromEnv::GetMyIpcID(const xc8* blk_name, xui8 inst_num, IpcID* ipcID) {
    if (ipcID == nullptr)
        return uFalse;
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

xui32 HaConfigFromEnv::GetMyVIPList(HaCfgVIP* p) {
    HaCfgVClust* mine = new (std::nothrow) HaCfgVClust[HA_CFG_MAX_VCLUST]();
    if (mine == nullptr)
        return 0;
    const xui32 vcNum = GetMyVClustList(mine);
    xui32 n = 0;
    for (xui32 c = 0; c < vcNum; ++c)
        for (xui32 v = 0; v < mVIPNum; ++v)
            if (mVIP[v].mVCID == mine[c].mVCID) {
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
    for (xui32 i = 0; i < mLinkSetNum; ++i)
        if (mLinkSet[i].mLinkSetID == linkSetID)
            return &mLinkSet[i];
    return nullptr;
}

Boolean HaConfigFromEnv::GetHostName2ID(const xc8* hostName, xHostID* hostID) {
    if (hostName == nullptr || hostID == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mHostNum; ++i)
        if (strcmp(mHost[i].mName, hostName) == 0) {
            *hostID = mHost[i].mHostID;
            return uTrue;
        }
    return uFalse;
}

Boolean HaConfigFromEnv::GetHostID2Name(xHostID hostID, xc8* hostName) {
    if (hostName == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mHostNum; ++i)
        if (mHost[i].mHostID == hostID) {
            memcpy(hostName, mHost[i].mName, strlen(mHost[i].mName) + 1);
            return uTrue;
        }
    return uFalse;
}

Boolean HaConfigFromEnv::GetBlockName2ID(const xc8* blockName, xBlockID* blockID) {
    if (blockName == nullptr || blockID == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mBlockNum; ++i)
        if (strcmp(mBlock[i].mName, blockName) == 0) {
            *blockID = mBlock[i].mBlockID;
            return uTrue;
        }
    return uFalse;
}

Boolean HaConfigFromEnv::GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) {
    if (vcID == nullptr)
        return uFalse;
    for (xui32 c = 0; c < mVClustNum; ++c)
        for (xui32 s = 0; s < mVClust[c].mVServerNum; ++s)
            if (mVClust[c].mVServer[s] == vsID) {
                *vcID = mVClust[c].mVCID;
                return uTrue;
            }
    return uFalse;
}

xui32 HaConfigFromEnv::GetHostList(HaCfgHost* p) {
    memcpy(static_cast<void*>(p), mHost, sizeof(HaCfgHost) * mHostNum);
    return mHostNum;
}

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
    for (xui32 s = 0; s < mVServerNum; ++s) {
        if (mVServer[s].mHostID != hostID)
            continue;
        for (xui32 c = 0; c < mVClustNum; ++c) {
            if (mVClust[c].mVCID != mVServer[s].mVCID)
                continue;
            if (n >= HA_CFG_MAX_VCLUST) {
                HAAPPLOG(LOG_MIN, "<%s> : more than %u clusters on host[%u]", kWho,
                         HA_CFG_MAX_VCLUST, hostID);
                return n;
            }
            p[n++] = mVClust[c];
            break;
        }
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

void HaConfigFromEnv::GetMaxCapa(xui32* vclustNum, xui32* vserverNum, xui32* vipNum) {
    if (vclustNum)
        *vclustNum = 512;
    if (vserverNum)
        *vserverNum = 1024;
    if (vipNum)
        *vipNum = 1024;
}

HaCfgVClust* HaConfigFromEnv::GetVClust(xVClustID clustID) {
    for (xui32 i = 0; i < mVClustNum; ++i)
        if (mVClust[i].mVCID == clustID)
            return &mVClust[i];
    return nullptr;
}
