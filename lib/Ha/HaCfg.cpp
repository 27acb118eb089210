// The configuration sources' common parts: the factory and the process's
// single source, the segment source over the configuration client, and the
// texts of the records.
#include "HaCfg.h"

#include "CfgSHMMng.h"
#include "HaCfgInt.h"
#include "HaInt.h"
#include "HaLog.h"
#include "Scfg.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace hacfg {

// The source is a fixed-width field that may fill its whole width without a terminator, so its
// length comes from fieldLen and not strlen. The destination always ends terminated: with dstSize
// 8 and a text of 10 characters, keep is 7 and the last byte is zeroed. dstSize must be at least
// 1, since dstSize - 1 would wrap for 0.
void copyText(xc8* dst, size_t dstSize, const xc8* src, size_t srcWidth, const xc8* who,
              const xc8* field, xui32 id, xui32 mod) {
    const size_t n = (size_t)ha::fieldLen(src, srcWidth);
    const size_t keep = n < dstSize ? n : dstSize - 1;
    memcpy(dst, src, keep);
    // Zeroing the whole tail, not just one terminator, leaves no bytes of an earlier, longer text
    // behind the new one.
    memset(dst + keep, 0, dstSize - keep);
    // The message is logged after the copy and names the record by id, so shortened text still
    // reaches the caller and the log tells which record it came from.
    if (keep < n)
        ULOG(LOG_MIN, mod, "%s : %s of [%u] cut to %u characters (%u given)", who, field, id,
             (unsigned)keep, (unsigned)n);
}

// A count equal to cap passes unchanged, so cap 4 keeps 4 and turns 5 into 4 with a message.
// Callers use the result both as the stored count and as the loop limit, which keeps the two in
// step.
xui32 clampCount(xui32 n, xui32 cap, const xc8* who, const xc8* field, xui32 id, xui32 mod) {
    if (n <= cap)
        return n;
    ULOG(LOG_MIN, mod, "%s : %s of [%u] clamped to %u (%u given)", who, field, id, cap, n);
    return cap;
}

} // namespace hacfg

using hacfg::clampCount;
using hacfg::copyText;

// ------------------------------------------------------------ factory

HaConfigBase* HaConfigFactory::makeHaConfigBase() {
    // The mere presence of the variable selects the environment source; its value is not looked at
    // here. If that source cannot be created, the segment source is not tried and control falls
    // through to the dummy.
    if (getenv("X_CLUST_L") != nullptr) {
        HAAPPLOG(LOG_CRIT, "HaConfigFactory::makeHaConfigBase from env");
        HaConfigBase* env = HaConfigFromEnv::create();
        if (env != nullptr)
            return env;
    } else {
        HAAPPLOG(LOG_CRIT, "HaConfigFactory : makeHaConfigBase from Scfg");
        // Construction and Open() are two stages: the constructor opens the configuration client,
        // Open() then the segment. A constructor failure needs no test of its own, because it
        // leaves mShm null and Open() refuses that.
        HaConfigFromScfg* scfg = new (std::nothrow) HaConfigFromScfg();
        if (scfg != nullptr) {
            if (scfg->Open())
                return scfg;
            HAAPPLOG(LOG_MIN, "HaConfigFromScfg::create  config->Open() Fail");
            // The destructor closes the client if the constructor had opened it, so a failed
            // Open() does not leave it open.
            delete scfg;
        }
    }
    // The last resort still hands out an object, so callers can go on calling it; the cleared
    // mIsValid is what marks it as no real configuration. Null comes back only if even this small
    // allocation fails.
    HaConfigBase* dummy = new (std::nothrow) HaConfigFromDummy();
    if (dummy != nullptr)
        dummy->mIsValid = uFalse;
    return dummy;
}

// The static is initialised on the first call, so the choice of source is made once and holds for
// the life of the process; changing the environment later has no effect. Callers share the object
// and must not delete it. The result is never null.
HaConfigBase* haUtilConfig() {
    static HaConfigBase* s_config = HaConfigFactory::makeHaConfigBase();
    // Only an exhausted memory leaves the factory without a source.
    static HaConfigFromDummy s_none;
    return s_config != nullptr ? s_config : &s_none;
}

// ------------------------------------------------------------ segment source

HaConfigFromScfg::HaConfigFromScfg() {
    // The members start in the failed state and change only after scfgOpen succeeds. From then on
    // a non-null mShm means that the client is open and must be closed by the destructor.
    mIsValid = uFalse;
    mShm = nullptr;
    ScfgRtn rtn = scfgOpen();
    if (rtn == scfgRtnSucc) {
        // gShmMng is a global manager that this object only points to, so it is never deleted
        // here. mIsValid is already set at this stage, before Open() has attached the segment.
        mShm = &gShmMng;
        mIsValid = uTrue;
    } else {
        const xc8* t = scfgRtn2Str(rtn, nullptr);
        HAAPPLOG(LOG_MIN, "HaConfigFromShm() : scfgOpen Fail. err[%u:%s]", (unsigned)rtn,
                 t ? t : "");
    }
}

