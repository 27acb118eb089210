// The outgoing path: the public send functions, the choice of the relay
// channel for a message whose caller names no connection, and the counts of
// block instances an address reaches.
#include "IpcRoute.h"
#include "IpcCfg.h"
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcMsg.h"
#include "IpcUtil.h"

namespace {

// Working lists: room for what the configuration source may write.
const xui32 kHostCap = 256;
const xui32 kBlkCap = 256;
const xui32 kVsCap = IPC_CFG_MAX_VSERVER;
const xui32 kVcCap = IPC_CFG_MAX_VCLUST;

// Bounds the count a list call reported before that count limits a loop over the array. The list
// calls are handed no capacity, so the arrays must already have room for the longest list the
// configuration can write.
xui32 clampN(xui32 n, xui32 cap) {
    return n < cap ? n : cap;
}

// Advance and store the cursor, then try each position once from where it
// points; the cursor takes the position that succeeded.
template <class F> bool rotate(xui32& cursor, xui32 n, F tryAt) {
    // The cursor moves even when n is 0 or no position succeeds, so a failed round still shifts
    // the start of the next one. With n 3, cursor 1 becomes 2 and the order is 2, 0, 1; cursor 2
    // becomes 3, which is past the end, and the order is 0, 1, 2.
    cursor++;
    if (n == 0)
        return false;
    xui32 p = cursor < n ? cursor : 0;
    for (xui32 k = 0; k < n; ++k) {
        // Success ends the round and sets the cursor to p, so the next call starts with the
        // position after the one just used. tryAt leaves what it found in variables captured from
        // the caller; its bool only steers this loop.
        if (tryAt(p)) {
            cursor = p;
            return true;
        }
        p = p + 1 >= n ? 0 : p + 1;
    }
    return false;
}

// The relay channel at or after c whose connection is connected, or -1.
xi32 channelFrom(IpcEntity* e, xui32 c) {
    IpcConnPtrArray* a = e->mRdmConnArray;
    if (a == nullptr || a->mHoldNum == 0)
        return -1;
    const xui32 maxId = a->mMaxEleId;
    xui32 p = c < maxId ? c : c % (maxId + 1);
    // mHoldNum limits the number of positions looked at, and empty ones count too.
    for (xui32 probe = 0; probe < a->mHoldNum; ++probe) {
        IpcConn** slot = nullptr;
        // The first slot that holds a connection decides the result. If that connection is not
        // connected, -1 goes back at once, and the caller moves on with its own next start value.
        if (p < a->mMaxEleNum && a->mFind(p, &slot) && slot != nullptr && *slot != nullptr)
            return (*slot)->mState() == IpcConnState_CONNECTED ? (xi32)p : -1;
        p = p + 1 >= maxId ? 0 : p + 1;
    }
    return -1;
}

// The connection of relay channel k. A relay never takes a connection to a
// relay of its own host this way.
IpcConn* ipcGetConn4RDMByChID(IpcEntity* e, xui32 k) {
    // The array pointer is used unchecked. The caller gets here only with a channel that
    // channelFrom returned, and that function has already ruled out a null array.
    IpcConnPtrArray* a = e->mRdmConnArray;
    const xui32 maxId = a->mMaxEleId;
    xui32 p = k;
    // The second condition gives channel k one look even when mHoldNum is 0.
    for (xui32 probe = 0; probe < a->mHoldNum || probe == 0; ++probe) {
        IpcConn** slot = nullptr;
        if (p >= a->mMaxEleNum || !a->mFind(p, &slot) || slot == nullptr || *slot == nullptr) {
            IPCLOG(LOG_MIN, "<ipcGetConn4RDMByChID> entity->mRdmConnArray(%d) Fail. err(%s)",
                   (int)p, errorData.string);
            // Only a relay goes on to the following channels after a missing slot. For other
            // entities the answer is channel k or nothing.
            if (e->mChoice != IpcEntityChoice_IPCRDM)
                return nullptr;
        } else if (e->mChoice != IpcEntityChoice_IPCRDM ||
                   (*slot)->mPhID.u.mHostID != e->mMyPhID.u.mHostID) {
            // For a relay this can be the connection of a later channel than k, because slots that
            // are empty or lead to its own host were passed over.
            return *slot;
        }
        p = p + 1 > maxId ? 0 : p + 1;
    }
    IPCLOG(LOG_MIN, "<ipcGetConn4RDMByChID> for IPCRDM, invalid chosen conn for local RDM");
    return nullptr;
}

// The global entity can itself be null before initialisation, so callers still have to test the
// result.
IpcEntity* entityOr(IpcEntity* e) {
    return e != nullptr ? e : g_IpcEntity;
}

// Resolution helpers: the physical address A with V's instance, block and
// relay fields and host h; a found connection fills a not-specified
// instance of the head.
IpcPhysicalID physFrom(IpcAddrID v, xui32 host) {
    // The bits of v are read again in the physical layout, so the instance, block and relay fields
    // come across without being named. Only the choice and the host need new values, since a
    // virtual address holds neither a physical choice nor a host.
    IpcPhysicalID a = ipcAddrAs<IpcPhysicalID>(v);
    a.u.mChoice = IpcAddrChoice_Physical;
    a.u.mHostID = host;
    return a;
}

void fillInst(IpcMsgHead* head, IpcPhysicalID a) {
    // The destination is read in the physical layout whatever its real choice is, and only the
    // instance field changes, so a virtual address stays virtual. An instance the caller named, or
    // the value for all instances, is left alone.
    if (ipcAddrAs<IpcPhysicalID>(head->mDestID).u.mInstID == IPC_INST_NOT_SPECIFIED) {
        IpcPhysicalID d = ipcAddrAs<IpcPhysicalID>(head->mDestID);
        d.u.mInstID = a.u.mInstID;
        head->mDestID = ipcAddrAs<IpcAddrID>(d);
    }
}

} // namespace

