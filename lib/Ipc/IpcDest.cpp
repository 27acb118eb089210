// Destination checks: whether an address is reachable now, as the IPC
// segment shows it (host, relay and block records written by the manager
// and the relays), and the loop-back decisions.
#include "IpcCfg.h"
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcRoute.h"
#include "IpcShm.h"
#include "IpcUtil.h"
#include "ULog.h"

#include <cstddef>
#include <cstring>

namespace {

// Decides whether an address can be reached by narrowing it step by step: a cluster becomes
// servers, a server becomes blocks on a host, and a physical address is finally looked up in
// shared memory. The IpcAddrID overload of ipcUtilIsDestOK picks the path, and the virtual
// overloads call one another down to the physical one. That one splits into isLDestOK for the own
// host and isGDestOK for a remote host, which also needs the relay path. The checks only read the
// segment, so an answer holds for the moment of the call; ipcUtilResetShmStatistics is the one
// function here that writes to it.
const xui32 kBlkCap = 256;
// Length of the server lists below; the counts returned by the configuration are cut to it before
// the lists are read.
const xui32 kVsCap = IPC_CFG_MAX_VSERVER;

// Two host states count as available, for the remote check and for ipcUtilIsHostRunning alike.
bool hostAvailable(EnumIpcHostState s) {
    return s == IpcHostState_AVAIL || s == IpcHostState_INCOMP;
}

// The first active instance of a block through look(i), for instance 254 or 255.
template <class R, class F>
bool firstActive(xui32 blk, F look, R** rec, const char* maxFail, const char* noneLine,
                 xui32 host) {
    // The configured instance count limits the search. The caller's record pointer is written only
    // when an active instance is found, so on failure it keeps its old value.
    int m = 0;
    if (!ipcUtilConfig()->GetInstMaxOfBlk((xBlockID)blk, &m)) {
        // The two formats come from the caller and must fit their arguments: maxFail takes the
        // block, noneLine takes host and then block.
        IPCLOG(LOG_MIN, maxFail, (int)blk);
        return false;
    }
    // Instance numbers end at 255, whatever the configuration says: a count of 300 still looks at
    // 0 to 255 only. Local lookups narrow i to eight bits, so going further would search 0 again.
    for (int i = 0; i < m && i < 256; ++i) {
        R* r = nullptr;
        if (look((xui32)i, &r) && r != nullptr && r->mState == IpcBlkState_ACTIVE) {
            *rec = r;
            return true;
        }
    }
    IPCLOG(LOG_MIN, noneLine, (int)host, (int)blk);
    return false;
}

// Needs an active block record and, except for the relay block, a connected relay channel rinst in
// that record. A record passed in by the caller saves the lookup but not the state check.
bool isLDestOK(IpcEntity* e, IpcPhysicalID d, xui32 rinst, IpcLBlkInfo* rb) {
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsLDestOK> Invalid NULL Input");
        return false;
    }
    IpcShm* shm = e->mShm;
    if (shm == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsLDestOK> Invalid NULL entity->mShm");
        return false;
    }
    if (rb != nullptr) {
        if (rb->mState != IpcBlkState_ACTIVE) {
            IPCLOG(LOG_MIN, "<ipcUtilIsLDestOK> blk(%s) state is Not ACTIVE/(%s)",
                   ipcUtilPhAddID2Str(d, nullptr), ipcUtilBlkState2Str(rb->mState));
            return false;
        }
    } else {
        if (shm->mShmLBlkInfoHash == nullptr) {
            IPCLOG(LOG_MIN, "<ipcUtilIsLDestOK> Invalid NULL shm->mShmLBlkInfoHash");
            return false;
        }
        const xui32 inst = d.u.mInstID;
        // Without a definite instance, the lowest active one stands for the block, and the channel
        // check below is made on that record alone.
        if (inst == IPC_INST_ALL || inst == IPC_INST_NOT_SPECIFIED) {
            auto look = [&](xui32 i, IpcLBlkInfo** r) {
                return shm->mLookupLBlkInfo((xui8)d.u.mBlkID, (xui8)i, r) == uTrue;
            };
            if (!firstActive<IpcLBlkInfo>(
                    d.u.mBlkID, look, &rb, "<ipcUtilIsLDestOK> xCO_GetInstMaxOfBlk(%d) Fail",
                    "<ipcUtilIsLDestOK> No inst for sys(%d) blk(%d) is Not Active", d.u.mHostID))
                return false;
        } else {
            // A definite instance must be registered as well as active; the two failures are
            // logged apart.
            if (!shm->mLookupLBlkInfo((xui8)d.u.mBlkID, (xui8)inst, &rb) || rb == nullptr) {
                IPCLOG(LOG_MIN,
                       "<ipcUtilIsLDestOK> bhash->mLookup(%d,%d) Fail. err(%s). --> blk(%s) is not "
                       "Registered",
                       (int)d.u.mBlkID, (int)inst, errorData.string,
                       ipcUtilPhAddID2Str(d, nullptr));
                return false;
            }
            if (rb->mState != IpcBlkState_ACTIVE) {
                IPCLOG(LOG_MIN, "<ipcUtilIsLDestOK> blk(%s) state is Not ACTIVE/(%s)",
                       ipcUtilPhAddID2Str(d, nullptr), ipcUtilBlkState2Str(rb->mState));
                return false;
            }
        }
    }
    // For the relay block itself being active is enough, and no channel state is asked for.
    if (d.u.mBlkID == e->mBlkIdIPCRDM)
        return true;
    // The range test comes first because rinst indexes mRdmChState; the log line repeats it for
    // the same reason.
    if (rinst >= IPC_SHM_MAX_RDM || rb->mRdmChState[rinst] != IpcConnState_CONNECTED) {
        IPCLOG(LOG_MIN, "<ipcUtilIsLDestOK>  blk(%s) rdmChState[%d](%s) is Not CONNECTED",
               ipcUtilPhAddID2Str(d, nullptr), (int)rinst,
               rinst < IPC_SHM_MAX_RDM ? ipcUtilConnState2Str(rb->mRdmChState[rinst]) : "-");
        return false;
    }
    return true;
}