// scfgClose is the counterpart of the constructor's scfgOpen and must run only if that succeeded,
// which mShm records.
HaConfigFromScfg::~HaConfigFromScfg() {
    if (mShm != nullptr)
        scfgClose();
    mShm = nullptr;
    mIsValid = uFalse;
}

// Bundles construction and Open(), so the caller gets either a source ready for use, which it then
// owns, or null. A half-opened object never leaves this method.
HaConfigFromScfg* HaConfigFromScfg::create() {
    HaConfigFromScfg* c = new (std::nothrow) HaConfigFromScfg();
    if (c == nullptr)
        return nullptr;
    if (!c->Open()) {
        HAAPPLOG(LOG_MIN, "HaConfigFromScfg::create  config->Open() Fail");
        delete c;
        return nullptr;
    }
    return c;
}

// Must succeed before the lookups are used. The segment has to be open before the host id is asked
// for, and the id is kept in mMyHostID, on which GetMyIpcID and GetMyLinkSet depend.
Boolean HaConfigFromScfg::Open() {
    if (mShm == nullptr) {
        HAAPPLOG(LOG_MIN, "Open() : First create HaConfigFromShm()");
        return uFalse;
    }
    if (!mShm->mOpenSHM(CFGDA_APP_MODE)) {
        HAAPPLOG(LOG_MIN, "Open() : ScfgSHMMng->mOpenSHM(%u) Fail", (unsigned)CFGDA_APP_MODE);
        return uFalse;
    }
    if (!mShm->mGetMyHostID(&mMyHostID)) {
        HAAPPLOG(LOG_MIN, "Open() : ScfgSHMMng->mGetMyHostID() Fail");
        return uFalse;
    }
    HAAPPLOG(LOG_MIN, "Open() : ScfgShmMng->OpenSHM(APP_MODE) OK~ MyHostID[%u]", mMyHostID);
    return uTrue;
}

// Closes the segment but leaves mShm set, because the client itself stays open until the
// destructor runs.
Boolean HaConfigFromScfg::Close() {
    if (mShm == nullptr) {
        HAAPPLOG(LOG_MIN, "Close() : already ScfgSHMMng is closed");
        return uFalse;
    }
    if (!mShm->mCloseSHM()) {
        HAAPPLOG(LOG_MIN, "Close() : ScfgSHMMng->mCloseSHM() Fail");
        return uFalse;
    }
    return uTrue;
}

// Builds the id from three sources: the host from the value Open() stored, the block from a lookup
// by name, and the instance exactly as the caller gave it. On failure ipcID is left untouched.
Boolean HaConfigFromScfg::GetMyIpcID(const xc8* blk_name, xui8 inst_num, IpcID* ipcID) {
    if (blk_name == nullptr || ipcID == nullptr || mShm == nullptr) {
        HAAPPLOG(LOG_MIN, "GetMyIpcID : null input(%p,%p)", (const void*)blk_name, (void*)ipcID);
        return uFalse;
    }
    BlkInfo bi;
    if (!mShm->mGetBlkInfo(blk_name, &bi)) {
        HAAPPLOG(LOG_MIN, "GetMyIpcID : get block(%s) information fail", blk_name);
        return uFalse;
    }
    ipcID->ipcid_i = 0;
    ipcID->ipcid_s.mHostID = mMyHostID;
    ipcID->ipcid_s.mBlkID = bi.mID;
    ipcID->ipcid_s.mInstID = inst_num;
    return uTrue;
}

// One past the last id a scan of the list visits: the list's mMaxEleId,
// bounded by the list's capacity (and by 256 for lists of 8-bit ids, whose
// slots above 255 no id can name).
static bool scanBound(CfgSHMMng* shm, CFGSHM_DATA_TYPE type, xui32 cap, xui32* bound) {
    xui32 n = 0;
    // A null manager counts as a failed lookup, so the scans that start here need no check of mShm
    // of their own. On failure bound is not written.
    if (shm == nullptr || !shm->mGetMaxEleID(type, &n))
        return false;
    *bound = n < cap ? n : cap;
    return true;
}