// ---------------------------------------------------------------- choice by the head

IpcConn* IpcConn::sGetConnByMsgHead(IpcEntity* entity, IpcMsgHead* head) {
    // Picks the resolver from the address kind in the head. On success the resolvers may write
    // into head->mDestID the instance, server, cluster or host they chose, so the head can differ
    // from what the caller passed in. On failure the head is left unchanged.
    if (entity == nullptr || head == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetConnByMsgHead> Invalid NULL Input");
        return nullptr;
    }
    switch ((EnumIpcAddrChoice)head->mDestID.u.mChoice) {
    case IpcAddrChoice_Physical:
        return sGetPConnByMsgHead(entity, head);
    case IpcAddrChoice_VirServer:
        return sGetVSConnByMsgHead(entity, head);
    case IpcAddrChoice_VirClustAct:
    case IpcAddrChoice_VirClustSBy:
    case IpcAddrChoice_VirClustAll:
        return sGetVCConnByMsgHead(entity, head);
    default:
        IPCLOG(LOG_MIN, "<IpcConn::sGetConnByMsgHead> Invalid addr choice(%s) for head[%s]",
               ipcUtilAddrChoice2Str((EnumIpcAddrChoice)head->mDestID.u.mChoice),
               ipcUtilMsgHead2Str(head));
        return nullptr;
    }
}

// Resolves a physical destination. A local host becomes the entity's own host, an unspecified host
// is chosen in turn among the hosts that carry the block, and other values, including all hosts,
// go straight to sGetPConnByPhAddr. For a local host the head keeps its local marking and gains at
// most the instance.
IpcConn* IpcConn::sGetPConnByMsgHead(IpcEntity* entity, IpcMsgHead* head) {
    if (entity == nullptr || head == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetPConnByMsgHead> Invalid NULL input");
        return nullptr;
    }
    IpcPhysicalID a = ipcAddrAs<IpcPhysicalID>(head->mDestID);
    IpcConn* conn = nullptr;
    if (a.u.mHostID == IPC_HOST_LOCAL) {
        a.u.mHostID = entity->mMyPhID.u.mHostID;
        conn = sGetPConnByPhAddr(entity, &a);
    } else if (a.u.mHostID == IPC_HOST_NOT_SPECIFIED) {
        // Hosts are looked up by block, so with all blocks and no host there is nothing to choose
        // from.
        if (a.u.mBlkID == IPC_BLK_ALL) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetPConnByMsgHead> : invalid address[%s]",
                   ipcUtilPhAddID2Str(a, nullptr));
            return nullptr;
        }
        xHostID hosts[kHostCap];
        xui32 n = 0;
        if (!ipcUtilConfig()->GetHostList4BlockID(a.u.mBlkID, hosts, &n)) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetPConnByMsgHead> : get hostlist4block[%u]",
                   (unsigned)a.u.mBlkID);
            return nullptr;
        }
        // Each try starts again from the unresolved address, so nothing written for one host
        // carries over to the next.
        const IpcPhysicalID orig = a;
        // The cursor is kept in the entity, which spreads successive messages with no host over
        // the block's hosts. The result of rotate is not needed because conn tells whether a host
        // was found.
        rotate(entity->mHostCurrentIdx, clampN(n, kHostCap), [&](xui32 p) {
            a = orig;
            a.u.mHostID = hosts[p];
            conn = sGetPConnByPhAddr(entity, &a);
            return conn != nullptr;
        });
        // From here on the head names the chosen host, and also the instance if sGetPConnByPhAddr
        // picked one into a.
        if (conn != nullptr)
            head->mDestID = ipcAddrAs<IpcAddrID>(a);
    } else {
        conn = sGetPConnByPhAddr(entity, &a);
    }
    if (conn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetPConnByMsgHead> : get RDM conn fail. addr[%s]",
               ipcUtilPhAddID2Str(a, nullptr));
        return nullptr;
    }
    // Matters for the branches that did not replace the whole destination. With all hosts the
    // search works on copies, so a still has an unspecified instance and the head stays as it was.
    fillInst(head, a);
    return conn;
}