// The remote counterpart of isLDestOK: the host and the relay path to it are checked first, then
// the block in the global table. A record given by the caller does not skip the host check.
bool isGDestOK(IpcEntity* e, IpcPhysicalID d, xui32 rinst, IpcGBlkInfo* gb) {
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK> Invalid NULL Input");
        return false;
    }
    IpcShm* shm = e->mShm;
    if (shm == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK> Invalid NULL  entity->mShm");
        return false;
    }
    if (!ipcUtilIsRemoteHostOK(e, d, rinst)) {
        IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK> ipcUtilIsRemoteHostOK(%s,%d) Fail",
               ipcUtilPhAddID2Str(d, nullptr), (int)rinst);
        return false;
    }
    if (gb != nullptr) {
        if (gb->mState != IpcBlkState_ACTIVE) {
            IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK> blk(%s) state is Not ACTIVE/(%s)",
                   ipcUtilPhAddID2Str(d, nullptr), ipcUtilBlkState2Str(gb->mState));
            return false;
        }
    } else {
        if (shm->mShmGBlkInfoHash == nullptr) {
            IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK> Invalid NULL  shm->mShmGBlkInfoHash");
            return false;
        }
        const xui32 inst = d.u.mInstID;
        if (inst == IPC_INST_ALL || inst == IPC_INST_NOT_SPECIFIED) {
            auto look = [&](xui32 i, IpcGBlkInfo** r) {
                IpcPhysicalID k = d;
                // Global records are keyed by the whole address, so each try changes only the
                // instance in a copy of d and keeps host and block.
                k.u.mInstID = i;
                return shm->mLookupGBlkInfo(k, r) == uTrue;
            };
            if (!firstActive<IpcGBlkInfo>(
                    d.u.mBlkID, look, &gb, "<ipcUtilIsGDestOK> xCO_GetInstMaxOfBlk(%d) Fail",
                    "<ipcUtilIsGDestOK> No inst for sys(%d) blk(%d) is Not Active", d.u.mHostID))
                return false;
        } else {
            if (!shm->mLookupGBlkInfo(d, &gb) || gb == nullptr) {
                IPCLOG(LOG_MIN,
                       "<ipcUtilIsGDestOK> bhash->mLookup(0x%x) Fail. err(%s) --> blk(%s) is not "
                       "Registered",
                       (unsigned)ipcShmGBlkKey(d), errorData.string,
                       ipcUtilPhAddID2Str(d, nullptr));
                return false;
            }
            if (gb->mState != IpcBlkState_ACTIVE) {
                IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK> blk(%s) state is Not ACTIVE/(%s)",
                       ipcUtilPhAddID2Str(d, nullptr), ipcUtilBlkState2Str(gb->mState));
                return false;
            }
        }
    }
    // The relay block has passed the host check above, which already covers the connection to the
    // remote relay, so no channel state is needed.
    if (d.u.mBlkID == e->mBlkIdIPCRDM)
        return true;
    if (rinst >= IPC_SHM_MAX_RDM || gb->mRdmChState[rinst] != IpcConnState_CONNECTED) {
        IPCLOG(LOG_MIN, "<ipcUtilIsGDestOK>  blk(%s) rdmChState[%d](%s) is Not CONNECTED",
               ipcUtilPhAddID2Str(d, nullptr), (int)rinst,
               rinst < IPC_SHM_MAX_RDM ? ipcUtilConnState2Str(gb->mRdmChState[rinst]) : "-");
        return false;
    }
    return true;
}