// Joins the block lists of several subsystems into one, in the order of subs, without removing
// duplicates. The array out must have room for HA_MAX_BLOCK_PER_VSERVER ids. mShm is used
// unchecked, so callers must come here only after a successful access through it, as the list
// scans do.
xui32 HaConfigFromScfg::mSubsysBlocks(const xui8* subs, xui32 subNum, xBlockID* out, const xc8* who,
                                      xui32 id) {
    xui32 n = 0;
    bool cut = false;
    subNum = clampCount(subNum, SCFG_MAX_SUBSYS_ID_LIST, who, "subsystem count", id);
    for (xui32 i = 0; i < subNum; ++i) {
        SubsysInfo si;
        // A subsystem that cannot be read is skipped, so one bad id costs its own blocks and not
        // the whole list.
        if (!mShm->mGetSubsysInfo(subs[i], &si))
            continue;
        // The count comes from the segment and is bounded by the capacity of mList before it
        // serves as an index limit.
        xui32 cnt =
            si.mBlkIDList.mCnt < SCFG_MAX_BLK_ID_LIST ? si.mBlkIDList.mCnt : SCFG_MAX_BLK_ID_LIST;
        for (xui32 k = 0; k < cnt; ++k) {
            // The test comes before the store, so cut is set only when a further block exists; a
            // list that fits exactly gives no message. The break leaves just the inner loop, but
            // later subsystems stop here at once too, and the flag keeps it to one message per
            // call.
            if (n >= HA_MAX_BLOCK_PER_VSERVER) {
                cut = true;
                break;
            }
            out[n++] = si.mBlkIDList.mList[k];
        }
    }
    if (cut)
        HAAPPLOG(LOG_MIN, "%s : blocks of [%u] clamped to %u", who, id, HA_MAX_BLOCK_PER_VSERVER);
    return n;
}

// Leaves mVCID alone, since the cluster is found by searching the cluster lists; GetVServerList
// does that right after this call.
void HaConfigFromScfg::SetVServer(HaCfgVServer* cvs, VServInfo* svs) {
    cvs->mVSID = svs->mID;
    copyText(cvs->mName, sizeof(cvs->mName), svs->mName, sizeof(svs->mName), "SetVServer", "name",
             svs->mID);
    cvs->mHostID = svs->mHostID;
    cvs->mBlockNum = mSubsysBlocks(svs->mSubsysIDList.mList, svs->mSubsysIDList.mCnt, cvs->mBlockID,
                                   "SetVServer", svs->mID);
}

// Entries of mVServer past mVServerNum are not written, so callers zero the record first.
void HaConfigFromScfg::SetVClust(HaCfgVClust* cvc, VClusInfo* svc) {
    cvc->mVCID = svc->mID;
    copyText(cvc->mName, sizeof(cvc->mName), svc->mName, sizeof(svc->mName), "SetVClust", "name",
             svc->mID);
    copyText(cvc->mType, sizeof(cvc->mType), svc->mType, sizeof(svc->mType), "SetVClust", "type",
             svc->mID);
    // The clamped count is stored rather than the one given, so a reader looping to mVServerNum
    // stays inside the array and meets only filled entries.
    cvc->mVServerNum = clampCount(svc->mVServIDList.mCnt, HA_MAX_VSERVER_PER_VCLUST, "SetVClust",
                                  "server count", svc->mID);
    for (xui32 i = 0; i < cvc->mVServerNum; ++i)
        cvc->mVServer[i] = svc->mVServIDList.mList[i];
}

// Each text is copied with the widths of both its fields, as the segment's record and this one
// need not have equal sizes. Link sets are carried over as ids only; GetLinkSet resolves one.
void HaConfigFromScfg::SetVClustIP(HaCfgVIP* cvip, VClusIP* svip) {
    cvip->mVIPID = svip->mID;
    copyText(cvip->mName, sizeof(cvip->mName), svip->mName, sizeof(svip->mName), "SetVClustIP",
             "name", svip->mID);
    copyText(cvip->mIP, sizeof(cvip->mIP), svip->mVCIPAddr, sizeof(svip->mVCIPAddr), "SetVClustIP",
             "address", svip->mID);
    copyText(cvip->mNetmask, sizeof(cvip->mNetmask), svip->mVCIPMask, sizeof(svip->mVCIPMask),
             "SetVClustIP", "netmask", svip->mID);
    cvip->mVCID = svip->mVClusID;
    cvip->mIPvMode = svip->mIPvMode;
    cvip->mLinkSetNum = clampCount(svip->mLinkSetIDList.mCnt, HA_MAX_LINKSET_PER_VIP, "SetVClustIP",
                                   "link-set count", svip->mID);
    for (xui32 i = 0; i < cvip->mLinkSetNum; ++i)
        cvip->mLinkSetID[i] = svip->mLinkSetIDList.mList[i];
}

