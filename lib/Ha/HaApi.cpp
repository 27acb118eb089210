// The HA client's public functions: open, close, event registration, the
// link's service state and the look-ups over the HA segment.
#include "HaApi.h"

#include "HaInt.h"
#include "HaLog.h"
#include "HaUtil.h"
#include "ScfgQuery.h"
#include "ULog.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

HaShm* shm() {
    // Null while the library is not open. Callers test g_HaEntity first and then use the result
    // directly, so an open entity must always have its segment manager.
    return g_HaEntity != nullptr ? g_HaEntity->mShmManager : nullptr;
}

// "[1,2,3]" ("[]" when empty) of n ids, for the DEB3 list lines.
template <class T> const xc8* idList(const T* ids, xui32 n) {
    // There is one static buffer per id type, reused by each call, so a log line may hold only one
    // list of the same type.
    static xc8 buff[2048];
    ha::StrBuf b(buff, sizeof(buff));
    b.add("[");
    // Stops at the first id that no longer fits, so a long list is shown cut.
    for (xui32 i = 0; i < n; ++i)
        if (!b.add("%u,", (unsigned)ids[i]))
            break;
    b.close(',');
    return buff;
}

// Shared by the look-ups that return an array of clusters; with n of 0 it logs nothing.
void logVClusts(const xc8* who, const HaVClust* vc, xui32 n) {
    for (xui32 i = 0; i < n; ++i)
        HAAPPLOG(LOG_DEB3, "%s : %uth : %s", who, i, haVClust2Str(&vc[i], nullptr));
}

// The slots a scan visits: below the head's highest used slot, never past
// the capacity nor past the id range.
template <class A> xui32 scanEnd(A* arr, xui32 cap, xui32 idRange) {
    // The head lies in shared memory, so its value is only an upper hint and is cut by both
    // limits. For example mMaxEleId 40 with cap 32 and idRange 256 gives 32, so slots 0 to 31 are
    // visited. A missing array gives 0 and the scan loop does not run.
    if (arr == nullptr)
        return 0;
    xui32 end = arr->mMaxEleId;
    if (end > cap)
        end = cap;
    return end < idRange ? end : idRange;
}

// Whether the array's head still describes an array of this process's
// capacity: once it does not, every further slot look-up would fail with
// the same line, so a scan stops at the first.
template <class A> bool headReady(A* arr, xui32 cap) {
    // A failed slot look-up alone does not say whether that slot is unused or the whole array is
    // unusable. The scans ask this after a failure: they go on past an unused slot and stop on a
    // bad head.
    return arr != nullptr && arr->mIsValid == uTrue && arr->mMaxEleNum == cap;
}

// These two wrappers give the status tests one plain function type, so that findVServerBy and
// isStatusOf can take either as a parameter.
bool isActive(HaStatus s) {
    return haStatusIsAct(s);
}
bool isStandby(HaStatus s) {
    return haStatusIsSby(s);
}

// haGetActVServer and haGetSByVServer: the first server of the cluster's
// list whose record exists and whose status passes the test.
HaRtn findVServerBy(const xc8* who, const xc8* kind, bool (*test)(HaStatus), xVClustID clustID,
                    xVServerID* serverID) {
    // Must come before the first shm() call, which gives null when the library is not open.
    if (g_HaEntity == nullptr || serverID == nullptr) {
        HAAPPLOG(LOG_MIN, "%s : null input(%p,%p)", who, (void*)g_HaEntity, (void*)serverID);
        return haRtn_BADARG;
    }
    // Works on copies of the records. haRtn_BADVAL means the cluster could not be read,
    // haRtn_BADCFG that it was read but has no server in the wanted state; *serverID is written
    // only on success.
    HaVClust vc;
    if (shm()->mGetVClust(clustID, &vc) == nullptr) {
        HAAPPLOG(LOG_MIN, "%s : get virtual cluster[%u] information fail", who, clustID);
        return haRtn_BADVAL;
    }
    // The count comes from the shared record and indexes a fixed array, so it is cut to the
    // array's capacity.
    const xui32 n =
        vc.mVServerNum < HA_MAX_VSERVER_PER_VCLUST ? vc.mVServerNum : HA_MAX_VSERVER_PER_VCLUST;
    for (xui32 i = 0; i < n; ++i) {
        HaVServer vs;
        // A listed server without a readable record is passed over, so one missing entry does not
        // hide a later server that matches.
        if (shm()->mGetVServer(vc.mVServerID[i], &vs) == nullptr)
            continue;
        // The trace of every examined server belongs to the active look-up.
        if (test == isActive)
            HAAPPLOG(LOG_DEB3, "pppp %d, pVS->mStatus=%d", (int)i, (int)vs.mStatus);
        if (test(vs.mStatus)) {
            *serverID = vs.mID;
            HAAPPLOG(LOG_DEB3, "%s : vclusterID[%u] %s vserverID[%u] status[%s]", who, clustID,
                     kind, vs.mID, haStatus2Str(vs.mStatus, nullptr));
            return haRtn_SUCCESS;
        }
    }
    HAAPPLOG(LOG_DEB0, "%s : vclusterID[%u] has no %s vserver", who, clustID, kind);
    return haRtn_BADCFG;
}

} // namespace

// ------------------------------------------------------------ open / close

HaRtn haOpen() {
    // Opens without a world or block name. Opening again is harmless: the existing entity is kept
    // and the call succeeds.
    HA_TRACE();
    if (g_HaEntity != nullptr) {
        HAAPPLOG(LOG_MIN, "haOpen : already open");
        return haRtn_SUCCESS;
    }
    // Two failures are possible: no memory gives null, and a constructor that could not finish its
    // work leaves mIsValid unset. The global is set only for a valid entity, because the other
    // functions take a non-null g_HaEntity as open.
    HaEntity* e = new (std::nothrow) HaEntity();
    if (e != nullptr && e->mIsValid) {
        g_HaEntity = e;
        HAAPPLOG(LOG_MIN, "haOpen() for Shm OK");
        return haRtn_SUCCESS;
    }
    HAAPPLOG(LOG_MIN, "haOpen : new HaEntity() for Shm Fail");
    // Releases an entity that was built but is not valid; deleting null does nothing, so the
    // out-of-memory case needs no branch.
    delete e;
    g_HaEntity = nullptr;
    return haRtn_BADVAL;
}