// Resolves a virtual server to the host it runs on and then searches for a route to that host. Two
// views of the destination are kept: v is the virtual address that goes back into the head, and a
// is the physical one used for the search. The host found never enters the head.
IpcConn* IpcConn::sGetVSConnByMsgHead(IpcEntity* entity, IpcMsgHead* head) {
    if (entity == nullptr || head == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetVSConnByMsgHead> Invalid NULL input");
        return nullptr;
    }
    IpcVirServerID v = ipcAddrAs<IpcVirServerID>(head->mDestID);
    IpcPhysicalID a = physFrom(head->mDestID, 0);
    IpcConn* conn = nullptr;
    IpcConfigBase* cfg = ipcUtilConfig();
    if (v.u.mVirServerID == IPC_VSERVER_ALL) {
        // All servers are treated as all hosts: the connection of the first host with a route is
        // returned, and the head keeps the value for all servers.
        a.u.mHostID = IPC_HOST_ALL;
        conn = sGetPConnByPhAddr(entity, &a);
    } else if (v.u.mVirServerID == IPC_VSERVER_NOT_SPECIFIED) {
        // The candidate servers come from the block, so all blocks together with an unspecified
        // server cannot be resolved.
        if (v.u.mBlkID == IPC_BLK_ALL) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetVSConnByMsgHead> : invalid address[%s]",
                   ipcUtilVirServerID2Str(v, nullptr));
            return nullptr;
        }
        xVServerID list[kVsCap];
        xui32 n = 0;
        if (!cfg->GetVServerList4BlockID(v.u.mBlkID, list, &n)) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetVSConnByMsgHead> : get vserverList by blockID[%u]",
                   (unsigned)v.u.mBlkID);
            return nullptr;
        }
        const IpcPhysicalID orig = a;
        rotate(entity->mVServerCurrentIdx, clampN(n, kVsCap), [&](xui32 p) {
            xHostID h = 0;
            // A server with no known host counts as a failed position, and the rotation goes on to
            // the next server.
            if (!cfg->VirServerID2HostID(list[p], &h)) {
                IPCLOG(LOG_MIN, "<IpcConn::sGetVSConnByMsgHead> get hostID by vserverID[%u] fail",
                       (unsigned)list[p]);
                return false;
            }
            a = orig;
            a.u.mHostID = h;
            conn = sGetPConnByPhAddr(entity, &a);
            // The head is changed only once a route exists. It takes the server id while the
            // instance field is still as the caller gave it, and fillInst completes that field at
            // the end.
            if (conn != nullptr) {
                v.u.mVirServerID = list[p];
                head->mDestID = ipcAddrAs<IpcAddrID>(v);
            }
            return conn != nullptr;
        });
    } else {
        // A server named by the caller gets one attempt, with no other server as a substitute.
        xHostID h = 0;
        if (!cfg->VirServerID2HostID(v.u.mVirServerID, &h)) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetVSConnByMsgHead> get hostID by vserverID[%u] fail",
                   (unsigned)v.u.mVirServerID);
            return nullptr;
        }
        a.u.mHostID = h;
        conn = sGetPConnByPhAddr(entity, &a);
    }
    if (conn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetVSConnByMsgHead> : get RDM conn fail. addr[%s]",
               ipcUtilVirServerID2Str(v, nullptr));
        return nullptr;
    }
    // Runs after the server id was stored, because storing v would otherwise overwrite the
    // instance again.
    fillInst(head, a);
    return conn;
}