// Unlike the lists of ids in the other records, the links are texts, so each goes through copyText
// and may be cut individually.
void HaConfigFromScfg::SetLinkSet(HaCfgLinkSet* cls, LinkSet* sls) {
    cls->mLinkSetID = sls->mID;
    cls->mHostID = sls->mHostID;
    copyText(cls->mName, sizeof(cls->mName), sls->mName, sizeof(sls->mName), "SetLinkSet", "name",
             sls->mID);
    copyText(cls->mHostIP, sizeof(cls->mHostIP), sls->mHostIP, sizeof(sls->mHostIP), "SetLinkSet",
             "host address", sls->mID);
    copyText(cls->mNetmask, sizeof(cls->mNetmask), sls->mHostIPMask, sizeof(sls->mHostIPMask),
             "SetLinkSet", "netmask", sls->mID);
    cls->mLinkNum =
        clampCount(sls->mLinkList.mCnt, HA_CFG_MAX_LINK, "SetLinkSet", "link count", sls->mID);
    cls->mType = sls->mType;
    cls->mIPvMode = sls->mIPvMode;
    for (xui32 i = 0; i < cls->mLinkNum; ++i)
        copyText(cls->mLinkList[i], sizeof(cls->mLinkList[i]), sls->mLinkList.mList[i],
                 sizeof(sls->mLinkList.mList[i]), "SetLinkSet", "link", sls->mID);
}

// A host's blocks are gathered by the same helper as a virtual server's, so
// HA_MAX_BLOCK_PER_VSERVER limits them as well.
void HaConfigFromScfg::SetHost(HaCfgHost* chinfo, HostInfo* shinfo) {
    chinfo->mHostID = shinfo->mID;
    copyText(chinfo->mName, sizeof(chinfo->mName), shinfo->mName, sizeof(shinfo->mName), "SetHost",
             "name", shinfo->mID);
    chinfo->mBlockNum = mSubsysBlocks(shinfo->mSubsysIDList.mList, shinfo->mSubsysIDList.mCnt,
                                      chinfo->mBlockID, "SetHost", shinfo->mID);
}

// Asks the manager for the host id again instead of using mMyHostID, so the result does not rest
// on the copy Open() took. A return of 0 can mean failure as well as no clusters.
xui32 HaConfigFromScfg::GetMyVClustList(HaCfgVClust* vcArray) {
    xHostID me = 0;
    if (mShm == nullptr || !mShm->mGetMyHostID(&me)) {
        HAAPPLOG(LOG_MIN, "GetMyVClustList : get my hostID fail");
        return 0;
    }
    return GetVClustList(me, vcArray);
}

xui32 HaConfigFromScfg::GetMyVServerList(HaCfgVServer* vsArray) {
    xHostID me = 0;
    if (mShm == nullptr || !mShm->mGetMyHostID(&me)) {
        HAAPPLOG(LOG_MIN, "GetMyVServerList : get my hostID fail");
        return 0;
    }
    return GetVServerList(me, vsArray);
}

// Joins two lists: the clusters that have a server on this host, and the virtual addresses whose
// cluster is among them. vipArray must have room for HA_CFG_MAX_VIP records. The temporary cluster
// array has to be freed on every way out after its allocation.
xui32 HaConfigFromScfg::GetMyVIPList(HaCfgVIP* vipArray) {
    HaCfgVClust* mine = new (std::nothrow) HaCfgVClust[HA_CFG_MAX_VCLUST]();
    if (mine == nullptr) {
        HAAPPLOG(LOG_MIN, "GetMyVIPList : out of memory");
        return 0;
    }
    // A failure here shows up as zero clusters, and the scan below then matches no address.
    const xui32 vcNum = GetMyVClustList(mine);
    xui32 bound = 0;
    if (!scanBound(mShm, CFGSHM_VCLUTIP, SCFG_MAX_VCLUSTIP, &bound)) {
        HAAPPLOG(LOG_MIN, "GetMyVIPList : get max virtual clustIP. Fail");
        delete[] mine;
        return 0;
    }
    xui32 n = 0;
    for (xui32 id = 0; id < bound; ++id) {
        VClusIP ip;
        if (!mShm->mGetVClusIP((xVClustIPID)id, &ip))
            continue;
        for (xui32 c = 0; c < vcNum; ++c) {
            // GetVClustList delivers each cluster id once, so an address matches at most one entry
            // and is not added twice, even though the loop runs on after a match.
            if (mine[c].mVCID != ip.mVClusID)
                continue;
            if (n >= HA_CFG_MAX_VIP) {
                HAAPPLOG(LOG_MIN, "GetMyVIPList : more than %u virtual ips, [%u] left out",
                         HA_CFG_MAX_VIP, id);
                // Ends the search for this address only. The outer scan goes on, so each further
                // matching address is also logged as left out.
                break;
            }
            // The setter fills only the used part of the record, so clearing it first keeps the
            // caller's old bytes out of the unused link-set slots.
            memset(&vipArray[n], 0, sizeof(vipArray[n]));
            SetVClustIP(&vipArray[n], &ip);
            HAAPPLOG(LOG_DEB3, "GetMyVIPList : %uth [%s]", n, haCfgVIP2Str(&vipArray[n]));
            ++n;
        }
    }
    delete[] mine;
    return n;
}