// An address may name its own host by number or by IPC_HOST_LOCAL; both take the local path.
bool onOwnHost(IpcEntity* e, IpcPhysicalID d) {
    return d.u.mHostID == IPC_HOST_LOCAL || d.u.mHostID == e->mMyPhID.u.mHostID;
}

} // namespace

// ---------------------------------------------------------------- hosts

Boolean ipcUtilIsRemoteHostOK_By_Shm(IpcShm* shm, IpcPhysicalID rphid, xui32 rinst) {
    // The checks go from the outside in: a usable segment, the host's record and state, the own
    // relay rinst, and last what that relay has recorded about the peer host. The first that fails
    // decides.
    if (shm == nullptr || !shm->mIsValid || shm->mShmHostInfoArray == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsRemoteHostOK_By_Shm> Invalid NULL Input");
        return uFalse;
    }
    // The host table is walked only when this log level and the library's log mask are both on, so
    // that an ordinary check does not pay for the dump.
    if ((g_logLev & LOG_INFO) && (g_procMask & LOG_LIBIPCA)) {
        IpcHostInfoShmArray* ha = shm->mShmHostInfoArray;
        IPCLOG(LOG_INFO, "<ipcUtilIsRemoteHostOK_By_Shm> host info hold(%d)", (int)ha->mHoldNum);
        for (xui32 h = 0; h < IPC_SHM_MAX_HOST; ++h) {
            IpcHostInfo* hi = nullptr;
            if (!shm->mFindHostInfo(h, &hi) || hi == nullptr)
                continue;
            char ports[16 * 7 + 1];
            size_t at = 0;
            // The count comes from shared memory, so it is cut to the length of mRdmPort before it
            // is used as a loop limit.
            const xui32 n = hi->mMaxRdmNum < IPC_SHM_MAX_RDM ? hi->mMaxRdmNum : IPC_SHM_MAX_RDM;
            ports[0] = 0;
            // The buffer has 113 bytes and an entry is written only while at is below 105, which
            // leaves at least 9 bytes. A five-digit port with its comma and the end mark takes 7,
            // so at cannot pass the end.
            for (xui32 k = 0; k < n && at + 8 < sizeof ports; ++k)
                at += (size_t)snprintf(ports + at, sizeof ports - at, "%d,", (int)hi->mRdmPort[k]);
            IPCLOG(LOG_INFO, "host_id(%d) host_name(%.16s) state(%s) maxRdmNum(%d) rdm_port[%s]",
                   (int)hi->mHostID, hi->mHostName, ipcUtilHostState2Str(hi->mState),
                   (int)hi->mMaxRdmNum, ports);
        }
    }
    const xui32 host = rphid.u.mHostID;
    IpcHostInfo* hi = nullptr;
    if (!shm->mFindHostInfo(host, &hi) || hi == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsRemoteHostOK> mShm->mShmHostInfoArray->mFind(%d) Fail. err(%s)",
               (int)host, errorData.string);
        return uFalse;
    }
    // A known host is not enough: a record may exist for a host that is in neither of the
    // available states.
    if (!hostAvailable(hi->mState)) {
        IPCLOG(LOG_MIN, "<ipcUtilIsRemoteHostOK> sys(%d,%.16s) state is Not available st(%s)",
               (int)host, hi->mHostName, ipcUtilHostState2Str(hi->mState));
        return uFalse;
    }
    IpcRdmInfo* ri = nullptr;
    if (!shm->mFindRdmInfo(rinst, &ri) || ri == nullptr) {
        IPCLOG(LOG_MIN,
               "<ipcUtilIsRemoteHostOK> rarray->mFind(%d) Fail. err(%s) --> IPCRDM_%d is not "
               "Registered",
               (int)rinst, errorData.string, (int)rinst);
        return uFalse;
    }
    // A relay entity does not require its own relay record to be ACTIVE; for the other entities an
    // inactive relay means there is no path.
    if (shm->mChoice != IpcEntityChoice_IPCRDM && ri->mState != IpcBlkState_ACTIVE) {
        IPCLOG(LOG_MIN, "<ipcUtilIsRemoteHostOK> rdm(sys(%d),inst%d)) state(%s) is Not ACTIVE",
               (int)ri->mHostID, (int)rinst, ipcUtilBlkState2Str(ri->mState));
        return uFalse;
    }
    // The host record exists, so host is below the per-host arrays' length.
    if (ri->mPeerHostRdmBlkState[host] != IpcBlkState_ACTIVE ||
        ri->mPeerHostRdmConnState[host] != IpcConnState_CONNECTED) {
        // Both the peer's relay block and the connection to it must be up: an ACTIVE block with a
        // connection still in AUTH_ING fails here.
        IPCLOG(
            LOG_MIN,
            "<ipcUtilIsRemoteHostOK> remote RDM(sys(%d)ch(%d)) is not connected. bst(%s) cst(%s)",
            (int)host, (int)rinst, ipcUtilBlkState2Str(ri->mPeerHostRdmBlkState[host]),
            ipcUtilConnState2Str(ri->mPeerHostRdmConnState[host]));
        return uFalse;
    }
    return uTrue;
}