// Opens for a given block instance. If an entity already exists, even one made by the haOpen
// without arguments, it is not rebuilt: only its world and its own IPC id are replaced.
HaRtn haOpen(BkWorld* pWorld, char* blockName, xInstID instID) {
    HA_TRACE();
    if (pWorld == nullptr || blockName == nullptr) {
        HAAPPLOG(LOG_MIN, "haOpen : null input(%p,%p)", (void*)pWorld, (void*)blockName);
        return haRtn_BADARG;
    }
    if (g_HaEntity == nullptr) {
        HaEntity* e = new (std::nothrow) HaEntity(pWorld, blockName, instID);
        if (e != nullptr && e->mIsValid) {
            g_HaEntity = e;
            HAAPPLOG(LOG_MIN, "haOpen(%s:%u) OK. entity(%p)", blockName, instID, (void*)e);
            return haRtn_SUCCESS;
        }
        HAAPPLOG(LOG_MIN, "haOpen : new HaEntity(%p,%s,%u) Fail", (void*)pWorld, blockName, instID);
        delete e;
        g_HaEntity = nullptr;
        return haRtn_BADVAL;
    }
    g_HaEntity->mWorld = pWorld;
    // The entity's own IPC id is the key that haGetMyVServer and haGetMyVClust search by, so after
    // a reopen they answer for the new block and instance.
    if (!haUtilConfig()->GetMyIpcID(blockName, instID, &g_HaEntity->mMyIpcID)) {
        HAAPPLOG(LOG_MIN, "haOpen : get myIpcID(%s:%u) Fail", blockName, instID);
        return haRtn_BADARG;
    }
    HAAPPLOG(LOG_MIN, "haOpen : already opened. reOpen(%s:%u) OK", blockName, instID);
    return haRtn_SUCCESS;
}

// The global is cleared before the entity is destroyed, so any call made during its destruction
// already finds the library closed. Closing without an open entity does nothing.
void haClose() {
    HA_TRACE();
    HaEntity* e = g_HaEntity;
    g_HaEntity = nullptr;
    delete e;
}

// Registers a handler and, at the first registration, brings up the client link. haRtn_NOTCONN
// therefore does not mean the registration failed: the handler is in place and only the link could
// not be started yet.
HaRtn haRegEvent(HaEventType type, HaEventHandle eventHandle, void* userPtr) {
    HA_TRACE();
    HaEntity* e = g_HaEntity;
    if (e == nullptr || eventHandle == nullptr) {
        HAAPPLOG(LOG_MIN, "haRegEvent : null input(%p,%p)", (void*)e, (void*)eventHandle);
        return haRtn_BADARG;
    }
    // The row goes in first: a link that cannot be started at once is
    // started later by its timer, and the handler must be there for it.
    if (!e->mRegEvent(type, eventHandle, userPtr)) {
        HAAPPLOG(LOG_MIN, "haRegEvent : event[%s] registration fail", haEventType2Str(type));
        return haRtn_BADVAL;
    }
    HaRtn rtn = haRtn_SUCCESS;
    // The link is shared by all events, so registrations made once it exists skip this step.
    if (e->mCTCPEntity == nullptr) {
        e->mInitCTCP();
        if (!e->mStartClient("haRegEvent")) {
            HAAPPLOG(LOG_MIN, "haRegEvent : Init client fail");
            rtn = haRtn_NOTCONN;
        }
    }
    if (type == haEventType_MONITOR) {
        // The flag is set whether or not the link is up, but the init message goes out from here
        // only over a link that is already connected.
        e->mMonitor = uTrue;
        if (e->mIsConnected())
            e->mSendInit();
    }
    return rtn;
}

HaRtn haGetServiceState(Boolean* isAvail) {
    // The return code only says whether the question could be answered; the state of the link
    // itself is in *isAvail. A caller who looks at the code alone would take a broken link for a
    // working one.
    HA_TRACE();
    if (g_HaEntity == nullptr || isAvail == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetServiceState : null input(%p,%p)", (void*)g_HaEntity,
                 (void*)isAvail);
        return haRtn_BADARG;
    }
    *isAvail = g_HaEntity->mIsConnected();
    return haRtn_SUCCESS;
}

// ------------------------------------------------------------ records

HaRtn haGetVClust(xVClustID clustID, HaVClust* vc) {
    // Fills the caller's own record, so the result is not disturbed by later calls, unlike the
    // arrays returned further down. haRtn_BADARG means not open or a null argument, haRtn_BADVAL
    // that the id has no readable record.
    HA_TRACE();
    if (g_HaEntity == nullptr || vc == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByID : null input(%p,%p)", (void*)g_HaEntity, (void*)vc);
        return haRtn_BADARG;
    }
    if (shm()->mGetVClust(clustID, vc) == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByID : get virtual cluster[%u] information Fail", clustID);
        return haRtn_BADVAL;
    }
    HAAPPLOG(LOG_DEB3, "haGetVClustByID : %s", haVClust2Str(vc, nullptr));
    return haRtn_SUCCESS;
}

HaRtn haGetVServer(xVServerID serverID, HaVServer* pVServer) {
    // Same contract as haGetVClust. haGetPairVServer, haGetHostID and isStatusOf are built on it,
    // so a change to its return codes reaches their callers as well.
    HA_TRACE();
    if (g_HaEntity == nullptr || pVServer == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVServerByID : null input(%p,%p)", (void*)g_HaEntity,
                 (void*)pVServer);
        return haRtn_BADARG;
    }
    if (shm()->mGetVServer(serverID, pVServer) == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVServerByID : get virtual server[%u] information fail", serverID);
        return haRtn_BADVAL;
    }
    HAAPPLOG(LOG_DEB3, "haGetVServerByID : %s", haVServer2Str(pVServer, nullptr));
    return haRtn_SUCCESS;
}

