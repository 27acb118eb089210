// The choice of the configuration source, the process's single source and
// the segment source: one call of the configuration client or the HA
// client per question, its failure logged with the client's result.
#include "IpcCfg.h"

#include "HaApi.h"
#include "IpcLog.h"
#include "IpcUtil.h"
#include "Scfg.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Gives the client's text for a result code, or an empty string when the client has none, because
// the failure lines below pass the result straight to a %s, which must not get a null pointer.
const xc8* scfgText(ScfgRtn r) {
    const xc8* t = scfgRtn2Str(r, nullptr);
    return t != nullptr ? t : "";
}

// Copies a counted list of the configuration client into the caller's
// array. The count comes from the segment: one above the list's room (or
// the caller's) is cut there with a line rather than trusted.
template <class T>
void copyList(const T* from, xui32 cnt, xui32 cap, T* to, xui32* num, const xc8* who, xui32 id) {
    // With cap 8 and cnt 11, the line reports both numbers, eight entries are copied and *num
    // becomes 8. The cut list still counts as a success for the caller, so the log line is the
    // only trace of the missing entries.
    if (cnt > cap) {
        IPCLOG(LOG_MIN, "%s : [%u] count(%u) above %u, cut", who, id, cnt, cap);
        cnt = cap;
    }
    // A raw byte copy, so T has to stay a plain ID type. The callers have already refused null
    // arrays, and a count of zero copies nothing and reports an empty list.
    memcpy(to, from, sizeof(T) * cnt);
    *num = cnt;
}

} // namespace

// ------------------------------------------------------------ factory

IpcConfigBase* IpcConfigFactory::makeIpcConfigBase() {
    // Only the presence of the variable decides: even an empty value selects the environment
    // source. The two branches exclude each other, so a process started with the variable never
    // tries the configuration client, not even when the environment object could not be allocated;
    // it goes on to the dummy.
    if (getenv("X_CLUST_L") != nullptr) {
        IPCAPPLOG(LOG_CRIT, "IpcConfigFactory::makeIpcConfigBase from env");
        IpcConfigBase* env = IpcConfigFromEnv::create();
        if (env != nullptr)
            return env;
    } else {
        IPCAPPLOG(LOG_CRIT, "IpcConfigFactory : makeIpcConfigBase from Scfg");
        IpcConfigFromScfg* scfg = new (std::nothrow) IpcConfigFromScfg();
        if (scfg != nullptr) {
            // Ownership passes to the caller only after a successful Open. On failure the object
            // is deleted here and control falls through to the dummy, so the caller gets an object
            // in every case and needs no null check.
            if (scfg->Open())
                return scfg;
            IPCLOG(LOG_MIN, "IpcConfigFromScfg::create  config->Open() Fail");
            delete scfg;
        }
    }
    IpcConfigBase* dummy = new (std::nothrow) IpcConfigFromDummy();
    if (dummy != nullptr)
        return dummy;
    // Memory is exhausted: a shared dummy, which must never be deleted (the
    // process's source never is).
    static IpcConfigFromDummy s_none;
    return &s_none;
}

// Gives the one source the whole process shares. The caller must not delete it, since every later
// call returns the same pointer and it may even be the factory's static dummy.
IpcConfigBase* ipcUtilConfig() {
    // The static is initialised by the first call only, and the language makes concurrent first
    // callers wait for it. The choice is therefore final: if the client could not be opened at
    // that moment the dummy stays for the life of the process, and a later change of the
    // environment has no effect.
    static IpcConfigBase* s_config = IpcConfigFactory::makeIpcConfigBase();
    return s_config;
}

// ------------------------------------------------------------ segment source

IpcConfigFromScfg* IpcConfigFromScfg::create() {
    // Makes a separate source that the caller owns, beside the shared one of ipcUtilConfig. Unlike
    // the factory it has no dummy to fall back on, so null is a normal answer and must be checked.
    IpcConfigFromScfg* c = new (std::nothrow) IpcConfigFromScfg();
    if (c == nullptr)
        return nullptr;
    if (!c->Open()) {
        IPCLOG(LOG_MIN, "IpcConfigFromScfg::create  config->Open() Fail");
        delete c;
        return nullptr;
    }
    return c;
}

// Both clients have to be open before any look-up, because the methods below split their questions
// between them: hosts, blocks and parameters go to the configuration client, virtual servers and
// clusters to the HA client. A failure of the first stops before the second is tried.
Boolean IpcConfigFromScfg::Open() {
    if (scfgOpen() != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "IpcCOnfigFromScfg::Open ScfgOpen Fail");
        return uFalse;
    }
    if (haOpen() != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "IpcConfigFromScfg::Open  HaOpen Fail");
        return uFalse;
    }
    return uTrue;
}