// A null mShm needs no test here, since the called function rejects it.
Boolean ipcUtilIsRemoteHostOK(IpcEntity* entity, IpcPhysicalID rphid, xui32 rinst) {
    if (entity == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsRemoteHostOK> invalid NULL Input");
        return uFalse;
    }
    return ipcUtilIsRemoteHostOK_By_Shm(entity->mShm, rphid, rinst);
}

// csysID is read according to choice: as a host, a virtual server or a cluster number.
// IPC_HOST_LOCAL has its special meaning only for a physical address. An id that cannot be
// resolved counts as not local.
Boolean ipcUtilIsToLocalHost(IpcEntity* entity, EnumIpcAddrChoice choice, xui32 csysID) {
    if (entity == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsToLocalHost> Invalid NULL Input");
        return uFalse;
    }
    const xui32 my = entity->mMyPhID.u.mHostID;
    IpcConfigBase* cfg = ipcUtilConfig();
    xHostID h = 0;
    switch (choice) {
    case IpcAddrChoice_Physical:
        return (csysID == IPC_HOST_LOCAL || csysID == my) ? uTrue : uFalse;
    case IpcAddrChoice_VirServer:
        if (!cfg->VirServerID2HostID((xVServerID)csysID, &h)) {
            IPCLOG(LOG_MIN, "<ipcUtilIsToLocalHost> VirServerID2HostID(%u) Fail", (unsigned)csysID);
            return uFalse;
        }
        return h == my ? uTrue : uFalse;
    case IpcAddrChoice_VirClustAct:
    case IpcAddrChoice_VirClustAll:
        // For VirClustAll a failed or foreign active host is not the end: the standby host is
        // tried next. With this host 3, active 1 and standby 3, VirClustAct gives uFalse and
        // VirClustAll gives uTrue.
        if (!cfg->VirClustID2ActHostID((xVClustID)csysID, &h)) {
            IPCLOG(LOG_MIN, "<ipcUtilisToLocalHost> VirClustID2ActHostID(%u) Fail",
                   (unsigned)csysID);
            if (choice == IpcAddrChoice_VirClustAct)
                return uFalse;
        } else if (h == my) {
            return uTrue;
        }
        if (choice == IpcAddrChoice_VirClustAct)
            return uFalse;
        // h is compared only after a successful lookup, so a value left from the active lookup
        // cannot match by chance.
        return cfg->VirClustID2SByHostID((xVClustID)csysID, &h) && h == my ? uTrue : uFalse;
    case IpcAddrChoice_VirClustSBy:
        return cfg->VirClustID2SByHostID((xVClustID)csysID, &h) && h == my ? uTrue : uFalse;
    default: {
        char t[40];
        snprintf(t, sizeof t, "Invalid addr_choice(%d)", (int)choice);
        IPCLOG(LOG_MIN, "<ipcUtilIsToLocalHost> Invalid addr choice (%s)", t);
        return uFalse;
    }
    }
}

// Takes the kind from the address itself, so mHostID is treated as a host number only when mChoice
// says Physical.
Boolean ipcUtilIsToLocalHost(IpcEntity* entity, IpcPhysicalID rphid) {
    return ipcUtilIsToLocalHost(entity, (EnumIpcAddrChoice)rphid.u.mChoice, rphid.u.mHostID);
}