HaRtn haGetVClustByName(char* clust_name, HaVClust* vc) {
    // Works in two steps, name to id and id to record. haRtn_BADVAL means the name is unknown,
    // haRtn_BADCFG that the name was found but its record could not be read.
    HA_TRACE();
    if (g_HaEntity == nullptr || clust_name == nullptr || vc == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByName : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)clust_name, (void*)vc);
        return haRtn_BADARG;
    }
    xVClustID id = 0;
    if (!shm()->mGetVClustIDByName(clust_name, &id)) {
        HAAPPLOG(LOG_MIN, "haGetVClustByName : get virtual clusterID from name[%s]", clust_name);
        return haRtn_BADVAL;
    }
    if (shm()->mGetVClust(id, vc) == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByName : get virtual cluster[%u] information fail", id);
        return haRtn_BADCFG;
    }
    HAAPPLOG(LOG_DEB3, "haGetVClustByName : %s", haVClust2Str(vc, nullptr));
    return haRtn_SUCCESS;
}

// Finds the partner of a server by reading the server, then its cluster, then the first other
// server in the cluster's list. With the list [3,7] and vsID 3, entry 3 is skipped and the record
// of 7 is returned.
HaRtn haGetPairVServer(xVServerID vsID, HaVServer* pVServer) {
    HA_TRACE();
    static const xc8* const who = "haGetPairVServer";
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : first initialize by haOpen()", who);
        return haRtn_BADARG;
    }
    if (pVServer == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : pVServer is null", who);
        return haRtn_BADARG;
    }
    // Read into a local first, so that *pVServer stays untouched on every failure, including a
    // failure halfway through.
    HaVServer vs;
    HaRtn r = haGetVServer(vsID, &vs);
    if (r != haRtn_SUCCESS) {
        HAAPPLOG(LOG_MIN, "<%s> : haGetVServer(%u) fail. err(%u:%s)", who, vsID, (unsigned)r,
                 haRtn2Str(r));
        return haRtn_BADVAL;
    }
    HaVClust vc;
    r = haGetVClust(vs.mVClustID, &vc);
    if (r != haRtn_SUCCESS) {
        HAAPPLOG(LOG_MIN, "<%s> : haGetVClust(%u) fail. err(%u:%s)", who, vs.mVClustID, (unsigned)r,
                 haRtn2Str(r));
        return haRtn_BADCFG;
    }
    const xui32 n =
        vc.mVServerNum < HA_MAX_VSERVER_PER_VCLUST ? vc.mVServerNum : HA_MAX_VSERVER_PER_VCLUST;
    // Unlike findVServerBy, this does not pass over an unreadable entry: the first other server is
    // the partner, and if its record cannot be read the call fails with haRtn_BADCFG.
    for (xui32 i = 0; i < n; ++i) {
        if (vc.mVServerID[i] == vsID)
            continue;
        HaVServer pair;
        r = haGetVServer(vc.mVServerID[i], &pair);
        if (r != haRtn_SUCCESS) {
            HAAPPLOG(LOG_MIN, "<%s> : haGetVServer(%u) for PairVServer(%u) fail. err(%u:%s)", who,
                     vc.mVServerID[i], vsID, (unsigned)r, haRtn2Str(r));
            return haRtn_BADCFG;
        }
        *pVServer = pair;
        HAAPPLOG(LOG_DEB3, "<%s> : haGetPairVServer(%u) Pair(%s)", who, vsID,
                 haVServer2Str(&pair, nullptr));
        return haRtn_SUCCESS;
    }
    // Reached when the cluster lists no server but this one. That is a valid setup, so it has its
    // own code, haRtn_NOTEXIST, and is logged at a lower level than the errors.
    HAAPPLOG(LOG_DEB0, "<%s> : VServer(%u) is ACT_ONLY", who, vsID);
    return haRtn_NOTEXIST;
}

HaRtn haGetVClustIp(xui32 id, HaVIP* vip) {
    // The id is that of a virtual IP record, as listed by haGetAllVClustIpList, and not a cluster
    // id. This form fills the caller's record.
    HA_TRACE();
    if (g_HaEntity == nullptr || vip == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustIp : null input(%p,%p)", (void*)g_HaEntity, (void*)vip);
        return haRtn_BADARG;
    }
    if (shm()->mGetVIP(id, vip) == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustIp : get virtual ip[%u] information Fail", id);
        return haRtn_BADVAL;
    }
    HAAPPLOG(LOG_DEB3, "haGetVClustIp : %s", haVIP2Str(vip, nullptr));
    return haRtn_SUCCESS;
}

HaRtn haGetVClustIp(xui32 id, HaVClustIp** pVCIP) {
    HA_TRACE();
    // The result is a single static record, not to be freed and overwritten by the next successful
    // call. A caller who needs two addresses at once must copy the first or use the HaVIP form.
    static HaVClustIp s_vcip;
    if (g_HaEntity == nullptr || pVCIP == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustIp : null input(%p,%p)", (void*)g_HaEntity, (void*)pVCIP);
        return haRtn_BADARG;
    }
    HaVIP vip;
    if (shm()->mGetVIP(id, &vip) == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustIp : invalid id(%u)", id);
        return haRtn_BADVAL;
    }
    // Cleared before the copies: these are limited to one byte less than the field length, so the
    // zero in the last byte ends the text and nothing remains from an earlier result.
    memset(&s_vcip, 0, sizeof(s_vcip));
    s_vcip.mID = vip.mID;
    s_vcip.mIPvMode = vip.mIPvMode;
    memcpy(s_vcip.mIP, vip.mIP, (size_t)ha::fieldLen(vip.mIP, HA_IPADDR_LEN - 1));
    memcpy(s_vcip.mName, vip.mName, (size_t)ha::fieldLen(vip.mName, HA_NAME_LEN - 1));
    *pVCIP = &s_vcip;
    return haRtn_SUCCESS;
}

// ------------------------------------------------------------ record arrays