// Shared by GetMyLinkSet and GetLinkSetList, with who naming the caller in the log. The scan ends
// without a message once HA_CFG_MAX_LINKSET records are filled, and lsArray must have room for
// that many.
xui32 HaConfigFromScfg::mLinkSetsOf(xHostID hostID, HaCfgLinkSet* lsArray, const xc8* who) {
    xui32 bound = 0;
    if (!scanBound(mShm, CFGSHM_LINKSET, SCFG_MAX_LINKSET, &bound)) {
        HAAPPLOG(LOG_MIN, "%s : get max linkset. Fail", who);
        return 0;
    }
    xui32 n = 0;
    for (xui32 id = 0; id < bound && n < HA_CFG_MAX_LINKSET; ++id) {
        LinkSet ls;
        // The order of the tests matters: the host is compared only after the lookup has filled
        // ls.
        if (!mShm->mGetLinkSet((xLinkSetID)id, &ls) || ls.mHostID != hostID)
            continue;
        memset(&lsArray[n], 0, sizeof(lsArray[n]));
        SetLinkSet(&lsArray[n], &ls);
        HAAPPLOG(LOG_DEB3, "%s : %uth [%s]", who, n, haCfgLinkSet2Str(&lsArray[n]));
        ++n;
    }
    return n;
}

// Uses the host id stored by Open(), so it gives this host's sets only after Open() has succeeded.
xui32 HaConfigFromScfg::GetMyLinkSet(HaCfgLinkSet* lsArray) {
    return mLinkSetsOf(mMyHostID, lsArray, "GetMyLinkSet");
}

// The result lives in a static record that the next call overwrites, whichever object it is made
// on. A caller that needs it longer must copy it, and must not free it.
HaCfgLinkSet* HaConfigFromScfg::GetLinkSet(xui32 linkSetID) {
    static HaCfgLinkSet set;
    LinkSet ls;
    if (mShm == nullptr || !mShm->mGetLinkSet((xLinkSetID)linkSetID, &ls)) {
        HAAPPLOG(LOG_MIN, "GetLinkSet : get linkset[%u] information Fail", linkSetID);
        return nullptr;
    }
    memset(&set, 0, sizeof(set));
    SetLinkSet(&set, &ls);
    return &set;
}

// hostID is written only on success. The null tests stand before the lookup, so neither a missing
// manager nor a missing name reaches it.
Boolean HaConfigFromScfg::GetHostName2ID(const xc8* hostName, xHostID* hostID) {
    HostInfo hi;
    if (mShm == nullptr || hostName == nullptr || hostID == nullptr ||
        !mShm->mGetHostInfo(hostName, &hi)) {
        HAAPPLOG(LOG_MIN, "GetHostName2ID : get host[%s] info. fail", hostName ? hostName : "");
        return uFalse;
    }
    *hostID = hi.mID;
    return uTrue;
}

// The size of hostName cannot be seen here: the caller must supply at least HA_NAME_LEN bytes, all
// of which are written, as copyText zero-fills the rest.
Boolean HaConfigFromScfg::GetHostID2Name(xHostID hostID, xc8* hostName) {
    HostInfo hi;
    if (mShm == nullptr || hostName == nullptr || !mShm->mGetHostInfo(hostID, &hi)) {
        HAAPPLOG(LOG_MIN, "GetHostName2ID : get hostID[%u] info. fail", hostID);
        return uFalse;
    }
    copyText(hostName, HA_NAME_LEN, hi.mName, sizeof(hi.mName), "GetHostID2Name", "name", hostID);
    return uTrue;
}

Boolean HaConfigFromScfg::GetBlockName2ID(const xc8* blockName, xBlockID* blockID) {
    BlkInfo bi;
    if (mShm == nullptr || blockName == nullptr || blockID == nullptr ||
        !mShm->mGetBlkInfo(blockName, &bi)) {
        HAAPPLOG(LOG_MIN, "GetBloockName2ID  : get block[%s] info. fail",
                 blockName ? blockName : "");
        return uFalse;
    }
    *blockID = bi.mID;
    return uTrue;
}