// ---------------------------------------------------------------- physical

Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcPhysicalID phid, xui32 ridx, IpcLBlkInfo* lbinfo,
                        IpcGBlkInfo* gbinfo, Boolean* isLocal) {
    // Callers that already hold a block record pass it as lbinfo or gbinfo to save the lookup;
    // with null the record is searched.
    if (entity == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> Invalid NULL Input");
        return uFalse;
    }
    IpcPhysicalID d = phid;
    // The channel to test comes in ridx, so the relay part of the address is blanked and takes no
    // part in lookups or logs.
    d.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    // A local record given without a global one settles the question, whatever host the address
    // names.
    const bool local = d.u.mHostID == IPC_HOST_LOCAL || (lbinfo != nullptr && gbinfo == nullptr) ||
                       d.u.mHostID == entity->mMyPhID.u.mHostID;
    // Written before the check, so the caller learns which path was taken even when the answer is
    // uFalse. A null entity returns earlier and leaves it untouched.
    if (isLocal != nullptr)
        *isLocal = local ? uTrue : uFalse;
    const bool ok = local ? isLDestOK(entity, d, ridx, lbinfo) : isGDestOK(entity, d, ridx, gbinfo);
    return ok ? uTrue : uFalse;
}

// With a relay named in the address only that channel counts; otherwise one working channel is
// enough. With mRdmConnMaxNum 2, channel 0 down and channel 1 up, the loop answers uTrue at
// channel 1. With no channels it answers uFalse.
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcPhysicalID dest) {
    if (entity == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> Invalid NULL Input");
        return uFalse;
    }
    IpcPhysicalID d = dest;
    d.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    const bool local = onOwnHost(entity, d);
    auto onChannel = [&](xui32 ch) {
        return local ? isLDestOK(entity, d, ch, nullptr) : isGDestOK(entity, d, ch, nullptr);
    };
    if (dest.u.mRdmID != IPC_RDM_NOT_SPECIFIED)
        return onChannel(dest.u.mRdmID) ? uTrue : uFalse;
    for (xui32 ch = 0; ch < entity->mRdmConnMaxNum; ++ch)
        if (onChannel(ch))
            return uTrue;
    IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> for any of rdm ch, the dest[%s] is Not OK",
           ipcUtilPhAddID2Str(d, nullptr));
    return uFalse;
}

// ---------------------------------------------------------------- virtual

Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcVirServerID dest) {
    if (entity == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> Invalid NULL Input");
        return uFalse;
    }
    IPCLOG(LOG_DEB3, "<ipcUtilIsDestOK> dest[%s]", ipcUtilVirServerID2Str(dest, nullptr));
    IpcConfigBase* cfg = ipcUtilConfig();
    const xui32 vs = dest.u.mVirServerID;
    // ALL requires every listed server to be reachable, NOT_SPECIFIED just one. The loop stops at
    // the first server that settles it, the first failure or the first success respectively. For
    // an empty list ALL gives uTrue and NOT_SPECIFIED gives uFalse.
    if (vs == IPC_VSERVER_ALL || vs == IPC_VSERVER_NOT_SPECIFIED) {
        xVServerID list[kVsCap];
        xui32 n = 0;
        if (!cfg->GetAllVServerList(list, &n)) {
            IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> GetAllVServerList fail. dest[%s]",
                   ipcUtilVirServerID2Str(dest, nullptr));
            return uFalse;
        }
        n = n < kVsCap ? n : kVsCap;
        for (xui32 k = 0; k < n; ++k) {
            // The copy changes only the server number, so block and instance apply to each server
            // in turn, and the call comes back through the branch for a single server.
            IpcVirServerID one = dest;
            one.u.mVirServerID = list[k];
            const Boolean ok = ipcUtilIsDestOK(entity, one);
            if (vs == IPC_VSERVER_NOT_SPECIFIED && ok)
                return uTrue;
            if (vs == IPC_VSERVER_ALL && !ok) {
                IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> dest[%s] is not OK",
                       ipcUtilVirServerID2Str(dest, nullptr));
                return uFalse;
            }
        }
        if (vs == IPC_VSERVER_ALL)
            return uTrue;
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> dest[%s] is not OK",
               ipcUtilVirServerID2Str(dest, nullptr));
        return uFalse;
    }
    xBlockID blks[kBlkCap];
    xui32 n = 0;
    if (!cfg->GetBlockList4VServerID((xVServerID)vs, blks, &n)) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> GetBlockList2VServerID fail. dest[%s]",
               ipcUtilVirServerID2Str(dest, nullptr));
        return uFalse;
    }
    // The count is cut to the array's length, as both loops below use it as their limit.
    n = n < kBlkCap ? n : kBlkCap;
    // Every block configured for the server must be reachable, and the first that is not ends the
    // check. A server without blocks passes.
    if (dest.u.mBlkID == IPC_BLK_ALL) {
        for (xui32 k = 0; k < n; ++k) {
            IpcVirServerID one = dest;
            one.u.mBlkID = blks[k];
            if (!ipcUtilIsDestOK(entity, one)) {
                IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> dest[%s] is not OK",
                       ipcUtilVirServerID2Str(dest, nullptr));
                return uFalse;
            }
        }
        return uTrue;
    }
    bool listed = false;
    for (xui32 k = 0; k < n && !listed; ++k)
        listed = blks[k] == dest.u.mBlkID;
    // A block that is not configured for this server is refused before shared memory is looked at,
    // even if such a block runs on the server's host.
    if (!listed)
        return uFalse;
    xHostID h = 0;
    if (!cfg->VirServerID2HostID((xVServerID)vs, &h)) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> VirServerID2HostID fail. dest[%s]",
               ipcUtilVirServerID2Str(dest, nullptr));
        return uFalse;
    }
    // The address becomes physical by exchanging its kind and putting the server's host in place
    // of the server number; the block and the rest are carried over. The physical overload then
    // chooses the local or remote path and the channel.
    IpcPhysicalID p = ipcAddrAs<IpcPhysicalID>(dest);
    p.u.mChoice = IpcAddrChoice_Physical;
    p.u.mHostID = h;
    return ipcUtilIsDestOK(entity, p);
}