// The results of the two close calls are not looked at, so the answer is uTrue in every case. No
// look-up should be made on this object afterwards until Open has succeeded again.
Boolean IpcConfigFromScfg::Close() {
    scfgClose();
    haClose();
    return uTrue;
}

// The pattern of most look-ups here: the client writes straight into the caller's variable, and a
// result other than success becomes one log line and uFalse. The caller should use the output only
// after uTrue.
Boolean IpcConfigFromScfg::BlkName2ID(const xc8* blkName, xBlockID* blkID) {
    ScfgRtn r = scfgGetBlkID(blkName, blkID);
    if (r != scfgRtnSucc) {
        // A null name is printed as an empty text, since %s needs a real string. The result is
        // cast to unsigned so that the argument matches %u in the variable argument list.
        IPCLOG(LOG_MIN, "BlkName2ID : blkName[%s] Fail. err[%u:%s]", blkName ? blkName : "",
               (unsigned)r, scfgText(r));
        return uFalse;
    }
    return uTrue;
}

// No length goes to the client, so blkName must have room for the longest block name the client
// can return, with its terminator.
Boolean IpcConfigFromScfg::BlkID2Name(xBlockID blkID, xc8* blkName) {
    if (scfgGetBlkName(blkID, blkName) != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "BlkID2Name : blockID[%u]", blkID);
        return uFalse;
    }
    return uTrue;
}