// Searches the clusters in rising id order and returns the first one that lists the server, so the
// lowest id wins if several do. vcID stays untouched when nothing is found, and GetVServerList
// relies on this to keep its zero.
Boolean HaConfigFromScfg::GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) {
    xui32 bound = 0;
    // The cap of 256 makes 255 the last id tried; going further would wrap the 8-bit id back to 0
    // and visit the same clusters again.
    if (vcID == nullptr || !scanBound(mShm, CFGSHM_VCLUST_INFO, 256, &bound)) {
        HAAPPLOG(LOG_MIN, "GetVClustIDByVServerID : get max element for vclust. Fail");
        return uFalse;
    }
    for (xui32 id = 0; id < bound; ++id) {
        VClusInfo vc;
        if (!mShm->mGetVClusInfo((xVClustID)id, &vc))
            continue;
        // Bounded by the capacity of the segment's own list, not by HA_MAX_VSERVER_PER_VCLUST, so
        // servers that SetVClust would cut off are still found here.
        const xui32 cnt = vc.mVServIDList.mCnt < SCFG_MAX_VSERV_ID_LIST ? vc.mVServIDList.mCnt
                                                                        : SCFG_MAX_VSERV_ID_LIST;
        for (xui32 i = 0; i < cnt; ++i) {
            if (vc.mVServIDList.mList[i] == vsID) {
                *vcID = vc.mID;
                return uTrue;
            }
        }
    }
    HAAPPLOG(LOG_MIN, "GetVClustIDByVServerID : virtual server[%u] have no information", vsID);
    return uFalse;
}

// The manager writes straight into pvalue and is told no size, so the caller's buffer must be
// large enough for the longest value it can deliver.
Boolean HaConfigFromScfg::GetParamValue(const xc8* pname, xc8* pvalue) {
    if (mShm == nullptr || pname == nullptr || pvalue == nullptr ||
        !mShm->mGetSysParam(pname, pvalue)) {
        HAAPPLOG(LOG_MIN, "GetParamValue : get parameter[%s] value", pname ? pname : "");
        return uFalse;
    }
    return uTrue;
}

// Gaps in the id range are normal: ids without a record are skipped and the results are packed, so
// a host's index in hostList is not its id.
xui32 HaConfigFromScfg::GetHostList(HaCfgHost* hostList) {
    xui32 bound = 0;
    if (!scanBound(mShm, CFGSHM_HOST_INFO, 256, &bound)) {
        HAAPPLOG(LOG_MIN, "GetHostList : get max host. Fail");
        return 0;
    }
    xui32 n = 0;
    for (xui32 id = 0; id < bound; ++id) {
        HostInfo hi;
        if (!mShm->mGetHostInfo((xHostID)id, &hi))
            continue;
        if (n >= HA_CFG_MAX_HOST) {
            HAAPPLOG(LOG_MIN, "GetHostList : more than %u hosts, [%u] left out", HA_CFG_MAX_HOST,
                     id);
            // Going on instead of stopping lets every host that does not fit be named in the log.
            continue;
        }
        memset(&hostList[n], 0, sizeof(hostList[n]));
        SetHost(&hostList[n], &hi);
        HAAPPLOG(LOG_DEB3, "GetHostList :%uth [%s]", n, haCfgHost2Str(&hostList[n]));
        ++n;
    }
    return n;
}

xui32 HaConfigFromScfg::GetLinkSetList(xHostID hostID, HaCfgLinkSet* lsArray) {
    return mLinkSetsOf(hostID, lsArray, "GetLinkSetList");
}

// Returns a static record, as GetLinkSet does: valid until the next call, which GetVClustList also
// makes for every server it handles.
HaCfgVClust* HaConfigFromScfg::GetVClust(xVClustID clustID) {
    static HaCfgVClust vc;
    VClusInfo vi;
    if (mShm == nullptr || !mShm->mGetVClusInfo(clustID, &vi)) {
        HAAPPLOG(LOG_MIN, "GetLinkSet : get virtual cluster[%u] information. Fail", clustID);
        return nullptr;
    }
    memset(&vc, 0, sizeof(vc));
    SetVClust(&vc, &vi);
    return &vc;
}

// Clusters are reached through the host's servers, not scanned directly. Servers in clusters 3, 3
// and 5 yield the two clusters 3 and 5, in the order first met. vcArray must have room for
// HA_CFG_MAX_VCLUST records.
xui32 HaConfigFromScfg::GetVClustList(xHostID hostID, HaCfgVClust* vcArray) {
    HaCfgVServer* vs = new (std::nothrow) HaCfgVServer[HA_CFG_MAX_VSERVER]();
    if (vs == nullptr) {
        HAAPPLOG(LOG_MIN, "GetVClustList : out of memory");
        return 0;
    }
    const xui32 vsNum = GetVServerList(hostID, vs);
    xui32 n = 0;
    for (xui32 i = 0; i < vsNum; ++i) {
        HaCfgVClust* vc = GetVClust(vs[i].mVCID);
        if (vc == nullptr)
            continue;
        bool seen = false;
        // Compares against the records already stored, so a cluster with several servers on this
        // host is listed once.
        for (xui32 k = 0; k < n && !seen; ++k)
            seen = vcArray[k].mVCID == vc->mVCID;
        if (seen || n >= HA_CFG_MAX_VCLUST)
            continue;
        HAAPPLOG(LOG_DEB3, "GetVClustList : %uth [%s]", n, haCfgVClust2Str(vc));
        // The record must be copied now, because vc points to the static buffer that the next
        // GetVClust call overwrites.
        vcArray[n++] = *vc;
    }
    delete[] vs;
    return n;
}