HaRtn haGetMyVServer(HaVServer** myVServer, xui32* myVServerNum) {
    // Returns the servers that belong to this process's own IPC id. Having none is not an error:
    // the call succeeds with a count of 0.
    HA_TRACE();
    if (g_HaEntity == nullptr || myVServer == nullptr || myVServerNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetMyVServer : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)myVServer, (void*)myVServerNum);
        return haRtn_BADARG;
    }
    HaShm* s = shm();
    xui32 n = 0;
    // The records go into the segment manager's own mVServer array and the caller gets a pointer
    // to it. It must not be freed, and its contents last only until the next call of this
    // function.
    s->mGetVServerByIpcID(&g_HaEntity->mMyIpcID, s->mVServer, &n);
    for (xui32 i = 0; i < n; ++i)
        HAAPPLOG(LOG_DEB3, "haGetMyVServer : %uth : %s", i,
                 haVServer2Str(&s->mVServer[i], nullptr));
    *myVServer = s->mVServer;
    *myVServerNum = n;
    return haRtn_SUCCESS;
}

HaRtn haGetMyVClust(HaVClust** myVClust, xui32* myVClustNum) {
    // The result lies in the manager's mVClust array, which haGetVClustByBlkName,
    // haGetVClustByHostBlk, haGetVClustByType and haGetOAMClusterID fill too. Each of them
    // overwrites an earlier result, so copy what has to be kept.
    HA_TRACE();
    if (g_HaEntity == nullptr || myVClust == nullptr || myVClustNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetMyVClust : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)myVClust, (void*)myVClustNum);
        return haRtn_BADARG;
    }
    HaShm* s = shm();
    xui32 n = 0;
    s->mGetVClustByIpcID(&g_HaEntity->mMyIpcID, s->mVClust, &n);
    logVClusts("haGetMyVClust", s->mVClust, n);
    *myVClust = s->mVClust;
    *myVClustNum = n;
    return haRtn_SUCCESS;
}

HaRtn haGetVClustByBlkName(char* blockName, HaVClust** vcList, xui32* vcNum) {
    // Translates the block name to its id and collects the clusters of that block in the shared
    // mVClust array. haRtn_BADVAL means the name is unknown, haRtn_BADCFG that the search by block
    // id failed.
    HA_TRACE();
    if (g_HaEntity == nullptr || blockName == nullptr || vcList == nullptr || vcNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByBlkName : null input(%p,%p,%p,%p)", (void*)g_HaEntity,
                 (void*)blockName, (void*)vcList, (void*)vcNum);
        return haRtn_BADARG;
    }
    xBlockID blk = 0;
    if (!haUtilConfig()->GetBlockName2ID(blockName, &blk)) {
        HAAPPLOG(LOG_MIN, "haGetVClustByBlkName : translate blockName[%s] to blockID Fail",
                 blockName);
        return haRtn_BADVAL;
    }
    HaShm* s = shm();
    xui32 n = 0;
    if (!s->mGetVClustByBlockID(blk, s->mVClust, &n)) {
        HAAPPLOG(LOG_MIN, "haGetVClustByBlkName : get vclust by blockID[%u] Fail", blk);
        return haRtn_BADCFG;
    }
    logVClusts("haGetVClustByBlkName", s->mVClust, n);
    *vcList = s->mVClust;
    *vcNum = n;
    return haRtn_SUCCESS;
}

HaRtn haGetVClustByHostBlk(xHostID hostID, char* blkName, HaVClust** vcList, xui32* vcNum) {
    // Finds the clusters of a block on a given host, where haGetMyVClust uses this process's own
    // IPC id. Both end in mGetVClustByIpcID; only the origin of the key differs.
    HA_TRACE();
    if (g_HaEntity == nullptr || blkName == nullptr || vcList == nullptr || vcNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByHostBlk : null input(%p,%p,%p,%p)", (void*)g_HaEntity,
                 (void*)blkName, (void*)vcList, (void*)vcNum);
        return haRtn_BADARG;
    }
    xBlockID blk = 0;
    // An unknown block name is refused here, before the configuration is asked for the IPC id of
    // the host and block.
    if (!haUtilConfig()->GetBlockName2ID(blkName, &blk)) {
        HAAPPLOG(LOG_MIN, "haGetVClustByHostBlk : translate blockName[%s] to blockID Fail",
                 blkName);
        return haRtn_BADVAL;
    }
    IpcID ipc;
    ipc.ipcid_i = 0;
    const ScfgRtn sr = scfgGetBlkIpcID(hostID, blkName, 0, &ipc);
    if (sr != scfgRtnSucc) {
        HAAPPLOG(LOG_MIN, "haGetVClustByHostBlk : scfgGetBlkIpcID(%u,%s) fail. err(%u)", hostID,
                 blkName, (unsigned)sr);
        return haRtn_BADVAL;
    }
    HaShm* s = shm();
    xui32 n = 0;
    s->mGetVClustByIpcID(&ipc, s->mVClust, &n);
    logVClusts("haGetVClustByHostBlk", s->mVClust, n);
    *vcList = s->mVClust;
    *vcNum = n;
    return haRtn_SUCCESS;
}

HaRtn haGetVClustByType(char* clust_type, HaVClust** vcList, xui32* vcNum) {
    // Works in two passes: the ids of the matching clusters are gathered in a local array, then
    // each record is read into the shared mVClust array at the same index.
    HA_TRACE();
    if (g_HaEntity == nullptr || clust_type == nullptr || vcList == nullptr || vcNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustByType : null input(%p,%p,%p, %p)", (void*)g_HaEntity,
                 (void*)clust_type, (void*)vcList, (void*)vcNum);
        return haRtn_BADARG;
    }
    HaShm* s = shm();
    xui8 ids[HA_SHM_MAX_ID8];
    xui32 n = 0;
    if (!s->mGetVClustIDByType(clust_type, ids, &n)) {
        HAAPPLOG(LOG_MIN, "haGetVClustByType : get virtual clusterID from type[%s]", clust_type);
        return haRtn_BADVAL;
    }
    for (xui32 i = 0; i < n; ++i) {
        // One unreadable record fails the whole call, so a caller never sees a partial list. The
        // entries before it have already been overwritten, so an earlier result in mVClust is gone
        // even then.
        if (s->mGetVClust(ids[i], &s->mVClust[i]) == nullptr) {
            HAAPPLOG(LOG_MIN, "haGetVClustByType : get virtual cluster[%u] information fail",
                     ids[i]);
            return haRtn_BADCFG;
        }
    }
    logVClusts("haGetVClustByType", s->mVClust, n);
    *vcList = s->mVClust;
    *vcNum = n;
    return haRtn_SUCCESS;
}

