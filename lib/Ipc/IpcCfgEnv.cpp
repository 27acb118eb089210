// The environment topology source. The constructor reads every list
// variable once, through the configuration client's reader (ScfgEnvTopo.h)
// with this library's texts; the look-ups then answer from the tables alone,
// each taking the first record that matches in table order.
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
#include "ScfgEnvTopo.h"

#include <cstring>
#include <new>

namespace {

// Every line of the reader, under this library's module bit, with this file
// as its source.
const auto kLine = [](xui32 lev, const xc8* fmt, auto... a) { IPCLOG(lev, fmt, a...); };

// Filled by position, so the order must follow the members of ScfgEnvTexts exactly. The formats
// are a contract with the reader, which supplies the arguments: a changed conversion has to match
// what it passes. One format numbers its arguments because it prints them in another order than
// they arrive: with a fourth argument of 4 and a fifth of 3 it says "3 of 4". Once one conversion
// in a string is numbered, all of them must be.
const ScfgEnvTexts kTexts = {
    "IpcConfigFromEnv",
    "X_INKSETt_L",
    "Block : ID[%u] Name[%s] Port[%u] MaxInst[%u]",
    "<%s> %s : name[%.*s] longer than %u characters, skipped",
    "<%s> %s : table full (%u records), [%.*s] skipped",
    "<%s> %s : not set, [%s] skipped",
    "<%s> %s : %s[%.*s] cut to %u characters",
    "<%s> %s : %s(%ld) clamped to %u",
    "<%1$s> %2$s : %5$u of %4$u %3$s present, count cut",
    "links",
    nullptr, // link sets carry no type letters here
    IPC_CFG_LIST_TEXT_LEN,
    true, // a missing or malformed fixed field skips its record
    "<%s> %s : %s missing, record skipped",
    "<%s> %s : %s[%.*s] not a number, record skipped",
    "<%s> %s : %s[%.*s] not a number, count cut to %u",
};

} // namespace

// The reader fills the tables of this object through the reference, and its overall result is kept
// in mIsValid. The look-ups do not test that flag; they depend on the table counts alone.
IpcConfigFromEnv::IpcConfigFromEnv() {
    mIsValid = scfgEnvRead(*this, kTexts, kLine) ? uTrue : uFalse;
}

// Returns null only when memory is short. A reading that failed still gives an object, with
// mIsValid set to uFalse, and the caller owns it.
IpcConfigFromEnv* IpcConfigFromEnv::create() {
    return new (std::nothrow) IpcConfigFromEnv();
}

// ------------------------------------------------------------ record searches

IpcCfgBlock* IpcConfigFromEnv::mFindBlock(xBlockID blkID) {
    // The search is limited to the records in use by the count and compares the member named by
    // the pointer. The result is null when no record has the ID, which each caller has to test;
    // the three searches below work the same way.
    return scfgEnvFind(mBlock, mBlockNum, &IpcCfgBlock::mBlockID, blkID);
}

IpcCfgHost* IpcConfigFromEnv::mFindHost(xHostID hostID) {
    return scfgEnvFind(mHost, mHostNum, &IpcCfgHost::mHostID, hostID);
}

IpcCfgVServer* IpcConfigFromEnv::mFindVServer(xVServerID vsid) {
    return scfgEnvFind(mVServer, mVServerNum, &IpcCfgVServer::mVSID, vsid);
}

IpcCfgVClust* IpcConfigFromEnv::mFindVClust(xVClustID vcid) {
    return scfgEnvFind(mVClust, mVClustNum, &IpcCfgVClust::mVCID, vcid);
}

// Goes from a server to its cluster in two steps, first the cluster's ID and then the record with
// that ID. Null means that the server is in no cluster.
IpcCfgVClust* IpcConfigFromEnv::mVClustOfVServer(xVServerID vsid) {
    xVClustID vc = 0;
    return GetVClustIDByVServerID(vsid, &vc) ? mFindVClust(vc) : nullptr;
}

Boolean IpcConfigFromEnv::GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) {
    // Membership is stored in the cluster records, not in the server records, so the answer comes
    // from searching the clusters' server lists.
    const IpcCfgVClust* c = scfgEnvClustOf(mVClust, mVClustNum, vsID);
    if (c == nullptr || vcID == nullptr)
        return uFalse;
    *vcID = c->mVCID;
    return uTrue;
}

// Writes one line for each cluster through the shared reader. VirClustID2VirServerID calls it on
// every request with valid arguments, so its volume grows with both the table and the number of
// look-ups.
void IpcConfigFromEnv::DumpVClust() {
    for (xui32 c = 0; c < mVClustNum; ++c)
        scfgEnvVClustLine(mVClust[c], kTexts, kLine);
}

