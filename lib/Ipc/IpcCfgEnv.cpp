// The environment topology source. The constructor reads every list
// variable once; the look-ups then answer from the tables alone, each
// taking the first record that matches in table order.
//
// The values come from whoever started the process, so nothing in them is
// trusted to fit: a record whose name is over 63 characters, that finds its
// table full, whose variable is missing or whose fixed fields are missing or
// not numbers is skipped; a text is cut to its field; a list count is
// clamped to the record's room and to the entries really present. Each of
// these writes a MIN line.
#include "IpcCfg.h"

#include "IpcLog.h"
#include "IpcUtil.h"
#include "ULog.h"
#include "UStr.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

const xc8* const kWho = "IpcConfigFromEnv";

// A whole word as a signed decimal number.
bool wordToNum(const xc8* w, size_t len, long* out) {
    xc8 tmp[32];
    if (len == 0 || len >= sizeof(tmp))
        return false;
    memcpy(tmp, w, len);
    tmp[len] = 0;
    errno = 0;
    char* end = nullptr;
    long v = strtol(tmp, &end, 10);
    if (errno != 0 || end == tmp || *end != 0)
        return false;
    *out = v;
    return true;
}

// The fields of one per-name variable, read in order. A failed fixed field
// marks the record bad (it is skipped); a failed list entry ends the list.
class Fields {
  public:
    Fields(const xc8* var, const xc8* value) : mVar(var), mWords(value), mBad(false) {}

    long num(const xc8* field) {
        const xc8* w = nullptr;
        size_t n = 0;
        long v = 0;
        if (mBad)
            return 0;
        if (!mWords.next(&w, &n)) {
            IPCLOG(LOG_MIN, "<%s> %s : %s missing, record skipped", kWho, mVar, field);
            mBad = true;
        } else if (!wordToNum(w, n, &v)) {
            IPCLOG(LOG_MIN, "<%s> %s : %s[%.*s] not a number, record skipped", kWho, mVar, field,
                   (int)n, w);
            mBad = true;
        }
        return v;
    }
    // A word into a field of width bytes (width - 1 characters at most).
    void text(xc8* out, size_t width, const xc8* field) {
        const xc8* w = nullptr;
        size_t n = 0;
        memset(out, 0, width);
        if (mBad)
            return;
        if (!mWords.next(&w, &n)) {
            IPCLOG(LOG_MIN, "<%s> %s : %s missing, record skipped", kWho, mVar, field);
            mBad = true;
            return;
        }
        copyCut(out, width, w, n, field);
    }
    // A list count: negative reads as 0, above cap is clamped.
    xui32 count(xui32 cap, const xc8* field) {
        long c = num(field);
        if (mBad)
            return 0;
        if (c < 0 || (unsigned long)c > cap) {
            const xui32 to = c < 0 ? 0 : cap;
            IPCLOG(LOG_MIN, "<%s> %s : %s(%ld) clamped to %u", kWho, mVar, field, c, to);
            return to;
        }
        return (xui32)c;
    }
    // The next list entry; false (with a line) when it is missing or, for a
    // number, not one.
    bool entryNum(long* v, xui32 idx, xui32 cnt, const xc8* field) {
        const xc8* w = nullptr;
        size_t n = 0;
        if (!mWords.next(&w, &n)) {
            IPCLOG(LOG_MIN, "<%s> %s : %u of %u %s present, count cut", kWho, mVar, idx, cnt,
                   field);
            return false;
        }
        if (!wordToNum(w, n, v)) {
            IPCLOG(LOG_MIN, "<%s> %s : %s[%.*s] not a number, count cut to %u", kWho, mVar, field,
                   (int)n, w, idx);
            return false;
        }
        return true;
    }
    bool entryText(xc8* out, size_t width, xui32 idx, xui32 cnt, const xc8* field) {
        const xc8* w = nullptr;
        size_t n = 0;
        if (!mWords.next(&w, &n)) {
            IPCLOG(LOG_MIN, "<%s> %s : %u of %u %s present, count cut", kWho, mVar, idx, cnt,
                   field);
            return false;
        }
        memset(out, 0, width);
        copyCut(out, width, w, n, field);
        return true;
    }
    bool bad() const { return mBad; }