// ------------------------------------------------------------ id lists

HaRtn haGetVServerList(xBlockID blkID, xVServerID* vsList, xui32* vsnum) {
    // Writes ids into the caller's array. No capacity is passed, so the array must have room for
    // every server that can match. A block without servers gives a count of 0 and success.
    HA_TRACE();
    if (g_HaEntity == nullptr || vsList == nullptr || vsnum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVServerList : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)vsList, (void*)vsnum);
        return haRtn_BADARG;
    }
    xui32 n = 0;
    shm()->mGetVServerIDByBlockID(blkID, vsList, &n);
    *vsnum = n;
    HAAPPLOG(LOG_DEB3, "haGetVServerList : blkID[%u] vsnum[%u] vserver[%s]", blkID, n,
             idList(vsList, n));
    return haRtn_SUCCESS;
}

HaRtn haGetVClustList(xBlockID blkID, xVClustID* vcList, xui32* vcnum) {
    // The cluster counterpart of haGetVServerList, with the same demand on the caller's array and
    // the same success with a count of 0.
    HA_TRACE();
    if (g_HaEntity == nullptr || vcList == nullptr || vcnum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustList : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)vcList, (void*)vcnum);
        return haRtn_BADARG;
    }
    xui32 n = 0;
    shm()->mGetVClustIDByBlockID(blkID, vcList, &n);
    *vcnum = n;
    HAAPPLOG(LOG_DEB3, "haGetVClustList : blkID[%u] vcnum[%u] vcluster[%s]", blkID, n,
             idList(vcList, n));
    return haRtn_SUCCESS;
}

HaRtn haGetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum) {
    // Selects by host instead of block; the room needed in vsList and the empty result are as in
    // haGetVServerList.
    HA_TRACE();
    if (g_HaEntity == nullptr || vsList == nullptr || vsNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVServerList4Host : null input(%p,%p)", (void*)vsList, (void*)vsNum);
        return haRtn_BADARG;
    }
    xui32 n = 0;
    shm()->mGetVServerIDByHostID(hostID, vsList, &n);
    *vsNum = n;
    HAAPPLOG(LOG_DEB3, "haGetVServerList4HostID : hostID[%u] vsnum[%u] vserver[%s]", hostID, n,
             idList(vsList, n));
    return haRtn_SUCCESS;
}

HaRtn haGetBlockList4VServerID(xVServerID vsid, xBlockID* blkList, xui32* blkNum) {
    // Lists the blocks of one server from a copy of its record. At most HA_MAX_BLOCK_PER_VSERVER
    // ids are written, so an array of that size is always enough.
    HA_TRACE();
    if (g_HaEntity == nullptr || blkList == nullptr || blkNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetBlockList4VServerID : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)blkList, (void*)blkNum);
        return haRtn_BADARG;
    }
    HaVServer vs;
    if (shm()->mGetVServer(vsid, &vs) == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetBlockList4VServerID : virtual serverID[%u] Fail", vsid);
        return haRtn_BADVAL;
    }
    const xui32 n =
        vs.mBlockNum < HA_MAX_BLOCK_PER_VSERVER ? vs.mBlockNum : HA_MAX_BLOCK_PER_VSERVER;
    // The number of ids is also used as the number of bytes, so this line holds only while a block
    // id is one byte wide.
    memcpy(blkList, vs.mBlockID, n);
    *blkNum = n;
    HAAPPLOG(LOG_DEB3, "haGetBlockList4VServerID : virtual serverID[%u] blknum[%u] blkList[%s]",
             vsid, n, idList(blkList, n));
    return haRtn_SUCCESS;
}

HaRtn haGetAllVClustList(xVClustID* vcList, xui32* vcnum) {
    // Lists the ids of all clusters that have a record, in ascending order. The caller's array
    // needs room for every slot the scan may visit, as no capacity is passed.
    HA_TRACE();
    if (g_HaEntity == nullptr || vcList == nullptr || vcnum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetAllVClustList : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)vcList, (void*)vcnum);
        return haRtn_BADARG;
    }
    HaShm* s = shm();
    xui32 n = 0;
    const xui32 end = scanEnd(s->mVClustArray, s->mMaxVClustNum, HA_SHM_MAX_ID8);
    // A null output makes the look-up a pure test of existence. With slots 0, 2 and 5 in use and
    // an end of 6, the list becomes [0,2,5] and the count 3, so an index in the list is not an id.
    for (xui32 i = 0; i < end; ++i)
        if (s->mGetVClust((xVClustID)i, nullptr) != nullptr)
            vcList[n++] = (xVClustID)i;
        else if (!headReady(s->mVClustArray, s->mMaxVClustNum))
            break;
    *vcnum = n;
    return haRtn_SUCCESS;
}

HaRtn haGetAllVServerList(xVServerID* vsList, xui32* vsnum) {
    // The same scan over the server array. If the head becomes unusable midway, the ids found so
    // far are returned with success.
    HA_TRACE();
    if (g_HaEntity == nullptr || vsList == nullptr || vsnum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetAllVServerList : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)vsList, (void*)vsnum);
        return haRtn_BADARG;
    }
    HaShm* s = shm();
    xui32 n = 0;
    const xui32 end = scanEnd(s->mVServerArray, s->mMaxVServerNum, HA_SHM_MAX_ID8);
    for (xui32 i = 0; i < end; ++i)
        if (s->mGetVServer((xVServerID)i, nullptr) != nullptr)
            vsList[n++] = (xVServerID)i;
        else if (!headReady(s->mVServerArray, s->mMaxVServerNum))
            break;
    *vsnum = n;
    return haRtn_SUCCESS;
}