// ------------------------------------------------------------ look-ups

Boolean IpcConfigFromEnv::BlkName2ID(const xc8* blkName, xBlockID* blkID) {
    // A missing record and a null output pointer give the same silent uFalse, and the output is
    // left unchanged. Most look-ups below keep to this and, unlike the client-backed source, write
    // no line.
    IpcCfgBlock* b = scfgEnvFindName(mBlock, mBlockNum, blkName);
    if (b == nullptr || blkID == nullptr)
        return uFalse;
    *blkID = b->mBlockID;
    return uTrue;
}

Boolean IpcConfigFromEnv::BlkID2Name(xBlockID blkID, xc8* blkName) {
    IpcCfgBlock* b = mFindBlock(blkID);
    if (b == nullptr || blkName == nullptr)
        return uFalse;
    // The copy includes the terminator. Names over 63 characters never enter the tables, so a
    // buffer of 64 is enough for any block name, and likewise for the host names below.
    memcpy(blkName, b->mName, strlen(b->mName) + 1);
    return uTrue;
}

Boolean IpcConfigFromEnv::GetMyIpcID(const char* blkName, xuc8 inst, IpcID* ipcID) {
    if (ipcID == nullptr)
        return uFalse;
    // The host part is written before the block is looked up, so after uFalse for an unknown block
    // ipcID already holds this host with its old block and instance. Only these three parts are
    // set; whatever else the ID contains remains the caller's.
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
    const IpcCfgHost* h = scfgEnvFindName(mHost, mHostNum, hname);
    if (h == nullptr || hostID == nullptr)
        return uFalse;
    *hostID = h->mHostID;
    return uTrue;
}

Boolean IpcConfigFromEnv::VirServerName2ID(const xc8* vsname, xVServerID* vsid) {
    const IpcCfgVServer* s = scfgEnvFindName(mVServer, mVServerNum, vsname);
    if (s == nullptr || vsid == nullptr)
        return uFalse;
    *vsid = s->mVSID;
    return uTrue;
}

Boolean IpcConfigFromEnv::VirClustName2ID(const xc8* vcname, xVClustID* vcid) {
    const IpcCfgVClust* c = scfgEnvFindName(mVClust, mVClustNum, vcname);
    if (c == nullptr || vcid == nullptr)
        return uFalse;
    *vcid = c->mVCID;
    return uTrue;
}

// Ports are derived, not stored one by one: the block's port is that of instance 0 and each
// further instance adds one. A base of 5000 with inst 2 gives 5002. The instance is not compared
// with mMaxInst, so the caller must keep it in range.
Boolean IpcConfigFromEnv::GetBlkID2Port(xBlockID blkID, xui16* port, xuc8 inst) {
    IpcCfgBlock* b = mFindBlock(blkID);
    if (b == nullptr || port == nullptr)
        return uFalse;
    *port = (xui16)(b->mPort + inst);
    return uTrue;
}

Boolean IpcConfigFromEnv::GetParamValue(const xc8* pname, xc8* pval) {
    const IpcCfgParam* p = scfgEnvFindName(mParam, mParamNum, pname);
    if (p == nullptr || pval == nullptr)
        return uFalse;
    // The value is text of varying length and no size is passed in, so pval must have room for a
    // full mValue field.
    memcpy(pval, p->mValue, strlen(p->mValue) + 1);
    return uTrue;
}

Boolean IpcConfigFromEnv::GetInstMaxOfBlk(IpcPhysicalID phID, int* max) {
    // The block part is meaningful in a physical address only, so other kinds are refused with a
    // line before it is read.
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
    // Reads the maximum from the record found by name, without going through the block ID as the
    // client-backed source does.
    IpcCfgBlock* b = scfgEnvFindName(mBlock, mBlockNum, blkName);
    if (b == nullptr || max == nullptr)
        return uFalse;
    *max = (int)b->mMaxInst;
    return uTrue;
}

// The order is that of the table. The caller's array needs room for every configured host, because
// no capacity is passed and nothing is cut here.
Boolean IpcConfigFromEnv::GetHostList(xHostID* hostList, xui32* hostNum) {
    if (hostList == nullptr || hostNum == nullptr)
        return uFalse;
    for (xui32 i = 0; i < mHostNum; ++i)
        hostList[i] = mHost[i].mHostID;
    *hostNum = mHostNum;
    return uTrue;
}

// The host records hold the block lists, so the whole host table is scanned. A block that no host
// carries gives uTrue with a count of 0, not a failure.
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

// The same scan over the virtual servers' own block lists. The break keeps a server from appearing
// twice when its list repeats the block, and no match is again a success with a count of 0.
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