  private:
    void copyCut(xc8* out, size_t width, const xc8* w, size_t n, const xc8* field) {
        const size_t k = n < width - 1 ? n : width - 1;
        memcpy(out, w, k);
        out[k] = 0;
        if (k < n)
            IPCLOG(LOG_MIN, "<%s> %s : %s[%.*s] cut to %u characters", kWho, mVar, field, (int)n, w,
                   (unsigned)k);
    }

    const xc8* mVar;
    UStrWords mWords;
    bool mBad;
};

// Reads up to cnt ids; returns how many were present.
template <class T> xui32 readIds(Fields& f, T* ids, xui32 cnt, const xc8* field) {
    for (xui32 i = 0; i < cnt; ++i) {
        long v = 0;
        if (!f.entryNum(&v, i, cnt, field))
            return i;
        ids[i] = (T)v;
    }
    return cnt;
}

// The list text of a summary line: entries joined by ':' in a 128-byte
// field. A text that does not fit ends at the last whole entry, then "...".
class ListText {
  public:
    ListText() : mLen(0) { mBuf[0] = 0; }
    void addNum(unsigned v) {
        xc8 one[16];
        snprintf(one, sizeof(one), mLen ? ":%u" : "%u", v);
        add(one);
    }
    void addText(const xc8* s) {
        xc8 one[IPC_CFG_IPADDR_LEN + 2];
        snprintf(one, sizeof(one), mLen ? ":%s" : "%s", s);
        add(one);
    }
    const xc8* str() {
        if (mLen < IPC_CFG_LIST_TEXT_LEN)
            return mBuf;
        // Keep the separator: "7:9:..." (at most 127 characters).
        size_t cut = IPC_CFG_LIST_TEXT_LEN - 5;
        while (cut > 0 && mBuf[cut] != ':')
            --cut;
        const size_t at = mBuf[cut] == ':' ? cut + 1 : 0;
        memcpy(mBuf + at, "...", 4);
        mLen = at + 3;
        return mBuf;
    }

  private:
    void add(const xc8* s) {
        const size_t n = strlen(s);
        if (mLen + n >= sizeof(mBuf))
            return; // far past what the line shows
        memcpy(mBuf + mLen, s, n + 1);
        mLen += n;
    }
    xc8 mBuf[IPC_CFG_LIST_TEXT_LEN * 2];
    size_t mLen;
};

template <size_t W> void copyName(xc8 (&dst)[W], const xc8* src) {
    memset(dst, 0, W);
    snprintf(dst, W, "%s", src);
}

} // namespace

IpcConfigFromEnv::IpcConfigFromEnv() {
    mParse();
}

IpcConfigFromEnv* IpcConfigFromEnv::create() {
    return new (std::nothrow) IpcConfigFromEnv();
}