HaRtn haGetAllVClustIpList(xui32* vipList, xui32* vipNum) {
    HA_TRACE();
    if (g_HaEntity == nullptr || vipList == nullptr || vipNum == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetAllVClustIpList : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)vipList, (void*)vipNum);
        return haRtn_BADARG;
    }
    HaShm* s = shm();
    xui32 n = 0;
    // Ids of virtual IPs are passed on as full 32-bit values, so the id range sets no practical
    // bound here and the array's capacity does.
    const xui32 end = scanEnd(s->mVIPArray, s->mMaxVIPNum, 0xFFFFFFFFu);
    for (xui32 i = 0; i < end; ++i)
        if (s->mGetVIP(i, nullptr) != nullptr)
            vipList[n++] = i;
        else if (!headReady(s->mVIPArray, s->mMaxVIPNum))
            break;
    *vipNum = n;
    return haRtn_SUCCESS;
}

// ------------------------------------------------------------ active / standby

HaRtn haGetActVServer(xVClustID clustID, xVServerID* serverID) {
    // The answer describes the moment of the call: status is read from the segment each time and
    // not remembered. haRtn_BADCFG means that no server of the cluster is active.
    HA_TRACE();
    return findVServerBy("haGetActVServer", "act", isActive, clustID, serverID);
}

HaRtn haGetSByVServer(xVClustID clustID, xVServerID* serverID) {
    // Same search with the standby test; if several servers are on standby, the first in the
    // cluster's list is given.
    HA_TRACE();
    return findVServerBy("haGetSByVServer", "sby", isStandby, clustID, serverID);
}

HaRtn haGetHostID(xVServerID vsid, xHostID* hostID) {
    // Takes the host from the server's record. The code of a failed haGetVServer is passed on
    // unchanged.
    HA_TRACE();
    if (g_HaEntity == nullptr || hostID == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetHostID : null input(%p,%p)", (void*)g_HaEntity, (void*)hostID);
        return haRtn_BADARG;
    }
    HaVServer vs;
    const HaRtn r = haGetVServer(vsid, &vs);
    if (r != haRtn_SUCCESS) {
        HAAPPLOG(LOG_MIN, "haGetHostID : get hostID for virtual server[%u] Fail. err[%u:%s]", vsid,
                 (unsigned)r, haRtn2Str(r));
        return r;
    }
    *hostID = vs.mHostID;
    HAAPPLOG(LOG_DEB3, "haGetHostID : virtual serverID[%u] => hostID[%u}", vsid, vs.mHostID);
    return haRtn_SUCCESS;
}

HaRtn haGetActHostID(xVClustID vcid, xHostID* hostID) {
    // Chains two look-ups, cluster to active server and server to host. They read the segment
    // separately, so if the active server changes in between, the host is still that of the server
    // found first.
    HA_TRACE();
    if (g_HaEntity == nullptr || hostID == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetActVServer : null input(%p,%p)", (void*)g_HaEntity, (void*)hostID);
        return haRtn_BADARG;
    }
    xVServerID vs = 0;
    const HaRtn r = haGetActVServer(vcid, &vs);
    if (r != haRtn_SUCCESS) {
        HAAPPLOG(LOG_MIN,
                 "haGetActHostID : get act virtual server in virtual cluster[%u] Fail. err[%u:%s]",
                 vcid, (unsigned)r, haRtn2Str(r));
        return r;
    }
    return haGetHostID(vs, hostID);
}

HaRtn haGetSByHostID(xVClustID vcid, xHostID* hostID) {
    // The standby counterpart of haGetActHostID; haRtn_BADCFG from the search means the cluster
    // has no standby server at the moment.
    HA_TRACE();
    if (g_HaEntity == nullptr || hostID == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetSByVServer : null input(%p,%p)", (void*)g_HaEntity, (void*)hostID);
        return haRtn_BADARG;
    }
    xVServerID vs = 0;
    const HaRtn r = haGetSByVServer(vcid, &vs);
    if (r != haRtn_SUCCESS) {
        HAAPPLOG(LOG_MIN,
                 "haGetActHostID : get sby virtual server in virtual cluster[%u] Fail. err[%u:%s].",
                 vcid, (unsigned)r, haRtn2Str(r));
        return r;
    }
    return haGetHostID(vs, hostID);
}

// Shared by the two status questions. haRtn_SUCCESS means yes and haRtn_OTHER_STATUS means no; any
// other code means the status could not be read. Callers have to compare with these codes and not
// treat the result as a truth value.
static HaRtn isStatusOf(const xc8* who, bool (*test)(HaStatus), xVServerID vsid) {
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "%s : null input(%p)", who, (void*)g_HaEntity);
        return haRtn_BADARG;
    }
    HaVServer vs;
    const HaRtn r = haGetVServer(vsid, &vs);
    if (r != haRtn_SUCCESS) {
        HAAPPLOG(LOG_MIN, "%s : get virtual server[%u] Fail. err[%u:%s]", who, vsid, (unsigned)r,
                 haRtn2Str(r));
        return r;
    }
    return test(vs.mStatus) ? haRtn_SUCCESS : haRtn_OTHER_STATUS;
}

HaRtn haIsActVirServer(xVServerID vsid) {
    HA_TRACE();
    return isStatusOf("haIsActVirServer", isActive, vsid);
}

HaRtn haIsSByVirServer(xVServerID vsid) {
    HA_TRACE();
    return isStatusOf("haIsSByVirServer", isStandby, vsid);
}

Boolean haGetStatus(xVServerID vsID, HaStatus* sts) {
    // Returns a Boolean where its neighbours return HaRtn, and uFalse only for a null argument or
    // a closed library. A server whose status cannot be read gives uTrue with haStatus_UNKNOWN, so
    // *sts must be checked too.
    HA_TRACE();
    if (g_HaEntity == nullptr || sts == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetStatus : null input(%p)", (void*)g_HaEntity);
        return uFalse;
    }
    HAAPPLOG(LOG_INFO, "<haGetStatus()> Started");
    HaStatus s = haStatus_UNKNOWN;
    // Set again after a failure, so that nothing the look-up may have put into s reaches the
    // caller.
    if (!shm()->mGetHaStatus(vsID, &s))
        s = haStatus_UNKNOWN;
    *sts = s;
    HAAPPLOG(LOG_INFO, "<haGetStatus()> HA Info.....\n\t\thaMode\t\t: 0x%08x\n", (unsigned)s);
    HAAPPLOG(LOG_INFO, "<haGetStatus()> Finished");
    return uTrue;
}