// Builds the address of a block instance on this machine in two steps: the client first tells the
// local host ID, then composes the IPC ID from block name, host and instance. If the first step
// fails, ipcID has not been touched.
Boolean IpcConfigFromScfg::GetMyIpcID(const char* blkName, xuc8 inst, IpcID* ipcID) {
    // Set to zero so that the failure line below has a defined value to print when the client
    // leaves it unwritten.
    xHostID hostID = 0;
    ScfgRtn r = scfgGetMyHostID(&hostID);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetMyIpcID : get my HostID[%u] Fail err[%u:%s]", hostID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    r = scfgGetBlkIpcID(blkName, hostID, inst, ipcID);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetMyIpcID : hostID[%u] blkname[%s] inst[%u]. Err[%u:%s]", hostID,
               blkName ? blkName : "", inst, (unsigned)r, scfgText(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::HostID2Name(IpcID ipcID, char* hname) {
    // Only the host part of the ID matters; block and instance are ignored. The cast also makes
    // sure that the overload taking an xHostID is the one called.
    return HostID2Name((xHostID)ipcID.ipcid_s.mHostID, hname);
}

Boolean IpcConfigFromScfg::HostID2Name(xHostID hostID, char* hname) {
    ScfgRtn r = scfgGetHostName(hostID, hname);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "HostID2Name : hostID[%u] Fail. Err[%u:%s]", hostID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::HostName2ID(const xc8* hname, xHostID* hostID) {
    ScfgRtn r = scfgGetHostID(hname, hostID);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "HostName2ID : hostname[%s] Fail. Err[%u:%s]", hname ? hname : "",
               (unsigned)r, scfgText(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::VirServerName2ID(const xc8* vsname, xVServerID* vsid) {
    // The cast is there only because the HA client declares the name parameter without const.
    HaRtn r = haGetVServerName2ID(const_cast<char*>(vsname), vsid);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "VirServerName2ID : virtual server name[%s] Fail. err[%u:%s]",
               vsname ? vsname : "", (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::VirClustName2ID(const xc8* vcname, xVClustID* vcid) {
    HaRtn r = haGetVClustName2ID(const_cast<char*>(vcname), vcid);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "VirClustName2ID : virtual clust name[%s] Fail. err[%u:%s]",
               vcname ? vcname : "", (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

// The port belongs to one instance of the block, not to the block as a whole, so inst goes to the
// client together with the block ID. The environment source computes the same answer from a base
// port instead.
Boolean IpcConfigFromScfg::GetBlkID2Port(xBlockID blkID, xui16* port, xuc8 inst) {
    ScfgRtn r = scfgGetBlkInstPort(blkID, (xInstID)inst, port);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetBlkID2Port : blkID[%u] instID[%u] Fail[%u:%s]", blkID, inst,
               (unsigned)r, scfgText(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::GetParamValue(const xc8* pname, xc8* pval) {
    ScfgRtn r = scfgGetSysParamValue(pname, pval);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetParamValue : %s Fail. err[%u:%s]", pname ? pname : "", (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::GetInstMaxOfBlk(IpcPhysicalID phID, int* max) {
    // Only a physical address carries a block ID in this place. An address of another kind, such
    // as a virtual one, is refused before its bits could be read as a block.
    if (phID.u.mChoice != IpcAddrChoice_Physical) {
        xc8 text[IPC_ADDR_STR_LEN];
        IPCLOG(LOG_MIN, "GetInstMaxofBlk : invalid address[%s]", ipcUtilPhAddID2Str(phID, text));
        return uFalse;
    }
    return GetInstMaxOfBlk((xBlockID)phID.u.mBlkID, max);
}

Boolean IpcConfigFromScfg::GetInstMaxOfBlk(xBlockID blkID, int* max) {
    xui8 m = 0;
    // A null max is turned into the client's own bad argument code, so it takes the same logged
    // failure path as a refused call and the client is not asked at all. The value is fetched into
    // the narrow local and widened to int only after success, which leaves *max unchanged on
    // failure.
    ScfgRtn r = max != nullptr ? scfgGetBlkMaxInstNum(blkID, &m) : scfgRtnBadArg;
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetInstMaxOfBlk : blk[%u] Fail. err[%u:%s]", blkID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    *max = m;
    return uTrue;
}

Boolean IpcConfigFromScfg::GetInstMaxOfBlk(const char* blkName, int* max) {
    xBlockID b = 0;
    // An unknown name writes two lines, one from BlkName2ID with the client's result and one from
    // here naming the question that failed.
    if (!BlkName2ID(blkName, &b)) {
        IPCLOG(LOG_MIN, "GetInstMaxOfBlk : get blockID[%s] Fail", blkName ? blkName : "");
        return uFalse;
    }
    return GetInstMaxOfBlk(b, max);
}

// Lists the host IDs of the whole configuration. The caller passes no capacity, so hostList must
// have room for SCFG_MAX_HOST_ID_LIST entries, which is the most copyList will write.
Boolean IpcConfigFromScfg::GetHostList(xHostID* hostList, xui32* hostNum) {
    HostIDList l;
    // The count starts at zero so that it is defined before the client fills in the list. The same
    // is done in the two list methods that follow.
    l.mCnt = 0;
    // Both output pointers are tested before the client is called, because copyList writes through
    // them without a test of its own.
    ScfgRtn r = hostList && hostNum ? scfgGetHostIDList(&l) : scfgRtnBadArg;
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetHostList : scfgGetHostIDList Fail.err[%u:%s]", (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    copyList(l.mList, l.mCnt, SCFG_MAX_HOST_ID_LIST, hostList, hostNum, "GetHostList", 0);
    return uTrue;
}

// Lists the hosts that carry the given block, under the same room rule as GetHostList. The block
// ID is handed to copyList only to name the question if the list has to be cut.
Boolean IpcConfigFromScfg::GetHostList4BlockID(xBlockID blkID, xHostID* hostList, xui32* hostNum) {
    HostIDList l;
    l.mCnt = 0;
    ScfgRtn r = hostList && hostNum ? scfgGetBlkHostIDList(blkID, &l) : scfgRtnBadArg;
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetHostList4BlockID : blockID[%u] Fail.err[%u:%s]", blkID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    copyList(l.mList, l.mCnt, SCFG_MAX_HOST_ID_LIST, hostList, hostNum, "GetHostList4BlockID",
             blkID);
    return uTrue;
}

// The reverse question of GetHostList4BlockID. Its bound is the block list's own constant, so
// blkList needs room for SCFG_MAX_BLK_ID_LIST entries.
Boolean IpcConfigFromScfg::GetBlockList4HostID(xHostID hostID, xBlockID* blkList, xui32* blkNum) {
    BlkIDList l;
    l.mCnt = 0;
    ScfgRtn r = blkList && blkNum ? scfgGetHostBlkIDList(hostID, &l) : scfgRtnBadArg;
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "GetBlockList4HostID : hostID[%u] Fail. err[%u:%s]", hostID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    copyList(l.mList, l.mCnt, SCFG_MAX_BLK_ID_LIST, blkList, blkNum, "GetBlockList4HostID", hostID);
    return uTrue;
}

// The HA client fills the caller's array and count directly, with no local copy and no cut by
// copyList. The capacity of vsList is therefore a matter between caller and HA client; this
// applies to the other virtual server and cluster lists below too.
Boolean IpcConfigFromScfg::GetVServerList4BlockID(xBlockID blkID, xVServerID* vsList,
                                                  xui32* vsNum) {
    HaRtn r = haGetVServerList(blkID, vsList, vsNum);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "GetVServerList : get virtual serverID for block[%u] err[%u:%s]", blkID,
               (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::GetVClustList4BlockID(xBlockID blkID, xVClustID* vcList, xui32* vcNum) {
    HaRtn r = haGetVClustList(blkID, vcList, vcNum);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "GetVClustList : get virtual clustID for block[%u]. Err[%u:%s]", blkID,
               (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

// The answer is the HA client's at the time of the call, so it should be asked for again rather
// than kept when the active side may have moved.
Boolean IpcConfigFromScfg::VirClustID2ActHostID(xVClustID vcid, xHostID* hostID) {
    HaRtn r = haGetActHostID(vcid, hostID);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN,
               "VirClustID2ActHostID : get act hostID in virtual clust[%u]. Fail Err[%u:%s]", vcid,
               (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::VirClustID2SByHostID(xVClustID vcid, xHostID* hostID) {
    HaRtn r = haGetSByHostID(vcid, hostID);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN,
               "VirClustID2SByHostID : get sby hostID in virtual clust[%u]. Fail Err[%u:%s]", vcid,
               (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

// Turns a cluster address into the virtual servers it means: the active one, the standby one or
// both. For IpcAddrChoice_VirClustAll vsid needs room for two entries, otherwise one is enough.
// *vsnum is written only on success and is then 1 or 2, since finding no server at all is a
// failure here.
Boolean IpcConfigFromScfg::VirClustID2VirServerID(IpcAddrChoice choice, xVClustID vcid,
                                                  xVServerID* vsid, xui32* vsnum) {
    if (vsid == nullptr || vsnum == nullptr)
        return uFalse;
    xui32 n = 0;
    switch (choice) {
    case IpcAddrChoice_VirClustAct:
        // A failed HA call is not logged by itself; it just counts as no server, and the common
        // test after the switch reports it.
        n = haGetActVServer(vcid, &vsid[0]) == haRtn_SUCCESS ? 1 : 0;
        break;
    case IpcAddrChoice_VirClustSBy:
        n = haGetSByVServer(vcid, &vsid[0]) == haRtn_SUCCESS ? 1 : 0;
        break;
    // With active 5 and standby 6 the result is 5, 6 and a count of 2. If only the standby
    // answers, its ID goes into vsid[0] with a count of 1, so the position alone does not tell the
    // caller which role a single entry has.
    case IpcAddrChoice_VirClustAll:
        // The active server, when there is one, comes first.
        if (haGetActVServer(vcid, &vsid[0]) == haRtn_SUCCESS)
            n = haGetSByVServer(vcid, &vsid[1]) == haRtn_SUCCESS ? 2 : 1;
        else
            n = haGetSByVServer(vcid, &vsid[0]) == haRtn_SUCCESS ? 1 : 0;
        break;
    default:
        IPCLOG(LOG_MIN, "VirClustID2VirServerID : not supported choice[%s]",
               ipcUtilAddrChoice2Str(choice));
        return uFalse;
    }
    if (n == 0) {
        IPCLOG(LOG_MIN, "VirClustIDVirServerID : choice[%s] clustID[%u] have  no virtual server",
               ipcUtilAddrChoice2Str(choice), vcid);
        return uFalse;
    }
    *vsnum = n;
    return uTrue;
}

Boolean IpcConfigFromScfg::VirServerID2HostID(xVServerID vsid, xHostID* hostID) {
    HaRtn r = haGetHostID(vsid, hostID);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "VirServerID2HostID : get hostID for virtual serverID[%u]. Fail Err[%u:%s]",
               vsid, (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

// Every result other than success becomes uFalse without a log line, so a query that failed looks
// the same to the caller as a server that is not active.
Boolean IpcConfigFromScfg::IsActVirServer(xVServerID vsid) {
    return haIsActVirServer(vsid) == haRtn_SUCCESS ? uTrue : uFalse;
}

Boolean IpcConfigFromScfg::IsSByVirServer(xVServerID vsid) {
    return haIsSByVirServer(vsid) == haRtn_SUCCESS ? uTrue : uFalse;
}

Boolean IpcConfigFromScfg::GetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum) {
    HaRtn r = haGetVServerList4HostID(hostID, vsList, vsNum);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "GetVServerList4HostID : hostID[%u] Fail. err[%u:%s]", hostID, (unsigned)r,
               haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::GetAllVServerList(xVServerID* vsList, xui32* vsNum) {
    HaRtn r = haGetAllVServerList(vsList, vsNum);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "GetAllVServerList : Fail. err[%u:%s]", (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::GetBlockList4VServerID(xVServerID vsid, xBlockID* blkList,
                                                  xui32* blkNum) {
    HaRtn r = haGetBlockList4VServerID(vsid, blkList, blkNum);
    if (r != haRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "GetBlockList4VServerID : virtual server[%u] Fail. Err[%u:%s]", vsid,
               (unsigned)r, haRtn2Str(r));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcConfigFromScfg::HostID2IpcAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipcAddr,
                                          xi32 ipcAddrLen) {
    // IPC_HOST_LOCAL is a placeholder for this machine and is replaced by the real ID first. The
    // parameter is a copy, so the caller's value does not change, and the failure line further
    // down shows the real ID.
    if (hostID == IPC_HOST_LOCAL) {
        ScfgRtn r = scfgGetMyHostID(&hostID);
        if (r != scfgRtnSucc) {
            IPCLOG(LOG_MIN, "HostName2IpcAddr : scfgGetMyHostID Fail[%s].", scfgText(r));
            return uFalse;
        }
    }
    ScfgRtn r = scfgGetHostIpcAddr(hostID, ipmode, ipcAddr, ipcAddrLen);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "HostName2IpcAddr : hostID[%u] Fail. Err[%u:%s]", hostID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    return uTrue;
}

// The host ID goes to the client exactly as given; the translation of IPC_HOST_LOCAL done in
// HostID2IpcAddr does not take place here.
Boolean IpcConfigFromScfg::HostID2McLocAddr(xHostID hostID, BkIPvMode* ipmode, xc8* mcLocAddr,
                                            xi32 mcLocAddrLen) {
    ScfgRtn r = scfgGetHostMcLocAddr(hostID, ipmode, mcLocAddr, mcLocAddrLen);
    if (r != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "HostName2McLocAddr : hostID[%u] Fail. Err[%u:%s]", hostID, (unsigned)r,
               scfgText(r));
        return uFalse;
    }
    return uTrue;
}

// Finds the IP version mode of a host by walking its link sets in list order and taking the mode
// of the first one whose type includes IPC. *ipmode is written only when such a link set is found.
Boolean IpcConfigFromScfg::GetIpcIpMode(xHostID hostID, BkIPvMode* ipmode) {
    static const xc8* const who = "GetIpcIpMode";
    if (ipmode == nullptr) {
        IPCAPPLOG(LOG_MIN, "%s >> input parameter is NULL. ipmode(%p) ", who, (void*)ipmode);
        return uFalse;
    }
    LinkSetIDList list;
    list.mCnt = 0;
    if (scfgGetHostLinkSetIDList(hostID, &list) != scfgRtnSucc) {
        IPCAPPLOG(LOG_MIN, "%s >> scfgGetHostLinkSetIDList(%u) fail", who, hostID);
        return uFalse;
    }
    // The count is limited to the array's room before it drives the loop, because list.mList[i]
    // would otherwise be read past its end. Unlike copyList, this cut writes no line.
    const xui32 cnt = list.mCnt < SCFG_MAX_LINKSET_ID_LIST ? list.mCnt : SCFG_MAX_LINKSET_ID_LIST;
    for (xui32 i = 0; i < cnt; ++i) {
        LinkSet ls;
        // Cleared for each round, so that no field can carry a value over from the previous link
        // set or be read uninitialised. The cast to void* tells the compiler that the bytewise
        // clearing is intended.
        memset(static_cast<void*>(&ls), 0, sizeof(ls));
        // One unreadable link set ends the whole search, even if a later one would have matched:
        // the method does not answer from a partly read list.
        if (scfgGetLinkSet(list.mList[i], &ls) != scfgRtnSucc) {
            IPCAPPLOG(LOG_MIN, "%s >> scfgGetLinkSet(%u) fail", who, (unsigned)list.mList[i]);
            return uFalse;
        }
        // The record came from the segment: its texts are read bounded.
        IPCAPPLOG(LOG_DEB3, "%s >> LinkSet[%.*s, %d, %.*s]", who, (int)sizeof(ls.mName), ls.mName,
                  (int)ls.mType, (int)sizeof(ls.mHostIP), ls.mHostIP);
        // The type is tested as a bit mask, so a link set that serves IPC along with other uses
        // matches as well. An equality test would miss it.
        if (ls.mType & SCFG_LINKSET_TYPE_IPC) {
            *ipmode = ls.mIPvMode;
            return uTrue;
        }
    }
    IPCAPPLOG(LOG_MIN, "%s >> can't find hostID(%u)'s IPC address", who, hostID);
    return uFalse;
}