// Clusters have no block list of their own, so the method looks for servers that carry the block
// and collects the clusters they belong to. If servers 10 and 11 both carry block 3 and both are
// in cluster 1, the result is the single entry 1. The order follows the server table, not the
// cluster table.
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
        // A server that carries the block but is in no cluster adds nothing to the list and is no
        // error.
        if (!carries || !GetVClustIDByVServerID(s.mVSID, &vc))
            continue;
        // Only the entries written so far are searched, which is enough because each new ID is
        // compared with all earlier ones before it is added.
        bool seen = false;
        for (xui32 k = 0; k < n && !seen; ++k)
            seen = vcList[k] == vc;
        if (!seen)
            vcList[n++] = vc;
    }
    *vcNum = n;
    return uTrue;
}

// The roles come from position alone: entry 0 of a cluster's server list is the active server and
// entry 1 the standby. As the tables are read once, the answer does not follow a switch-over at
// run time.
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
    // The last step can still fail, without a line, when the cluster names a server that has no
    // record of its own.
    return VirServerID2HostID(c->mVServer[0], hostID);
}

Boolean IpcConfigFromEnv::VirClustID2SByHostID(xVClustID vcid, xHostID* hostID) {
    IpcCfgVClust* c = mFindVClust(vcid);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "VirClustID2SByHostID : not found virtual clust[%u]", vcid);
        return uFalse;
    }
    // A standby exists only in a cluster of exactly two servers. With one server there is no entry
    // 1 to read, and other counts have no defined standby.
    if (c->mVServerNum != 2) {
        IPCLOG(LOG_MIN, "VirClustID2SByHostID : virtual clust[%u] have no standby", vcid);
        return uFalse;
    }
    return VirServerID2HostID(c->mVServer[1], hostID);
}

// Fills vsid by role, active before standby, so IpcAddrChoice_VirClustAll needs room for two
// entries. An unknown cluster, or one without a matching server, gives uTrue with *vsnum 0,
// whereas the client-backed source returns uFalse then. Code that works with both sources has to
// check the count as well as the result.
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
        // For a cluster of 10 and 11, asking for both gives 10, 11 and a count of 2, and asking
        // for the standby alone puts 11 into vsid[0]. With a single server 10, asking for both
        // gives just 10 and a count of 1.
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

// A server in no cluster is neither active nor standby: both role tests then write a line and
// return uFalse.
Boolean IpcConfigFromEnv::IsActVirServer(xVServerID vsid) {
    IpcCfgVClust* c = mVClustOfVServer(vsid);
    if (c == nullptr) {
        IPCLOG(LOG_MIN, "IsActVirServer : get virtual clusterID for virtual server[%u]", vsid);
        return uFalse;
    }
    // The count is tested first, so that entry 0 is read only when it exists.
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

// Selects the servers by the host in their own record. A host without servers, or one that is not
// configured, gives uTrue and a count of 0.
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
    // The length leaves out the terminator, so the size must be greater than n: the name "node1"
    // has n = 5, is refused for a size of 5 and fits in 6. The test size <= 0 comes before the
    // cast, since a negative size would turn into a huge unsigned one.
    const size_t n = strlen(h->mName);
    if (buf == nullptr || size <= 0 || (size_t)size <= n) {
        IPCLOG(LOG_MIN, "%s : host[%u] name[%s] does not fit the buffer(%d)", who, hostID, h->mName,
               (int)size);
        return uFalse;
    }
    memcpy(buf, h->mName, n + 1);
    return uTrue;
}

// The mode parameter has no name because it is not used: *ipmode stays as the caller set it. The
// notice below is written on every call, successful or not. For an unknown host the result is
// uTrue with the buffer unchanged, so a caller that must notice this should empty the buffer
// beforehand.
Boolean IpcConfigFromEnv::HostID2IpcAddr(xHostID hostID, BkIPvMode*, xc8* ipcAddr,
                                         xi32 ipcAddrLen) {
    IPCAPPLOG(LOG_MIN,
              "IpcConfigFromEnv::HostName2IpcAddr IpcConfigFromEnv can't support multi-linkset");
    return mHostName2Buf(hostID, ipcAddr, ipcAddrLen, "HostID2IpcAddr");
}

// Gives the same text as HostID2IpcAddr, since the tables hold no separate multicast address for a
// host. The last argument only names the caller in the line written when the name does not fit.
Boolean IpcConfigFromEnv::HostID2McLocAddr(xHostID hostID, BkIPvMode*, xc8* mcLocAddr,
                                           xi32 mcLocAddrLen) {
    IPCAPPLOG(LOG_MIN,
              "IpcConfigFromEnv::HostID2McLocAddr IpcConfigFromEnv can't support multi-linkset");
    return mHostName2Buf(hostID, mcLocAddr, mcLocAddrLen, "HostID2McLocAddr");
}