// Breaks a cluster address down into server addresses and checks each through the virtual server
// overload. The address kind tells whether active servers, standby servers or both are meant.
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcVirClustID dest) {
    if (entity == nullptr) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> Invalid NULL Input");
        return uFalse;
    }
    IpcConfigBase* cfg = ipcUtilConfig();
    const EnumIpcAddrChoice kind = (EnumIpcAddrChoice)dest.u.mChoice;
    const bool act = kind == IpcAddrChoice_VirClustAct || kind == IpcAddrChoice_VirClustAll;
    const bool sby = kind == IpcAddrChoice_VirClustSBy || kind == IpcAddrChoice_VirClustAll;
    // Keeps the block and instance of dest and replaces kind and number, so that the server
    // overload can be used unchanged.
    auto serverOK = [&](xVServerID vs) {
        IpcVirServerID one = ipcAddrAs<IpcVirServerID>(dest);
        one.u.mChoice = IpcAddrChoice_VirServer;
        one.u.mVirServerID = vs;
        return ipcUtilIsDestOK(entity, one) == uTrue;
    };
    const xui32 vc = dest.u.mVirClustID;
    xVServerID list[kVsCap];
    xui32 n = 0;
    // Without a definite cluster the whole server list is used and filtered by role, not by
    // cluster.
    if (vc == IPC_VCLUST_ALL || vc == IPC_VCLUST_NOT_SPECIFIED) {
        if (!cfg->GetAllVServerList(list, &n)) {
            IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> GetAllVServerList fail. dest[%s]",
                   ipcUtilVirClustID2Str(dest, nullptr));
            return uFalse;
        }
        n = n < kVsCap ? n : kVsCap;
        for (xui32 k = 0; k < n; ++k) {
            // A server in neither wanted role is skipped and cannot make ALL fail. If no server
            // has a wanted role, ALL gives uTrue and NOT_SPECIFIED gives uFalse.
            const bool counts =
                (act && cfg->IsActVirServer(list[k])) || (sby && cfg->IsSByVirServer(list[k]));
            if (!counts)
                continue;
            const bool ok = serverOK(list[k]);
            if (vc == IPC_VCLUST_NOT_SPECIFIED && ok)
                return uTrue;
            if (vc == IPC_VCLUST_ALL && !ok) {
                IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> dest[%s] is not OK",
                       ipcUtilVirClustID2Str(dest, nullptr));
                return uFalse;
            }
        }
        if (vc == IPC_VCLUST_ALL)
            return uTrue;
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> dest[%s] is not OK",
               ipcUtilVirClustID2Str(dest, nullptr));
        return uFalse;
    }
    // kind is passed on, so the configuration picks the servers of the wanted role within this one
    // cluster.
    if (!cfg->VirClustID2VirServerID(kind, (xVClustID)vc, list, &n)) {
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> VirClustID2VirServerID fail. dest[%s]",
               ipcUtilVirClustID2Str(dest, nullptr));
        return uFalse;
    }
    n = n < kVsCap ? n : kVsCap;
    // All servers found must be reachable: with two in the list and the second down, the answer is
    // uFalse. This is stricter than ipcUtilIsToLocalHost, where one match is enough for
    // VirClustAll.
    for (xui32 k = 0; k < n; ++k)
        if (!serverOK(list[k]))
            return uFalse;
    return uTrue;
}