// Works like the virtual server case, but a cluster can have two hosts, an active and a standby
// one, and the address kind says which of them may be used. The head keeps its cluster kind; only
// the cluster id and the instance are filled in.
IpcConn* IpcConn::sGetVCConnByMsgHead(IpcEntity* entity, IpcMsgHead* head) {
    if (entity == nullptr || head == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetVCConnByMsgHead> Invalid NULL input");
        return nullptr;
    }
    IpcVirClustID v = ipcAddrAs<IpcVirClustID>(head->mDestID);
    const IpcPhysicalID orig = physFrom(head->mDestID, 0);
    IpcPhysicalID a = orig;
    IpcConn* conn = nullptr;
    IpcConfigBase* cfg = ipcUtilConfig();
    const EnumIpcAddrChoice kind = (EnumIpcAddrChoice)v.u.mChoice;
    // The kind for all members sets both flags. In tryCluster this means the active host is tried
    // first and the standby host serves as the fallback, not that both get the message.
    const bool act = kind == IpcAddrChoice_VirClustAct || kind == IpcAddrChoice_VirClustAll;
    const bool sby = kind == IpcAddrChoice_VirClustSBy || kind == IpcAddrChoice_VirClustAll;
    // Leaves the connection in conn and the address that led to it in a. It relies on conn being
    // null on entry, which holds because the rotation stops at the first success.
    auto tryCluster = [&](xVClustID vc) {
        xHostID h = 0;
        if (act) {
            if (!cfg->VirClustID2ActHostID(vc, &h)) {
                IPCLOG(LOG_MIN,
                       "<IpcConn::sGetVCConnByMsgHead> get hostID by active vclustID[%u] fail",
                       (unsigned)vc);
            } else {
                a = orig;
                a.u.mHostID = h;
                conn = sGetPConnByPhAddr(entity, &a);
            }
        }
        // Reached with conn still null if the active role was not asked for, if its host is
        // unknown, or if there is no route to that host.
        if (conn == nullptr && sby) {
            if (!cfg->VirClustID2SByHostID(vc, &h)) {
                IPCLOG(LOG_MIN,
                       "<IpcConn::sGetVCConnByMsgHead> get hostID by standby vclustID[%u] Fail",
                       (unsigned)vc);
            } else {
                a = orig;
                a.u.mHostID = h;
                conn = sGetPConnByPhAddr(entity, &a);
            }
        }
        return conn != nullptr;
    };
    // For all clusters the active and standby flags play no part; the first host with a route to
    // the block supplies the connection.
    if (v.u.mVirClustID == IPC_VCLUST_ALL) {
        a.u.mHostID = IPC_HOST_ALL;
        conn = sGetPConnByPhAddr(entity, &a);
    } else if (v.u.mVirClustID == IPC_VCLUST_NOT_SPECIFIED) {
        if (v.u.mBlkID == IPC_BLK_ALL) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetVCConnByMsgHead> : invalid address[%s]",
                   ipcUtilVirClustID2Str(v, nullptr));
            return nullptr;
        }
        xVClustID list[kVcCap];
        xui32 n = 0;
        if (!cfg->GetVClustList4BlockID(v.u.mBlkID, list, &n)) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetVCConnByMsgHead> : get vclustList by blockID[%u]",
                   (unsigned)v.u.mBlkID);
            return nullptr;
        }
        rotate(entity->mVClustCurrentIdx, clampN(n, kVcCap), [&](xui32 p) {
            // v takes the cluster id only after success, so the failure log below shows the
            // address as the caller gave it.
            if (!tryCluster(list[p]))
                return false;
            v.u.mVirClustID = list[p];
            head->mDestID = ipcAddrAs<IpcAddrID>(v);
            return true;
        });
    } else {
        tryCluster(v.u.mVirClustID);
    }
    if (conn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sGetVCConnByMsgHead> : get RDM conn fail. addr[%s]",
               ipcUtilVirClustID2Str(v, nullptr));
        return nullptr;
    }
    fillInst(head, a);
    return conn;
}