void IpcConfigFromEnv::mParse() {
    mMyHostID = 0;
    mIsValid = uFalse;
    mVClustNum = mVServerNum = mVIPNum = mHostNum = mLinkSetNum = mBlockNum = mParamNum = 0;
    memset(mVClust, 0, sizeof(mVClust));
    memset(mVServer, 0, sizeof(mVServer));
    memset(mVIP, 0, sizeof(mVIP));
    memset(mHost, 0, sizeof(mHost));
    memset(mLinkSet, 0, sizeof(mLinkSet));
    memset(mBlock, 0, sizeof(mBlock));
    memset(mParam, 0, sizeof(mParam));

    enum Kind { kClust, kServer, kHost, kVIP, kLinkSet, kBlock, kParam };
    struct ListDef {
        Kind kind;
        const xc8* var;
        const xc8* shown; // the name its INFO line gives
        const xc8* prefix;
        xui32 cap;
        xui32* count;
    };
    // Clusters first: each server takes its cluster from their lists.
    const ListDef lists[] = {
        {kClust, "X_CLUST_L", "X_CLUST_L", "C_", IPC_CFG_MAX_VCLUST, &mVClustNum},
        {kServer, "X_SERVER_L", "X_SERVER_L", "S_", IPC_CFG_MAX_VSERVER, &mVServerNum},
        {kHost, "X_HOST_L", "X_HOST_L", "H_", IPC_CFG_MAX_HOST, &mHostNum},
        {kVIP, "X_VIP_L", "X_VIP_L", "V_", IPC_CFG_MAX_VIP, &mVIPNum},
        {kLinkSet, "X_LINKSET_L", "X_INKSETt_L", "LS_", IPC_CFG_MAX_LINKSET, &mLinkSetNum},
        {kBlock, "X_BLOCK_L", "X_BLOCK_L", "B_", IPC_CFG_MAX_BLOCK, &mBlockNum},
        {kParam, "X_PARAM_L", "X_PARAM_L", "P_", IPC_CFG_MAX_PARAM, &mParamNum},
    };

    for (const ListDef& l : lists) {
        const xc8* names = getenv(l.var);
        IPCLOG(LOG_INFO, "%s = %s", l.shown, names != nullptr ? names : "");
        UStrWords walk(names);
        const xc8* w = nullptr;
        size_t len = 0;
        while (walk.next(&w, &len)) {
            if (len >= IPC_CFG_NAME_LEN) {
                IPCLOG(LOG_MIN, "<%s> %s : name[%.*s] longer than %u characters, skipped", kWho,
                       l.var, (int)len, w, IPC_CFG_NAME_LEN - 1);
                continue;
            }
            xc8 name[IPC_CFG_NAME_LEN] = {0};
            memcpy(name, w, len);
            if (*l.count >= l.cap) {
                IPCLOG(LOG_MIN, "<%s> %s : table full (%u records), [%s] skipped", kWho, l.var,
                       l.cap, name);
                continue;
            }
            xc8 var[IPC_CFG_NAME_LEN + 8];
            snprintf(var, sizeof(var), "%s%s", l.prefix, name);
            const xc8* value = getenv(var);
            IPCLOG(LOG_INFO, "%s = %s", var, value != nullptr ? value : "");
            if (value == nullptr) {
                IPCLOG(LOG_MIN, "<%s> %s : not set, [%s] skipped", kWho, var, name);
                continue;
            }
            Fields f(var, value);
            ListText lt;
            const xui32 at = *l.count;
            switch (l.kind) {
            case kClust: {
                IpcCfgVClust& r = mVClust[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                r.mVCID = (xVClustID)f.num("cluster id");
                f.text(r.mType, sizeof(r.mType), "type");
                r.mVServerNum = f.count(IPC_CFG_MAX_VSERVER_PER_VCLUST, "server count");
                if (f.bad())
                    continue;
                r.mVServerNum = readIds(f, r.mVServer, r.mVServerNum, "servers");
                for (xui32 i = 0; i < r.mVServerNum; ++i)
                    lt.addNum(r.mVServer[i]);
                IPCLOG(LOG_MIN, "VCLUST : ID[%u] Name[%s] Type[%s] VSNum[%u][%s]", r.mVCID, r.mName,
                       r.mType, r.mVServerNum, lt.str());
                break;
            }
            case kServer: {
                IpcCfgVServer& r = mVServer[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                r.mVSID = (xVServerID)f.num("server id");
                r.mHostID = (xHostID)f.num("host id");
                r.mBlockNum = f.count(IPC_CFG_MAX_BLOCK, "block count");
                if (f.bad())
                    continue;
                r.mBlockNum = readIds(f, r.mBlockID, r.mBlockNum, "blocks");
                // A server no cluster lists keeps cluster id 0.
                xVClustID vc = 0;
                if (GetVClustIDByVServerID(r.mVSID, &vc))
                    r.mVCID = vc;
                for (xui32 i = 0; i < r.mBlockNum; ++i)
                    lt.addNum(r.mBlockID[i]);
                IPCLOG(LOG_MIN, "VSERVER : ID[%u] Name[%s] HostID[%u] VCID[%u] BlockNum[%u][%s]",
                       r.mVSID, r.mName, r.mHostID, r.mVCID, r.mBlockNum, lt.str());
                break;
            }
            case kHost: {
                IpcCfgHost& r = mHost[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                r.mHostID = (xHostID)f.num("host id");
                r.mBlockNum = f.count(IPC_CFG_MAX_BLOCK, "block count");
                if (f.bad())
                    continue;
                r.mBlockNum = readIds(f, r.mBlockID, r.mBlockNum, "blocks");
                for (xui32 i = 0; i < r.mBlockNum; ++i)
                    lt.addNum(r.mBlockID[i]);
                IPCLOG(LOG_MIN, "Host : ID[%u] Name[%s] BlockNum[%u][%s]", r.mHostID, r.mName,
                       r.mBlockNum, lt.str());
                break;
            }
            case kVIP: {
                IpcCfgVIP& r = mVIP[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                r.mVIPID = (xui32)f.num("vip id");
                f.text(r.mIP, sizeof(r.mIP), "address");
                f.text(r.mNetmask, sizeof(r.mNetmask), "netmask");
                r.mVCID = (xVClustID)f.num("cluster id");
                r.mLinkSetNum = f.count(IPC_CFG_MAX_LINKSET_PER_VIP, "link-set count");
                if (f.bad())
                    continue;
                r.mLinkSetNum = readIds(f, r.mLinkSetID, r.mLinkSetNum, "link sets");
                for (xui32 i = 0; i < r.mLinkSetNum; ++i)
                    lt.addNum(r.mLinkSetID[i]);
                IPCLOG(LOG_MIN,
                       "VIP : ID[%u] Name[%s] IP[%s] Netmask[%s] VCID[%u] LinkSetNum[%u][%s]",
                       r.mVIPID, r.mName, r.mIP, r.mNetmask, r.mVCID, r.mLinkSetNum, lt.str());
                break;
            }
            case kLinkSet: {
                IpcCfgLinkSet& r = mLinkSet[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                r.mLinkSetID = (xui32)f.num("link-set id");
                r.mHostID = (xHostID)f.num("host id");
                f.text(r.mHostIP, sizeof(r.mHostIP), "address");
                f.text(r.mNetmask, sizeof(r.mNetmask), "netmask");
                r.mLinkNum = f.count(IPC_CFG_MAX_LINK, "link count");
                if (f.bad())
                    continue;
                xui32 got = 0;
                while (got < r.mLinkNum && f.entryText(r.mLinkList[got], sizeof(r.mLinkList[got]),
                                                       got, r.mLinkNum, "links"))
                    ++got;
                r.mLinkNum = got;
                for (xui32 i = 0; i < r.mLinkNum; ++i)
                    lt.addText(r.mLinkList[i]);
                IPCLOG(LOG_MIN,
                       "LinkSet : ID[%u] Name[%s] IP[%s] Netmask[%s] HostID[%u] LinkNum[%u][%s]",
                       r.mLinkSetID, r.mName, r.mHostIP, r.mNetmask, r.mHostID, r.mLinkNum,
                       lt.str());
                break;
            }
            case kBlock: {
                IpcCfgBlock& r = mBlock[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                r.mBlockID = (xBlockID)f.num("block id");
                r.mPort = (xui16)f.num("port");
                r.mMaxInst = (xui32)f.num("maximum instance");
                if (f.bad())
                    continue;
                IPCLOG(LOG_MIN, "Block : ID[%u] Name[%s] Port[%u] MaxInst[%u]", r.mBlockID, r.mName,
                       r.mPort, r.mMaxInst);
                break;
            }
            case kParam: {
                IpcCfgParam& r = mParam[at];
                memset(&r, 0, sizeof(r));
                copyName(r.mName, name);
                f.text(r.mValue, sizeof(r.mValue), "value");
                if (f.bad())
                    continue;
                IPCLOG(LOG_MIN, "Param : Name[%s] Value[%s]", r.mName, r.mValue);
                break;
            }
            }
            ++*l.count;
        }
    }

    xc8 host[64] = {0};
    gethostname(host, sizeof(host) - 1);
    for (xui32 i = 0; i < mHostNum; ++i) {
        if (strcmp(mHost[i].mName, host) == 0) {
            mMyHostID = mHost[i].mHostID;
            IPCLOG(LOG_MIN, "MyHost[%s] HostID[%u]", host, mMyHostID);
            mIsValid = uTrue;
            break;
        }
    }
}

// ------------------------------------------------------------ record searches

IpcCfgBlock* IpcConfigFromEnv::mFindBlock(xBlockID blkID) {
    for (xui32 i = 0; i < mBlockNum; ++i)
        if (mBlock[i].mBlockID == blkID)
            return &mBlock[i];
    return nullptr;
}

IpcCfgBlock* IpcConfigFromEnv::mFindBlock(const xc8* name) {
    if (name == nullptr)
        return nullptr;
    for (xui32 i = 0; i < mBlockNum; ++i)
        if (strcmp(mBlock[i].mName, name) == 0)
            return &mBlock[i];
    return nullptr;
}

IpcCfgHost* IpcConfigFromEnv::mFindHost(xHostID hostID) {
    for (xui32 i = 0; i < mHostNum; ++i)
        if (mHost[i].mHostID == hostID)
            return &mHost[i];
    return nullptr;
}

IpcCfgVServer* IpcConfigFromEnv::mFindVServer(xVServerID vsid) {
    for (xui32 i = 0; i < mVServerNum; ++i)
        if (mVServer[i].mVSID == vsid)
            return &mVServer[i];
    return nullptr;
}

IpcCfgVClust* IpcConfigFromEnv::mFindVClust(xVClustID vcid) {
    for (xui32 i = 0; i < mVClustNum; ++i)
        if (mVClust[i].mVCID == vcid)
            return &mVClust[i];
    return nullptr;
}

IpcCfgVClust* IpcConfigFromEnv::mVClustOfVServer(xVServerID vsid) {
    xVClustID vc = 0;
    return GetVClustIDByVServerID(vsid, &vc) ? mFindVClust(vc) : nullptr;
}

Boolean IpcConfigFromEnv::GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) {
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

void IpcConfigFromEnv::DumpVClust() {
    for (xui32 c = 0; c < mVClustNum; ++c) {
        const IpcCfgVClust& r = mVClust[c];
        ListText lt;
        for (xui32 i = 0; i < r.mVServerNum; ++i)
            lt.addNum(r.mVServer[i]);
        IPCLOG(LOG_MIN, "VCLUST : ID[%u] Name[%s] Type[%s] VSNum[%u][%s]", r.mVCID, r.mName,
               r.mType, r.mVServerNum, lt.str());
    }
}

// ------------------------------------------------------------ look-ups

Boolean IpcConfigFromEnv::BlkName2ID(const xc8* blkName, xBlockID* blkID) {
    IpcCfgBlock* b = mFindBlock(blkName);
    if (b == nullptr || blkID == nullptr)
        return uFalse;
    *blkID = b->mBlockID;
    return uTrue;
}

Boolean IpcConfigFromEnv::BlkID2Name(xBlockID blkID, xc8* blkName) {
    IpcCfgBlock* b = mFindBlock(blkID);
    if (b == nullptr || blkName == nullptr)
        return uFalse;
    memcpy(blkName, b->mName, strlen(b->mName) + 1);
    return uTrue;
}

Boolean IpcConfigFromEnv::GetMyIpcID(const char* blkName, xuc8 inst, IpcID* ipcID) {
    if (ipcID == nullptr)
        return uFalse;
    ipcID->ipcid_s.mHostID = mMyHostID;
    xBlockID b = 0;
    if (!BlkName2ID(blkName, &b))
        return uFalse;
    ipcID->ipcid_s.mBlkID = b;
    ipcID->ipcid_s.mInstID = inst;
    return uTrue;
}

Boolean IpcConfigFromEnv::HostID2Name(IpcID ipcID, char* hname) {
    return HostID2Name((xHostID)ipcID.ipcid_s.mHostID, hname);
}

Boolean IpcConfigFromEnv::HostID2Name(xHostID hostID, char* hname) {
    IpcCfgHost* h = mFindHost(hostID);
    if (h == nullptr || hname == nullptr)
        return uFalse;
    memcpy(hname, h->mName, strlen(h->mName) + 1);
    return uTrue;
}

Boolean IpcConfigFromEnv::HostName2ID(const xc8* hname, xHostID* hostID) {
    if (hname == nullptr || hostID == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mHostNum; ++i)
        if (strcmp(mHost[i].mName, hname) == 0) {
            *hostID = mHost[i].mHostID;
            return uTrue;
        }
    return uFalse;
}

Boolean IpcConfigFromEnv::VirServerName2ID(const xc8* vsname, xVServerID* vsid) {
    if (vsname == nullptr || vsid == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mVServerNum; ++i)
        if (strcmp(mVServer[i].mName, vsname) == 0) {
            *vsid = mVServer[i].mVSID;
            return uTrue;
        }
    return uFalse;
}

Boolean IpcConfigFromEnv::VirClustName2ID(const xc8* vcname, xVClustID* vcid) {
    if (vcname == nullptr || vcid == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mVClustNum; ++i)
        if (strcmp(mVClust[i].mName, vcname) == 0) {
            *vcid = mVClust[i].mVCID;
            return uTrue;
        }
    return uFalse;
}

Boolean IpcConfigFromEnv::GetBlkID2Port(xBlockID blkID, xui16* port, xuc8 inst) {
    IpcCfgBlock* b = mFindBlock(blkID);
    if (b == nullptr || port == nullptr)
        return uFalse;
    *port = (xui16)(b->mPort + inst);
    return uTrue;
}

Boolean IpcConfigFromEnv::GetParamValue(const xc8* pname, xc8* pval) {
    if (pname == nullptr || pval == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mParamNum; ++i)
        if (strcmp(mParam[i].mName, pname) == 0) {
            memcpy(pval, mParam[i].mValue, strlen(mParam[i].mValue) + 1);
            return uTrue;
        }
    return uFalse;
}

Boolean IpcConfigFromEnv::GetInstMaxOfBlk(IpcPhysicalID phID, int* max) {
    if (phID.u.mChoice != IpcAddrChoice_Physical) {
        IPCLOG(LOG_MIN, "GetInstMaxOfBlk : invalid address choice[%s]",
               ipcUtilAddrChoice2Str((EnumIpcAddrChoice)phID.u.mChoice));
        return uFalse;
    }
    return GetInstMaxOfBlk((xBlockID)phID.u.mBlkID, max);
}

Boolean IpcConfigFromEnv::GetInstMaxOfBlk(xBlockID blkID, int* max) {
    IpcCfgBlock* b = mFindBlock(blkID);
    if (b == nullptr || max == nullptr)
        return uFalse;
    *max = (int)b->mMaxInst;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetInstMaxOfBlk(const char* blkName, int* max) {
    IpcCfgBlock* b = mFindBlock(blkName);
    if (b == nullptr || max == nullptr)
        return uFalse;
    *max = (int)b->mMaxInst;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetHostList(xHostID* hostList, xui32* hostNum) {
    if (hostList == nullptr || hostNum == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mHostNum; ++i)
        hostList[i] = mHost[i].mHostID;
    *hostNum = mHostNum;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetHostList4BlockID(xBlockID blkID, xHostID* hostList, xui32* hostNum) {
    if (hostList == nullptr || hostNum == nullptr)
        return uFalse;
    xui32 n = 0;
    for (xui32 i = 0; i < mHostNum; ++i) {
        const IpcCfgHost& h = mHost[i];
        // A block listed twice on one host still names the host once.
        for (xui32 k = 0; k < h.mBlockNum; ++k)
            if (h.mBlockID[k] == blkID) {
                hostList[n++] = h.mHostID;
                break;
            }
    }
    *hostNum = n;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetBlockList4HostID(xHostID hostID, xBlockID* blkList, xui32* blkNum) {
    IpcCfgHost* h = mFindHost(hostID);
    if (h == nullptr || blkList == nullptr || blkNum == nullptr)
        return uFalse;
    memcpy(blkList, h->mBlockID, h->mBlockNum);
    *blkNum = h->mBlockNum;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetVServerList4BlockID(xBlockID blkID, xVServerID* vsList, xui32* vsNum) {
    if (vsList == nullptr || vsNum == nullptr)
        return uFalse;
    xui32 n = 0;
    for (xui32 i = 0; i < mVServerNum; ++i) {
        const IpcCfgVServer& s = mVServer[i];
        for (xui32 k = 0; k < s.mBlockNum; ++k)
            if (s.mBlockID[k] == blkID) {
                vsList[n++] = s.mVSID;
                break;
            }
    }
    *vsNum = n;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetVClustList4BlockID(xBlockID blkID, xVClustID* vcList, xui32* vcNum) {
    if (vcList == nullptr || vcNum == nullptr)
        return uFalse;
    xui32 n = 0;
    for (xui32 i = 0; i < mVServerNum; ++i) {
        const IpcCfgVServer& s = mVServer[i];
        bool carries = false;
        for (xui32 k = 0; k < s.mBlockNum && !carries; ++k)
            carries = s.mBlockID[k] == blkID;
        xVClustID vc = 0;
        if (!carries || !GetVClustIDByVServerID(s.mVSID, &vc))
            continue;
        bool seen = false;
        for (xui32 k = 0; k < n && !seen; ++k)
            seen = vcList[k] == vc;
        if (!seen)
            vcList[n++] = vc;
    }
    *vcNum = n;
    return uTrue;
}

Boolean IpcConfigFromEnv::VirClustID2ActHostID(xVClustID vcid, xHostID* hostID) {
    IpcCfgVClust* c = mFindVClust(vcid);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "VirClustID2ActHostID : not found virtual clust[%u]", vcid);
        return uFalse;
    }
    if (c->mVServerNum == 0) {
        IPCLOG(LOG_MIN, "VirClustID2ActHostID : virtual clust[%u] have no virtual server", vcid);
        return uFalse;
    }
    return VirServerID2HostID(c->mVServer[0], hostID);
}

Boolean IpcConfigFromEnv::VirClustID2SByHostID(xVClustID vcid, xHostID* hostID) {
    IpcCfgVClust* c = mFindVClust(vcid);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "VirClustID2SByHostID : not found virtual clust[%u]", vcid);
        return uFalse;
    }
    if (c->mVServerNum != 2) {
        IPCLOG(LOG_MIN, "VirClustID2SByHostID : virtual clust[%u] have no standby", vcid);
        return uFalse;
    }
    return VirServerID2HostID(c->mVServer[1], hostID);
}

Boolean IpcConfigFromEnv::VirClustID2VirServerID(IpcAddrChoice choice, xVClustID vcid,
                                                 xVServerID* vsid, xui32* vsnum) {
    bool act = false, sby = false;
    switch (choice) {
    case IpcAddrChoice_VirClustAct:
        act = true;
        break;
    case IpcAddrChoice_VirClustSBy:
        sby = true;
        break;
    case IpcAddrChoice_VirClustAll:
        act = sby = true;
        break;
    default:
        IPCLOG(LOG_MIN, "VirClustID2VirServerID : not supported choice[%s]",
               ipcUtilAddrChoice2Str(choice));
        return uFalse;
    }
    if (vsid == nullptr || vsnum == nullptr)
        return uFalse;
    DumpVClust();
    xui32 n = 0;
    IpcCfgVClust* c = mFindVClust(vcid);
    if (c != nullptr) {
        // A cluster configured without servers has no active one to report.
        if (act && c->mVServerNum >= 1) {
            vsid[n++] = c->mVServer[0];
            IPCLOG(LOG_DEB3, "VirClustID2VirServerID : active virtual server[%u] for cluster[%u]",
                   c->mVServer[0], vcid);
        }
        if (sby && c->mVServerNum == 2) {
            vsid[n++] = c->mVServer[1];
            IPCLOG(LOG_DEB3, "VirClustID2VirServerID : sby virtual server[%u] for cluster[%u]",
                   c->mVServer[1], vcid);
        }
    }
    *vsnum = n;
    return uTrue;
}

Boolean IpcConfigFromEnv::VirServerID2HostID(xVServerID vsid, xHostID* hostID) {
    IpcCfgVServer* s = mFindVServer(vsid);
    if (s == nullptr || hostID == nullptr)
        return uFalse;
    *hostID = s->mHostID;
    return uTrue;
}

Boolean IpcConfigFromEnv::IsActVirServer(xVServerID vsid) {
    IpcCfgVClust* c = mVClustOfVServer(vsid);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "IsActVirServer : get virtual clusterID for virtual server[%u]", vsid);
        return uFalse;
    }
    return c->mVServerNum >= 1 && c->mVServer[0] == vsid ? uTrue : uFalse;
}

Boolean IpcConfigFromEnv::IsSByVirServer(xVServerID vsid) {
    IpcCfgVClust* c = mVClustOfVServer(vsid);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "IsSByVirServer : get virtual clusterID for virtual server[%u]", vsid);
        return uFalse;
    }
    return c->mVServerNum == 2 && c->mVServer[1] == vsid ? uTrue : uFalse;
}

Boolean IpcConfigFromEnv::GetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum) {
    if (vsList == nullptr || vsNum == nullptr)
        return uFalse;
    xui32 n = 0;
    for (xui32 i = 0; i < mVServerNum; ++i)
        if (mVServer[i].mHostID == hostID)
            vsList[n++] = mVServer[i].mVSID;
    *vsNum = n;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetAllVServerList(xVServerID* vsList, xui32* vsNum) {
    if (vsList == nullptr || vsNum == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mVServerNum; ++i)
        vsList[i] = mVServer[i].mVSID;
    *vsNum = mVServerNum;
    return uTrue;
}

Boolean IpcConfigFromEnv::GetBlockList4VServerID(xVServerID vsid, xBlockID* blkList,
                                                 xui32* blkNum) {
    IpcCfgVServer* s = mFindVServer(vsid);
    if (s == nullptr || blkList == nullptr || blkNum == nullptr)
        return uFalse;
    memcpy(blkList, s->mBlockID, s->mBlockNum);
    *blkNum = s->mBlockNum;
    return uTrue;
}

// The host's name stands in for its address. The name goes in whole or not
// at all: a cut name would be a wrong address.
Boolean IpcConfigFromEnv::mHostName2Buf(xHostID hostID, xc8* buf, xi32 size, const char* who) {
    IpcCfgHost* h = mFindHost(hostID);
    if (h == nullptr)
        return uTrue; // nothing known: the buffer stays as it was
    const size_t n = strlen(h->mName);
    if (buf == nullptr || size <= 0 || (size_t)size <= n) {
        IPCLOG(LOG_MIN, "%s : host[%u] name[%s] does not fit the buffer(%d)", who, hostID, h->mName,
               (int)size);
        return uFalse;
    }
    memcpy(buf, h->mName, n + 1);
    return uTrue;
}

Boolean IpcConfigFromEnv::HostID2IpcAddr(xHostID hostID, BkIPvMode*, xc8* ipcAddr,
                                         xi32 ipcAddrLen) {
    IPCAPPLOG(LOG_MIN,
              "IpcConfigFromEnv::HostName2IpcAddr IpcConfigFromEnv can't support multi-linkset");
    return mHostName2Buf(hostID, ipcAddr, ipcAddrLen, "HostID2IpcAddr");
}

Boolean IpcConfigFromEnv::HostID2McLocAddr(xHostID hostID, BkIPvMode*, xc8* mcLocAddr,
                                           xi32 mcLocAddrLen) {
    IPCAPPLOG(LOG_MIN,
              "IpcConfigFromEnv::HostID2McLocAddr IpcConfigFromEnv can't support multi-linkset");
    return mHostName2Buf(hostID, mcLocAddr, mcLocAddrLen, "HostID2McLocAddr");
}