// Filters the servers by host and stops quietly at HA_CFG_MAX_VSERVER. A server's cluster is not
// taken from its own record here but searched for, which means one pass over the clusters per
// server found.
xui32 HaConfigFromScfg::GetVServerList(xHostID hostID, HaCfgVServer* vsArray) {
    xui32 bound = 0;
    if (!scanBound(mShm, CFGSHM_VSERV_INFO, 256, &bound)) {
        HAAPPLOG(LOG_MIN, "GetMyVServerList : get max virtual server. Fail");
        return 0;
    }
    xui32 n = 0;
    for (xui32 id = 0; id < bound && n < HA_CFG_MAX_VSERVER; ++id) {
        VServInfo si;
        if (!mShm->mGetVServInfo((xVServerID)id, &si) || si.mHostID != hostID)
            continue;
        // A server that no cluster lists gets cluster 0 (as from the
        // environment), never whatever the caller's array held before.
        memset(&vsArray[n], 0, sizeof(vsArray[n]));
        // Has to precede the cluster search, which takes the mVSID set here as its key.
        SetVServer(&vsArray[n], &si);
        GetVClustIDByVServerID(vsArray[n].mVSID, &vsArray[n].mVCID);
        ++n;
    }
    return n;
}

// Takes the addresses of all clusters, without the host filter of GetMyVIPList; the same limit of
// HA_CFG_MAX_VIP applies.
xui32 HaConfigFromScfg::GetVIPList(HaCfgVIP* vipArray) {
    xui32 bound = 0;
    if (!scanBound(mShm, CFGSHM_VCLUTIP, SCFG_MAX_VCLUSTIP, &bound)) {
        HAAPPLOG(LOG_MIN, "GetMyVIPList : get max virtual clustIP. Fail");
        return 0;
    }
    xui32 n = 0;
    for (xui32 id = 0; id < bound; ++id) {
        VClusIP ip;
        if (!mShm->mGetVClusIP((xVClustIPID)id, &ip))
            continue;
        if (n >= HA_CFG_MAX_VIP) {
            HAAPPLOG(LOG_MIN, "GetVIPList : more than %u virtual ips, [%u] left out",
                     HA_CFG_MAX_VIP, id);
            continue;
        }
        memset(&vipArray[n], 0, sizeof(vipArray[n]));
        SetVClustIP(&vipArray[n], &ip);
        HAAPPLOG(LOG_DEB3, "GetVIPList : %uth [%s]", n, haCfgVIP2Str(&vipArray[n]));
        ++n;
    }
    return n;
}

void HaConfigFromScfg::GetMaxCapa(xui32* vclustNum, xui32* vserverNum, xui32* vipNum) {
    // Each row ties an output to its list type and its failure text, so one loop serves all three.
    // An output passed as null is skipped, which lets a caller ask for only some of the numbers.
    struct {
        xui32* out;
        CFGSHM_DATA_TYPE type;
        const xc8* failText;
    } rows[] = {
        {vclustNum, CFGSHM_VCLUST_INFO, "GetMaxCapa : get max holding clust info num. Fail"},
        {vserverNum, CFGSHM_VSERV_INFO, "GetMaxCapa : get max holding vserver info num. Fail"},
        {vipNum, CFGSHM_VCLUTIP, "GetMaxCapa : get max holding vclust ip num. Fail"},
    };
    for (auto& r : rows) {
        if (r.out == nullptr)
            continue;
        if (mShm == nullptr || !mShm->mGetMaxHoldNum(r.type, r.out))
            HAAPPLOG(LOG_MIN, "%s", r.failText);
        *r.out += 1;
    }
}

// ------------------------------------------------------------ texts

xc8* haCfgVClust2Str(const HaCfgVClust* vc) {
    // The text is built in a static buffer that the next call of this function overwrites, so two
    // results cannot be used in one log line. The other text functions below work the same way,
    // each with a buffer of its own.
    static xc8 buff[256];
    ha::StrBuf b(buff, sizeof(buff));
    if (vc == nullptr)
        return buff;
    // Names are printed with an explicit length, so a field without a terminator is not read past
    // its end.
    b.add("vclustID[%u] name[%.*s] type[%.*s] vsnum[%u] vsList[", vc->mVCID,
          ha::fieldLen(vc->mName, HA_NAME_LEN), vc->mName, ha::fieldLen(vc->mType, HA_NAME_LEN),
          vc->mType, vc->mVServerNum);
    // The text shows mVServerNum as it stands, while the list is bounded by the array. A record
    // with too large a count thus shows the odd number without being read out of range.
    const xui32 n =
        vc->mVServerNum < HA_MAX_VSERVER_PER_VCLUST ? vc->mVServerNum : HA_MAX_VSERVER_PER_VCLUST;
    for (xui32 i = 0; i < n; ++i)
        b.add("%u,", vc->mVServer[i]);
    b.close(',');
    return buff;
}