// ------------------------------------------------------------ names

HaRtn haGetVServerName2ID(char* vsname, xVServerID* vsid) {
    // The caller's vsid is handed straight to the look-up, so its value should be used only after
    // haRtn_SUCCESS.
    HA_TRACE();
    if (g_HaEntity == nullptr || vsname == nullptr || vsid == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVServerName2ID : null input(%p,%p,%p)", (void*)g_HaEntity,
                 (void*)vsname, (void*)vsid);
        return haRtn_BADARG;
    }
    if (!shm()->mGetVServerIDByName(vsname, vsid)) {
        HAAPPLOG(LOG_MIN, "haGetVServerName2ID : virtual server name[%s] Fail", vsname);
        return haRtn_BADVAL;
    }
    return haRtn_SUCCESS;
}

HaRtn haGetVClustName2ID(char* vcname, xVClustID* vcid) {
    // Gives only the id; haGetVClustByName performs the same translation and then reads the record
    // as well.
    HA_TRACE();
    if (g_HaEntity == nullptr || vcname == nullptr || vcid == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClust2ID : null input(%p,%p,%p)", (void*)g_HaEntity, (void*)vcname,
                 (void*)vcid);
        return haRtn_BADARG;
    }
    if (!shm()->mGetVClustIDByName(vcname, vcid)) {
        HAAPPLOG(LOG_MIN, "haGetVClustName2ID : virtual cluster name[%s] Fail", vcname);
        return haRtn_BADVAL;
    }
    return haRtn_SUCCESS;
}

HaRtn haGetVClustID2Name(xVClustID vcid, char* vcname) {
    // Writes the name into the caller's buffer without being told its size, so the buffer must be
    // able to hold the longest cluster name.
    HA_TRACE();
    if (g_HaEntity == nullptr || vcname == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetVClustID2Name : null input(%p,%p)", (void*)g_HaEntity,
                 (void*)vcname);
        return haRtn_BADARG;
    }
    if (!shm()->mGetVClustNameByID(vcid, vcname)) {
        HAAPPLOG(LOG_MIN, "haGetVClustID2Name : virtual cluster name[%u] Fail", vcid);
        return haRtn_BADVAL;
    }
    return haRtn_SUCCESS;
}

HaRtn haGetOAMClusterID(xVClustID* clustID) {
    // Takes the first cluster of the type HA_OAM_CLUST_TYPE; further ones are ignored. Since it
    // goes through haGetVClustByType, it also overwrites the shared mVClust array that earlier
    // callers may still point to.
    HA_TRACE();
    if (g_HaEntity == nullptr || clustID == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetOAMClusterID : null input(%p,%p)", (void*)g_HaEntity,
                 (void*)clustID);
        return haRtn_BADARG;
    }
    HaVClust* vc = nullptr;
    xui32 n = 0;
    // A local array and not the literal itself, because haGetVClustByType takes a non-const char
    // pointer.
    xc8 type[] = HA_OAM_CLUST_TYPE;
    // The order of the two tests matters little for n, but both must pass before vc[0] is read: a
    // successful search may still have found no cluster.
    if (haGetVClustByType(type, &vc, &n) != haRtn_SUCCESS || n == 0) {
        HAAPPLOG(LOG_MIN, "haGetOAMClusterID : get virtual cluster by type[%s]", type);
        return haRtn_BADCFG;
    }
    *clustID = vc[0].mID;
    HAAPPLOG(LOG_DEB3, "haGetOAMClustID : OAMClustType[%s] virtual clustID[%u]", type, vc[0].mID);
    return haRtn_SUCCESS;
}

// ------------------------------------------------------------ mode and requests

HaRtn haGetMyMode(HaMode* pMode) {
    // Every failure gives haRtn_BADARG, whether a null argument, a closed library or a mode that
    // could not be read; only the log line tells them apart.
    HA_TRACE();
    static const xc8* const who = "haGetMyMode";
    if (pMode == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : pMode(%p) null input", who, (void*)pMode);
        return haRtn_BADARG;
    }
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : first initialize by haOpen()", who);
        return haRtn_BADARG;
    }
    if (!shm()->mGetHaMode(pMode)) {
        HAAPPLOG(LOG_MIN, "<%s> : get HaMode fail.", who);
        return haRtn_BADARG;
    }
    return haRtn_SUCCESS;
}

// Decides whether a command is allowed in a mode and which mode follows, using only its arguments,
// so it works without an open library. Shutdown in LockedRunning is allowed and leads to Dormant;
// Shutdown in Dormant gives haRtn_OTHER_STATUS.
HaRtn haIsUsefulCmd(HaMode curMode, HaModeCmd cmd, HaMode* pNextMode) {
    HA_TRACE();
    static const xc8* const who = "haIsUsefulCmd";
    bool allowed = false;
    HaMode next = curMode;
    switch (cmd) {
    case haModeCmd_Lock:
        allowed = curMode == haMode_Running;
        next = haMode_LockedRunning;
        break;
    case haModeCmd_UnLock:
        allowed = curMode == haMode_LockedRunning;
        next = haMode_Running;
        break;
    case haModeCmd_Shutdown:
        allowed = curMode == haMode_Running || curMode == haMode_LockedRunning;
        next = haMode_Dormant;
        break;
    case haModeCmd_NoShutdown:
        allowed = curMode == haMode_Dormant;
        next = haMode_Running;
        break;
    // A command without a row here is refused with haRtn_BADVAL whatever the mode, so a new
    // command needs its own case before haReqChgMode will send it.
    default:
        HAAPPLOG(LOG_MIN, "<%s> : %s is not implemented", who, haModeCmd2Str(cmd));
        return haRtn_BADVAL;
    }
    if (!allowed) {
        xc8 cmdText[32];
        // The command's text is copied before the mode's text is made, so the log line stays right
        // even if both functions hand out the same buffer.
        snprintf(cmdText, sizeof(cmdText), "%s", haModeCmd2Str(cmd));
        HAAPPLOG(LOG_MIN, "<%s> : this commnd(%s) only in %s", who, cmdText, haMode2Str(curMode));
        return haRtn_OTHER_STATUS;
    }
    // pNextMode is optional and written only when the command is allowed.
    if (pNextMode != nullptr)
        *pNextMode = next;
    return haRtn_SUCCESS;
}