// The address kind selects the overload; the three cluster kinds share one, which reads mChoice
// again to tell them apart. An unknown kind is logged and unreachable.
Boolean ipcUtilIsDestOK(IpcEntity* entity, IpcAddrID dest) {
    switch ((EnumIpcAddrChoice)dest.u.mChoice) {
    case IpcAddrChoice_Physical:
        return ipcUtilIsDestOK(entity, ipcAddrAs<IpcPhysicalID>(dest));
    case IpcAddrChoice_VirServer:
        return ipcUtilIsDestOK(entity, ipcAddrAs<IpcVirServerID>(dest));
    case IpcAddrChoice_VirClustAct:
    case IpcAddrChoice_VirClustSBy:
    case IpcAddrChoice_VirClustAll:
        return ipcUtilIsDestOK(entity, ipcAddrAs<IpcVirClustID>(dest));
    default:
        IPCLOG(LOG_MIN, "<ipcUtilIsDestOK> Invalid IpcAddrChoice type");
        return uFalse;
    }
}

// Checks the block on this entity's own host, whatever host the address names, because the host is
// overwritten before the check. Virtual addresses are refused.
Boolean ipcUtilIsLDestOK(IpcEntity* entity, IpcAddrID dest) {
    if (dest.u.mChoice != IpcAddrChoice_Physical || entity == nullptr) {
        IPCLOG(LOG_MIN, "ipcUtilIsLDestOK : dest[%s] Fail", ipcUtilAddrID2Str(dest, nullptr));
        return uFalse;
    }
    IpcPhysicalID p = ipcAddrAs<IpcPhysicalID>(dest);
    p.u.mHostID = entity->mMyPhID.u.mHostID;
    return ipcUtilIsDestOK(entity, p);
}

// A null pEntity means the process-wide g_IpcEntity. A missing entity and an unreachable
// destination both return ipcRtn_BADVAL, so only the log tells them apart.
IpcRtn ipcIsDestOK(IpcAddrID dest, IpcEntity* pEntity) {
    IpcEntity* e = pEntity != nullptr ? pEntity : g_IpcEntity;
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcIsDestOK : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    if (!ipcUtilIsDestOK(e, dest)) {
        IPCLOG(LOG_MIN, "ipcIsDestOK : not connected to dest[%s]",
               ipcUtilAddrID2Str(dest, nullptr));
        return ipcRtn_BADVAL;
    }
    return ipcRtn_SUCCESS;
}

// Sets host, block and instance only. The check still goes by the mChoice of p, so a new
// IpcPhysicalID has to start out as Physical for this to work.
IpcRtn ipcIsDestOK(xHostID hostID, xBlockID blkID, xInstID instID, IpcEntity* pEntity) {
    IpcPhysicalID p;
    p.u.mHostID = hostID;
    p.u.mBlkID = blkID;
    p.u.mInstID = instID;
    return ipcIsDestOK(ipcAddrAs<IpcAddrID>(p), pEntity);
}

// ---------------------------------------------------------------- loop-back and predicates

Boolean ipcUtilIsNeedLoopBack(IpcEntity* entity, IpcMsg* msg) {
    if (entity == nullptr || msg == nullptr)
        return uFalse;
    const IpcAddrID d = msg->mHead.mDestID;
    // Virtual addresses are not resolved here, so one that leads back to this entity is not seen
    // as a loop-back.
    if (d.u.mChoice != IpcAddrChoice_Physical)
        return uFalse;
    const IpcPhysicalID p = ipcAddrAs<IpcPhysicalID>(d);
    const IpcPhysicalID my = entity->mMyPhID;
    // Block and instance must match exactly; just the host has a second form. A message to
    // IPC_INST_ALL therefore does not match an entity with a definite instance.
    if ((p.u.mHostID != my.u.mHostID && p.u.mHostID != IPC_HOST_LOCAL) ||
        p.u.mBlkID != my.u.mBlkID || p.u.mInstID != my.u.mInstID)
        return uFalse;
    // Three texts go into one log call, so each conversion gets its own buffer.
    char a[IPC_ADDR_STR_LEN], b[IPC_ADDR_STR_LEN], c[IPC_ADDR_STR_LEN];
    IPCLOG(LOG_INFO, "<ipcUtilIsNeedLoopBack> Loop Back my(%s) dest(%s) ph_dest(%s)",
           ipcUtilPhAddID2Str(my, a), ipcUtilAddrID2Str(d, b), ipcUtilPhAddID2Str(p, c));
    return uTrue;
}