// Finds a connection for a physical address by fixing one open field per level: all hosts becomes
// one host, an unspecified instance becomes a number, and then a relay is searched. The first two
// steps call this function again with the field filled in. phid is written only when an instance
// was chosen here.
IpcConn* IpcConn::sGetPConnByPhAddr(IpcEntity* entity, IpcPhysicalID* phid) {
    if (entity == nullptr || phid == nullptr)
        return nullptr;
    // w is the address under test, while phid keeps what the caller asked for, so the two differ
    // in the block field when the message goes to all blocks.
    IpcPhysicalID w = *phid;
    IpcConfigBase* cfg = ipcUtilConfig();
    // The route of a message to all blocks is tested as the route to the
    // relay block.
    if (phid->u.mBlkID == IPC_BLK_ALL)
        w.u.mBlkID = entity->mBlkIdIPCRDM;
    if (w.u.mHostID == IPC_HOST_ALL) {
        xHostID hosts[kHostCap];
        xui32 n = 0;
        if (!cfg->GetHostList4BlockID(w.u.mBlkID, hosts, &n)) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetPConnByPhAddr> : get host list for block[%u]",
                   (unsigned)w.u.mBlkID);
            return nullptr;
        }
        n = clampN(n, kHostCap);
        // The hosts are tried in list order with no cursor, so the first one with a route is
        // preferred every time. h is a copy, which is why neither the host nor an instance chosen
        // for it reaches the caller.
        for (xui32 k = 0; k < n; ++k) {
            IpcPhysicalID h = w;
            h.u.mHostID = hosts[k];
            if (IpcConn* c = sGetPConnByPhAddr(entity, &h))
                return c;
        }
        return nullptr;
    }
    if (phid->u.mInstID == IPC_INST_NOT_SPECIFIED) {
        int m = 0;
        // The count is asked for the caller's own block value, not for the relay block that w may
        // hold.
        if (!cfg->GetInstMaxOfBlk((xBlockID)phid->u.mBlkID, &m)) {
            IPCLOG(LOG_MIN, "<IpcConn::sGetPConnByPhAddr> : get block[%u] max instance num fail",
                   (unsigned)phid->u.mBlkID);
            return nullptr;
        }
        // Starts one after the instance that last succeeded. With m 3 and a stored index of 1 the
        // order is 2, 0, 1; with a stored index of 2 the start would be 3, which is not below m,
        // so it becomes 0.
        xui32 i = (entity->mInstCurrentIdx + 1) % 256;
        if ((int)i >= m)
            i = 0;
        // With m 0 no instance is tried and the search fails.
        for (int k = 0; k < m; ++k) {
            w.u.mInstID = i;
            // The nested call sees a concrete instance, so it goes straight to the relay search.
            // One instance is thus tested over the relays before the next instance is considered.
            if (IpcConn* c = sGetPConnByPhAddr(entity, &w)) {
                entity->mInstCurrentIdx = i;
                // The chosen instance goes back; a block field of 254 stays.
                const xui32 blk = phid->u.mBlkID;
                *phid = w;
                // w may carry the relay block in place of all blocks. Without this line the head
                // would later be narrowed to that one block.
                phid->u.mBlkID = blk;
                return c;
            }
            i = (i + 1) % 256;
            if ((int)i >= m)
                i = 0;
        }
        IPCLOG(LOG_DEB0, "<IpcConn::sGetPConnByPhAddr> get conn to address[%s]",
               ipcUtilPhAddID2Str(*phid, nullptr));
        return nullptr;
    }
    const xui32 n = entity->mRdmConnMaxNum;
    if (n == 0) {
        IPCLOG(LOG_DEB0, "<IpcConn::sGetPConnByPhAddr> CANNOT GO NEXT NODE. phid(%s)",
               ipcUtilPhAddID2Str(w, nullptr));
        return nullptr;
    }
    xui32 c;
    // With no relay named, the shared cursor moves on so that messages spread over the channels. A
    // named relay is only the starting point: if it fails, the loop below goes on to the others.
    if (phid->u.mRdmID == IPC_RDM_NOT_SPECIFIED) {
        entity->mRdmCurrentIdx++;
        c = entity->mRdmCurrentIdx < n ? entity->mRdmCurrentIdx : 0;
    } else {
        c = phid->u.mRdmID;
    }
    for (xui32 t = 0; t < n; ++t) {
        const xi32 k = channelFrom(entity, c);
        if (k < 0) {
            IPCLOG(
                LOG_DEB0,
                "<IpcConn::sGetPConnByPhAddr> ipcUtilGetRDMInstIDK(%s,%d) Fail. try next RDM Inst",
                ipcUtilPhAddID2Str(w, nullptr), (int)c);
        } else {
            // The cursor follows the channel found before the destination test, and also when the
            // caller named a relay. The next message with no relay therefore starts after k
            // whatever the outcome here.
            entity->mRdmCurrentIdx = (xui32)k;
            if (ipcUtilIsDestOK(entity, w, (xui32)k, nullptr, nullptr, nullptr)) {
                // The relay accepted the destination, so the search ends here, even if no
                // connection can be fetched for it.
                IpcConn* conn = ipcGetConn4RDMByChID(entity, (xui32)k);
                if (conn == nullptr)
                    IPCLOG(LOG_DEB0, "<IpcConn::sGetPConnByPhAddr> ipcGetConn4RDMByChID(%d) Fail",
                           (int)k);
                return conn;
            }
            IPCLOG(LOG_DEB0,
                   "<IpcConn::sGetPConnByPhAddr> ipcUtilIsDestOK(%s,%d) Fail. try next RDM Inst",
                   ipcUtilPhAddID2Str(w, nullptr), (int)k);
        }
        // The step is taken from c, not from k, so one channel can be tested twice. If slot 1 is
        // empty and slot 2 is connected, both c 1 and c 2 can lead to channel 2.
        c = c + 1 >= n ? 0 : c + 1;
    }
    IPCLOG(LOG_DEB0, "<IpcConn::sGetPConnByPhAddr> CANNOT GO NEXT NODE. phid(%s)",
           ipcUtilPhAddID2Str(w, nullptr));
    return nullptr;
}

// ---------------------------------------------------------------- public sends