xc8* haCfgVServer2Str(const HaCfgVServer* vs) {
    static xc8 buff[512];
    ha::StrBuf b(buff, sizeof(buff));
    if (vs == nullptr)
        return buff;
    b.add("vserverID[%u] name[%.*s] vclustID[%u] hostID[%u] blknum[%u] blkList[", vs->mVSID,
          ha::fieldLen(vs->mName, HA_NAME_LEN), vs->mName, vs->mVCID, vs->mHostID, vs->mBlockNum);
    const xui32 n =
        vs->mBlockNum < HA_MAX_BLOCK_PER_VSERVER ? vs->mBlockNum : HA_MAX_BLOCK_PER_VSERVER;
    // The add is part of the loop condition, so the list ends at the first add that reports
    // failure instead of trying the remaining blocks. That is why the body is empty.
    for (xui32 i = 0; i < n && b.add("%u,", vs->mBlockID[i]); ++i) {
    }
    b.close(',');
    return buff;
}

xc8* haCfgHost2Str(const HaCfgHost* host) {
    static xc8 buff[512];
    ha::StrBuf b(buff, sizeof(buff));
    if (host == nullptr)
        return buff;
    b.add("name[%.*s] hostID[%u] blkNum[%u] blkIDList[", ha::fieldLen(host->mName, HA_NAME_LEN),
          host->mName, host->mHostID, host->mBlockNum);
    // The limit is the virtual server's because SetHost fills the block list through
    // mSubsysBlocks, which stops at that number.
    const xui32 n =
        host->mBlockNum < HA_MAX_BLOCK_PER_VSERVER ? host->mBlockNum : HA_MAX_BLOCK_PER_VSERVER;
    for (xui32 i = 0; i < n && b.add("%u,", host->mBlockID[i]); ++i) {
    }
    b.close(',');
    return buff;
}

xc8* haCfgVIP2Str(const HaCfgVIP* vip) {
    static xc8 buff[512];
    ha::StrBuf b(buff, sizeof(buff));
    if (vip == nullptr)
        return buff;
    b.add("name[%.*s] vclustIP[%.*s] netmask[%.*s] vclustID[%u] linksetnum[%u] linksetlist[",
          ha::fieldLen(vip->mName, HA_NAME_LEN), vip->mName, ha::fieldLen(vip->mIP, HA_IPADDR_LEN),
          vip->mIP, ha::fieldLen(vip->mNetmask, HA_IPADDR_LEN), vip->mNetmask, vip->mVCID,
          vip->mLinkSetNum);
    // Bounds the loop for records that did not pass through SetVClustIP and its clamp, since any
    // caller may hand one in.
    const xui32 n =
        vip->mLinkSetNum < HA_MAX_LINKSET_PER_VIP ? vip->mLinkSetNum : HA_MAX_LINKSET_PER_VIP;
    for (xui32 i = 0; i < n; ++i)
        b.add("%u,", vip->mLinkSetID[i]);
    b.close(',');
    return buff;
}

xc8* haCfgLinkSet2Str(const HaCfgLinkSet* ls) {
    static xc8 buff[512];
    ha::StrBuf b(buff, sizeof(buff));
    if (ls == nullptr)
        return buff;
    b.add("name[%.*s] hostIP[%.*s] netmask[%.*s] hostID[%u] linknum[%u] linklist[",
          ha::fieldLen(ls->mName, HA_NAME_LEN), ls->mName, ha::fieldLen(ls->mHostIP, HA_IPADDR_LEN),
          ls->mHostIP, ha::fieldLen(ls->mNetmask, HA_IPADDR_LEN), ls->mNetmask, ls->mHostID,
          ls->mLinkNum);
    const xui32 n = ls->mLinkNum < HA_CFG_MAX_LINK ? ls->mLinkNum : HA_CFG_MAX_LINK;
    // Links are texts of up to HA_IPADDR_LEN characters and use up the buffer faster than ids, so
    // the loop gives up at the first one that add refuses.
    for (xui32 i = 0; i < n; ++i)
        if (!b.add("%.*s,", ha::fieldLen(ls->mLinkList[i], HA_IPADDR_LEN), ls->mLinkList[i]))
            break;
    b.close(',');
    return buff;
}