// A given connection decides alone and the message is not looked at; without one the destination
// of the message decides. When the entity has no loop connection the answer is uFalse in either
// case.
Boolean ipcUtilIsForLoopBack(IpcEntity* entity, IpcConn* conn, IpcMsg* msg) {
    if (entity == nullptr || entity->mLoopConn == nullptr)
        return uFalse;
    if (conn != nullptr)
        return conn == entity->mLoopConn ? uTrue : uFalse;
    return ipcUtilIsNeedLoopBack(entity, msg);
}

// A host still in INIT counts as running only for the IPCSM and IPCRDM entities; the others have
// to wait until it is available.
Boolean ipcUtilIsHostRunning(EnumIpcHostState sys, EnumIpcEntityChoice ec) {
    if (hostAvailable(sys))
        return uTrue;
    if (sys == IpcHostState_INIT)
        return (ec == IpcEntityChoice_IPCSM || ec == IpcEntityChoice_IPCRDM) ? uTrue : uFalse;
    return uFalse;
}

// Wider than the reachability checks above, which accept only ACTIVE: a block in PARTIAL or SUSP
// is running but is not a valid destination.
Boolean ipcUtilIsBlkRunningSt(EnumIpcBlkState state) {
    return (state == IpcBlkState_PARTIAL || state == IpcBlkState_ACTIVE ||
            state == IpcBlkState_SUSP)
               ? uTrue
               : uFalse;
}

// Returns 0 when the count cannot be read or is negative, so callers cannot tell a failure from a
// configured zero.
xui32 ipcUtilGetMaxRdmNum4HostFromCfg() {
    int m = 0;
    if (!ipcUtilConfig()->GetInstMaxOfBlk("IPCRDM", &m) || m < 0) {
        IPCLOG(LOG_MIN, "<ipcUtilGetMaxRdmNum4HostFromCfg> : get max instace num for IPCRDM. fail");
        return 0;
    }
    return (xui32)m;
}

// ---------------------------------------------------------------- statistics

Boolean ipcUtilResetShmStatistics(IpcEntity* entity) {
    if (entity == nullptr || entity->mShm == nullptr || !entity->mShm->mIsValid)
        return uFalse;
    // Clears the counters of hosts, relays and local blocks for every process that uses the
    // segment; the global block records are not touched.
    IpcShm* shm = entity->mShm;
    for (xui32 h = 0; h < IPC_SHM_MAX_HOST; ++h) {
        IpcHostInfo* hi = nullptr;
        // Clears one stretch of the record, from mTxByte to the end of mSumRxPkt. With offsets of,
        // say, 40 and 88 and an 8-byte last field, that is 88 + 8 - 40 = 56 bytes. The fields must
        // keep their order, and anything placed between the two is cleared as well.
        if (shm->mFindHostInfo(h, &hi) && hi != nullptr)
            memset(&hi->mTxByte, 0,
                   offsetof(IpcHostInfo, mSumRxPkt) + sizeof hi->mSumRxPkt -
                       offsetof(IpcHostInfo, mTxByte));
    }
    for (xui32 ch = 0; ch < IPC_SHM_MAX_RDM; ++ch) {
        IpcRdmInfo* ri = nullptr;
        // mStat is an array inside the record, so sizeof covers all its entries.
        if (shm->mFindRdmInfo(ch, &ri) && ri != nullptr)
            memset(static_cast<void*>(ri->mStat), 0, sizeof ri->mStat);
    }
    // Only records filed under their own block and instance.
    if (shm->mShmLBlkInfoHash != nullptr)
        shm->mShmLBlkInfoHash->mWalkChains(
            [](const xc8* key, xui32 keySize, const IpcLBlkInfo* rec) {
                // The key holds the block in its first byte and the instance in its second; the
                // size is tested before they are read. The walk hands out const records, hence the
                // cast for the clearing.
                if (keySize == sizeof(IpcLBlkInfoKey) && (xui8)key[0] == rec->mPhID.u.mBlkID &&
                    (xui8)key[1] == rec->mPhID.u.mInstID)
                    memset(static_cast<void*>(&const_cast<IpcLBlkInfo*>(rec)->mStat), 0,
                           sizeof rec->mStat);
                return true;
            });
    return uTrue;
}