namespace {

// Shared body of the three typed sends: it writes the head of the message and lets mSend work
// without a given connection. fn appears only in the log lines for bad input. The body has to be
// in the message already, since only its length is passed.
IpcRtn sendFilled(const char* fn, unsigned msgID, unsigned short msgSize, IpcAddrID src,
                  bool ownSrc, IpcAddrID dest, int* rdmID, IpcMsg* pMsg, unsigned seqNo,
                  IpcEntity* pEntity) {
    if (rdmID == nullptr) {
        IPCLOG(LOG_MIN, "%s : null input(%p)", fn, (void*)rdmID);
        return ipcRtn_BADVAL;
    }
    IpcEntity* e = entityOr(pEntity);
    // Without a message of the caller's the global one is used, and its head is overwritten.
    IpcMsg* m = pMsg != nullptr ? pMsg : g_IpcMsg;
    if (e == nullptr || m == nullptr) {
        IPCLOG(LOG_MIN,
               "%s : have no IpcEntity object[%p or IpcMsg object[%p] First call ipcInit()", fn,
               (void*)e, (void*)m);
        return ipcRtn_BADVAL;
    }
    m->mHead.mMsgID = msgID;
    // With ownSrc set, src is ignored and the entity's own physical address is the sender.
    m->mHead.mSrcID = ownSrc ? ipcAddrAs<IpcAddrID>(e->mMyPhID) : src;
    m->mHead.mDestID = dest;
    m->mHead.mBodyLen = msgSize;
    // Sequence number 0 means that none was given. The global counter advances only in that case,
    // so a caller cannot request the number 0 itself.
    m->mHead.mSeqNum = seqNo != 0 ? seqNo : g_IpcSeqNum++;
    *rdmID = e->mSend(m, nullptr);
    // The result of mSend is the relay channel, or negative on failure. It has already been
    // stored, so after a failed send *rdmID holds the negative value.
    if (*rdmID >= 0) {
        IPCLOG(LOG_INFO, "ipcSend : send message(%s) OK. rdmID[%d]", ipcUtilMsgHead2Str(&m->mHead),
               *rdmID);
        return ipcRtn_SUCCESS;
    }
    IPCLOG(LOG_MIN, "ipcSend : send message(%s) Fail", ipcUtilMsgHead2Str(&m->mHead));
    return ipcRtn_BADVAL;
}

} // namespace

// Sends a message whose head the caller has filled completely; unlike the typed sends it sets no
// field itself. pConn may be null, in which case mSend has no connection given. When an argument
// is refused, *rdmID stays untouched.
IpcRtn ipcSend(IpcMsg* pMsg, int* rdmID, IpcConn* pConn, IpcEntity* pEntity) {
    IpcEntity* e = entityOr(pEntity);
    if (pMsg == nullptr || rdmID == nullptr) {
        IPCLOG(LOG_MIN, "ipcSend : null input (%p,%p)", (void*)pMsg, (void*)rdmID);
        return ipcRtn_BADVAL;
    }
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcSend : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    *rdmID = e->mSend(pMsg, pConn);
    if (*rdmID >= 0) {
        IPCLOG(LOG_INFO, "ipcSend : send message(%s) OK. rdmID[%d]",
               ipcUtilMsgHead2Str(&pMsg->mHead), *rdmID);
        return ipcRtn_SUCCESS;
    }
    IPCLOG(LOG_MIN, "ipcSend : send message(%s) Fail", ipcUtilMsgHead2Str(&pMsg->mHead));
    return ipcRtn_BADVAL;
}

// The only typed send with no source parameter: the empty address passed on is a filler, and
// ownSrc makes the entity's own address the sender.
IpcRtn ipcSend2Phy(unsigned msgID, unsigned short msgSize, IpcPhysicalID destID, int* rdmID,
                   IpcMsg* pMsg, unsigned seqNo, IpcEntity* pEntity) {
    return sendFilled("ipcSend2Phy", msgID, msgSize, IpcAddrID(), true,
                      ipcAddrAs<IpcAddrID>(destID), rdmID, pMsg, seqNo, pEntity);
}

// The destination comes before the source here but after it in sendFilled, so the two change
// places in the call. Both convert to the same type there, and the compiler would not notice a
// mix-up.
IpcRtn ipcSend2VS(unsigned msgID, unsigned short msgSize, IpcVirServerID destID,
                  IpcVirServerID srcID, int* rdmID, IpcMsg* pMsg, unsigned seqNo,
                  IpcEntity* pEntity) {
    return sendFilled("ipcSend2VS", msgID, msgSize, ipcAddrAs<IpcAddrID>(srcID), false,
                      ipcAddrAs<IpcAddrID>(destID), rdmID, pMsg, seqNo, pEntity);
}

// The address kind inside destID decides between active, standby and all members; this function
// does not set it.
IpcRtn ipcSend2VC(unsigned msgID, unsigned short msgSize, IpcVirClustID destID, IpcVirClustID srcID,
                  int* rdmID, IpcMsg* pMsg, unsigned seqNo, IpcEntity* pEntity) {
    return sendFilled("ipcSend2VC", msgID, msgSize, ipcAddrAs<IpcAddrID>(srcID), false,
                      ipcAddrAs<IpcAddrID>(destID), rdmID, pMsg, seqNo, pEntity);
}