HaRtn haReqChgMode(HaModeCmd cmd) {
    // Checks the command against the current mode before sending, so that one which does not fit
    // is refused locally with the code from haIsUsefulCmd.
    HA_TRACE();
    static const xc8* const who = "haReqChgMode";
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "<%s> : first initialize by haOpen()", who);
        return haRtn_BADARG;
    }
    HaMode cur = (HaMode)0;
    if (!shm()->mGetHaMode(&cur)) {
        HAAPPLOG(LOG_MIN, "<%s> : get HaMode fail.", who);
        return haRtn_BADARG;
    }
    const HaRtn r = haIsUsefulCmd(cur, cmd, nullptr);
    if (r != haRtn_SUCCESS) {
        xc8 cmdText[32];
        snprintf(cmdText, sizeof(cmdText), "%s", haModeCmd2Str(cmd));
        HAAPPLOG(LOG_MIN, "<%s> : %s is invalid in mode(%s)", who, cmdText, haMode2Str(cur));
        return r;
    }
    // The request is changed as a copy: load, set the fields, store, send. The store must come
    // before mSend, which takes no argument and so is not handed this copy.
    HaMsg msg = g_HaEntity->mLoadReq();
    msg.mMsgID = haMsgID_CHANGE_MODE;
    msg.u.mModeCmd = cmd;
    g_HaEntity->mStoreReq(msg);
    return g_HaEntity->mSend();
}

HaRtn haReqSwitchover(xVClustID clustID, Boolean forced) {
    // Requests a switchover of one cluster, and only from the host whose own server for that
    // cluster is active. The forced flag does not lift this condition; it only selects another
    // message id.
    HA_TRACE();
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "haReqSwitchOver : null input(%p)", (void*)g_HaEntity);
        return haRtn_BADARG;
    }
    xVServerID vs = 0;
    if (!shm()->mGetMyVServerIDByVClust(clustID, &vs)) {
        HAAPPLOG(LOG_MIN, "haReqSwitchOver : get local vserver for vcluster[%u} fail", clustID);
        return haRtn_BADARG;
    }
    // Starts as unknown, and the result of the look-up is not tested: a status that was not filled
    // in fails the comparison below and the request is refused.
    HaStatus sts = haStatus_UNKNOWN;
    shm()->mGetHaStatus(vs, &sts);
    if (sts != haStatus_ACTIVE) {
        HAAPPLOG(LOG_MIN, "haReqSwitchOver : vcluster(%u) vserver(%u) is not ACTIVE. %s", clustID,
                 vs, haStatus2Str(sts, nullptr));
        return haRtn_OTHER_STATUS;
    }
    HaMsg msg = g_HaEntity->mLoadReq();
    // Only uTrue counts as forced; any other value sends the ordinary request.
    msg.mMsgID = forced == uTrue ? haMsgID_SWITCHOVER_FORCE : haMsgID_SWITCHOVER;
    msg.u.mSwitch.mIsAll = uFalse;
    msg.u.mSwitch.mVClustID = clustID;
    msg.u.mSwitch.mVServerID = vs;
    g_HaEntity->mStoreReq(msg);
    return g_HaEntity->mSend();
}

HaRtn haReqSwitchoverAll(Boolean forced) {
    // Covers all clusters in one message. Unlike haReqSwitchover it does not look at local servers
    // or their status first.
    HA_TRACE();
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "haReqSwitchOverAll : null input(%p)", (void*)g_HaEntity);
        return haRtn_BADARG;
    }
    HaMsg msg = g_HaEntity->mLoadReq();
    msg.mMsgID = forced == uTrue ? haMsgID_SWITCHOVER_FORCE : haMsgID_SWITCHOVER;
    msg.u.mSwitch.mIsAll = uTrue;
    // The ids have no meaning together with mIsAll, but they are cleared because the loaded
    // request may still carry those of an earlier single switchover.
    msg.u.mSwitch.mVClustID = 0;
    msg.u.mSwitch.mVServerID = 0;
    g_HaEntity->mStoreReq(msg);
    return g_HaEntity->mSend();
}

HaRtn haSetMcIfIdx(xui32 ifidx) {
    // Hands the interface index to the segment manager, where haGetMcIfIdx asks for it; this
    // function itself touches no socket.
    HA_TRACE();
    if (g_HaEntity == nullptr) {
        HAAPPLOG(LOG_MIN, "haSetMcIfIdx : null input(%p)", (void*)g_HaEntity);
        return haRtn_BADARG;
    }
    if (!shm()->mSetMcIfIdx(ifidx)) {
        HAAPPLOG(LOG_MIN, "haSetMcIfIdx : mSetMcIfIdx(%u) fail", ifidx);
        return haRtn_BADVAL;
    }
    HAAPPLOG(LOG_MIN, "haSetMcIfIdx : set multicast if_index(%u) setsockopt", ifidx);
    return haRtn_SUCCESS;
}

HaRtn haGetMcIfIdx(xui32* ifidx) {
    HA_TRACE();
    if (g_HaEntity == nullptr || ifidx == nullptr) {
        HAAPPLOG(LOG_MIN, "haGetMcIfIdx : null input(%p,%p)", (void*)g_HaEntity, (void*)ifidx);
        return haRtn_BADARG;
    }
    // The caller's pointer is filled directly, so *ifidx should be used only after haRtn_SUCCESS.
    if (!shm()->mGetMcIfIdx(ifidx)) {
        HAAPPLOG(LOG_MIN, "haGetMcIfIdx : mGetMcIfIdx fail");
        return haRtn_BADVAL;
    }
    HAAPPLOG(LOG_MIN, "haGetMcIfIdx : get multicast if_index(%u) setsockopt", *ifidx);
    return haRtn_SUCCESS;
}