// ---------------------------------------------------------------- counts

IpcRtn ipcGetDestBlkNum(IpcAddrID dest, unsigned* num, IpcEntity* pEntity) {
    // Counts the block instances an address stands for. The number is meaningful only on success,
    // because a configuration call that fails midway leaves a partial sum in *num.
    IpcEntity* e = entityOr(pEntity);
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcIsDestOK : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    if (num == nullptr) {
        IPCLOG(LOG_MIN, "ipcIsDestOK : input parameter(num) is NULL.");
        return ipcRtn_BADVAL;
    }
    if (!ipcUtilGetDestBlkNum(e, dest, num)) {
        IPCLOG(LOG_MIN, "ipcGetDestBlkNum : fail to get dest block num [%s]",
               ipcUtilAddrID2Str(dest, nullptr));
        return ipcRtn_BADVAL;
    }
    return ipcRtn_SUCCESS;
}

// Sets the sum to zero before counting. The member functions below only add to *num, so a direct
// caller has to clear it first.
Boolean ipcUtilGetDestBlkNum(IpcEntity* entity, IpcAddrID dest, unsigned* num) {
    if (entity == nullptr || num == nullptr)
        return uFalse;
    *num = 0;
    return entity->mGetDestBlkNum(dest, num);
}

// Splits by address kind as the connection choice does, but here unspecified hosts, servers and
// clusters are refused, since the count would depend on a choice not yet made.
Boolean IpcEntity::mGetDestBlkNum(IpcAddrID dest, xui32* num) {
    switch ((EnumIpcAddrChoice)dest.u.mChoice) {
    case IpcAddrChoice_Physical:
        return mGetDestBlkNumByPhy(ipcAddrAs<IpcPhysicalID>(dest), num);
    case IpcAddrChoice_VirServer:
        return mGetDestBlkNumByVS(ipcAddrAs<IpcVirServerID>(dest), num);
    case IpcAddrChoice_VirClustAct:
    case IpcAddrChoice_VirClustSBy:
    case IpcAddrChoice_VirClustAll:
        return mGetDestBlkNumByVC(ipcAddrAs<IpcVirClustID>(dest), num);
    default:
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetConn4Msg> Invalid addr choice (%s)",
               ipcUtilAddrChoice2Str((EnumIpcAddrChoice)dest.u.mChoice));
        return uFalse;
    }
}

namespace {

// One block b counts for block field B and instance field I.
bool countBlock(xBlockID b, xui32 blkid, xui32 instid, xui32* num, const char* failLine) {
    // A block that is not asked for is no error: true lets the caller's loop go on, and false is
    // kept for a configuration failure.
    if (blkid != IPC_BLK_ALL && blkid != b)
        return true;
    int m = 0;
    if (!ipcUtilConfig()->GetInstMaxOfBlk(b, &m)) {
        IPCLOG(LOG_MIN, "%s", failLine);
        return false;
    }
    // With m 4, all instances add 4, instance 2 adds 1, and instance 4 adds nothing because the
    // numbers run from 0 to 3.
    if (instid == IPC_INST_ALL)
        *num += (xui32)m;
    else if (instid < (xui32)m)
        *num += 1;
    return true;
}

} // namespace

// Adds up the matching blocks of one host. A host that does not carry the block adds nothing and
// still succeeds, so a count of 0 is a valid answer.
Boolean IpcEntity::mGetDestBlkNumByHostID(xui8 host, xui32 blkid, xui32 instid, xui32* num) {
    xBlockID blks[kBlkCap];
    xui32 n = 0;
    if (!ipcUtilConfig()->GetBlockList4HostID(host, blks, &n)) {
        IPCLOG(LOG_MIN, "mGetDestBlkNumByHostID : get block list for host id[%u]", (unsigned)host);
        return uFalse;
    }
    n = clampN(n, kBlkCap);
    for (xui32 k = 0; k < n; ++k)
        if (!countBlock(blks[k], blkid, instid, num,
                        "mGetDestBlkNumByHostID : GetInstMaxOfBlk fail"))
            return uFalse;
    return uTrue;
}

// The same sum over the block list of one virtual server; the cluster count is built on it too.
Boolean IpcEntity::mGetDestBlkNumByVirServerID(xui8 vsid, xui32 blkid, xui32 instid, xui32* num) {
    xBlockID blks[kBlkCap];
    xui32 n = 0;
    if (!ipcUtilConfig()->GetBlockList4VServerID(vsid, blks, &n)) {
        IPCLOG(LOG_MIN, "GetBlockList4VServerID : get block list for virtual server[%u]",
               (unsigned)vsid);
        return uFalse;
    }
    n = clampN(n, kBlkCap);
    for (xui32 k = 0; k < n; ++k)
        if (!countBlock(blks[k], blkid, instid, num,
                        "mGetDestBlkNumByVirServerID : GetInstMaxOfBlk fail"))
            return uFalse;
    return uTrue;
}

Boolean IpcEntity::mGetDestBlkNumByPhy(IpcPhysicalID dest, xui32* num) {
    const xui32 host = dest.u.mHostID;
    if (host == IPC_HOST_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "mGetDestBlkNumByPhy : IPC_HOST_NOT_SPECIFIED not supported");
        return uFalse;
    }
    // All hosts means the sum over the configured hosts. The first host that fails ends the count.
    if (host == IPC_HOST_ALL) {
        xHostID hosts[kHostCap];
        xui32 n = 0;
        if (!ipcUtilConfig()->GetHostList(hosts, &n)) {
            IPCLOG(LOG_MIN, "mGetDestBlkNumByPhy : GetHostLIst fail");
            return uFalse;
        }
        n = clampN(n, kHostCap);
        for (xui32 k = 0; k < n; ++k)
            if (!mGetDestBlkNumByHostID(hosts[k], dest.u.mBlkID, dest.u.mInstID, num))
                return uFalse;
        return uTrue;
    }
    // The local marking is replaced by the entity's own host number, because the configuration is
    // asked by real host number.
    const xui8 h = host == IPC_HOST_LOCAL ? (xui8)mMyPhID.u.mHostID : (xui8)host;
    return mGetDestBlkNumByHostID(h, dest.u.mBlkID, dest.u.mInstID, num);
}

Boolean IpcEntity::mGetDestBlkNumByVS(IpcVirServerID dest, xui32* num) {
    const xui32 vs = dest.u.mVirServerID;
    if (vs == IPC_VSERVER_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "mGetDestBlkNumByVS : IPC_VSERVER_NOT_SPECIFIED not supported");
        return uFalse;
    }
    if (vs == IPC_VSERVER_ALL) {
        xVServerID list[kVsCap];
        xui32 n = 0;
        if (!ipcUtilConfig()->GetAllVServerList(list, &n)) {
            IPCLOG(LOG_MIN, "mGetDestBlkNumByVS : get all vertual server Fail");
            return uFalse;
        }
        n = clampN(n, kVsCap);
        for (xui32 k = 0; k < n; ++k)
            if (!mGetDestBlkNumByVirServerID(list[k], dest.u.mBlkID, dest.u.mInstID, num))
                return uFalse;
        return uTrue;
    }
    return mGetDestBlkNumByVirServerID((xui8)vs, dest.u.mBlkID, dest.u.mInstID, num);
}

// A cluster is counted through its virtual servers, each filtered by its current role. If one
// active and one standby server each run 3 instances of the block, asking for all instances gives
// 3 for the active kind, 3 for the standby kind and 6 for both.
Boolean IpcEntity::mGetDestBlkNumByVC(IpcVirClustID dest, xui32* num) {
    const xui32 vc = dest.u.mVirClustID;
    if (vc == IPC_VCLUST_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "mGetDestBlkNumByVS : IPC_VSERVER_NOT_SPECIFIED not supported");
        return uFalse;
    }
    IpcConfigBase* cfg = ipcUtilConfig();
    const EnumIpcAddrChoice kind = (EnumIpcAddrChoice)dest.u.mChoice;
    xVServerID list[kVsCap];
    xui32 n = 0;
    const Boolean ok = vc == IPC_VCLUST_ALL
                           ? cfg->GetAllVServerList(list, &n)
                           : cfg->VirClustID2VirServerID(kind, (xVClustID)vc, list, &n);
    if (!ok) {
        IPCLOG(LOG_MIN, "mGetDestBlkNumByVC : get all vertual server Fail");
        return uFalse;
    }
    const bool act = kind == IpcAddrChoice_VirClustAct || kind == IpcAddrChoice_VirClustAll;
    const bool sby = kind == IpcAddrChoice_VirClustSBy || kind == IpcAddrChoice_VirClustAll;
    n = clampN(n, kVsCap);
    for (xui32 k = 0; k < n; ++k) {
        // The role is checked here because the list for all clusters is simply the list of all
        // servers. A server with neither role adds nothing.
        if (act && cfg->IsActVirServer(list[k]) &&
            !mGetDestBlkNumByVirServerID(list[k], dest.u.mBlkID, dest.u.mInstID, num))
            return uFalse;
        if (sby && cfg->IsSByVirServer(list[k]) &&
            !mGetDestBlkNumByVirServerID(list[k], dest.u.mBlkID, dest.u.mInstID, num))
            return uFalse;
    }
    return uTrue;
}
