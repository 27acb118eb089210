// Forwarding decisions of the relay role: the connections to block
// instances of the own host and to the peer relays of other hosts that a
// head's destination reaches. A message from a peer relay is delivered on
// the own host or refused, so it crosses at most one pair of relays.
#include "IpcCfg.h"
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include <cstdlib>

namespace {

// These caps size the stack arrays that the configuration lookups fill below. Each count that
// comes back is cut to the same cap before its array is walked, so an array and its clampN call
// must use the same constant.
const xui32 kBlkCap = 256;
const xui32 kHostCap = 256;
const xui32 kVsCap = IPC_CFG_MAX_VSERVER;
const xui32 kRemoteHostCap = 128;

// Bounds a read loop by the array it walks: a reported count of 300 with a cap of 256 gives 256,
// while 12 stays 12.
xui32 clampN(xui32 n, xui32 cap) {
    return n < cap ? n : cap;
}

// Appends one connection; a full result array takes no more.
bool append(IpcConn** conn, xui16* num, IpcConn* c) {
    // *num is both the count so far and the next free index, so the caller must set it before the
    // first lookup, and conn needs room for IPC_CTRL_CONN_MAX pointers. Successive lookups add to
    // the same result and never overwrite earlier entries.
    if (*num >= IPC_CTRL_CONN_MAX) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetConn4Msg> result full(%d), conn(%s) left out",
               (int)*num, c->mPrintInfo());
        return false;
    }
    conn[(*num)++] = c;
    return true;
}

// Folds a missing array, an index beyond the array, an empty slot and a stored null pointer into
// one nullptr result. Callers therefore need only a single test before they use the connection.
IpcConn* slotConn(IpcConnPtrArray* a, xui32 idx) {
    IpcConn** p = nullptr;
    if (a == nullptr || idx >= a->mMaxEleNum || !a->mFind(idx, &p) || p == nullptr)
        return nullptr;
    return *p;
}

// Accepts nullptr, so the result of slotConn can be passed in directly.
bool connected(IpcConn* c) {
    return c != nullptr && c->mState() == IpcConnState_CONNECTED;
}

// Remote hosts gathered once each.
struct HostSet {
    // Only the first n entries hold hosts; the rest of the array is not initialised.
    xHostID h[kRemoteHostCap];
    xui32 n = 0;
    void add(xHostID x) {
        // A host may carry several virtual servers, yet its relay works out all local receivers
        // from the destination itself. A second entry for the same host would send it the message
        // twice.
        for (xui32 k = 0; k < n; ++k)
            if (h[k] == x)
                return;
        if (n < kRemoteHostCap)
            h[n++] = x;
    }
};

// The "All" cluster kind satisfies this test and wantSBy alike, so it selects servers of either
// role.
bool wantAct(EnumIpcAddrChoice k) {
    return k == IpcAddrChoice_VirClustAct || k == IpcAddrChoice_VirClustAll;
}
bool wantSBy(EnumIpcAddrChoice k) {
    return k == IpcAddrChoice_VirClustSBy || k == IpcAddrChoice_VirClustAll;
}

} // namespace

// ---------------------------------------------------------------- application peers

Boolean IpcEntity::mFindAppConn(IpcPhysicalID phid, IpcConn** conn, xui16* cnum) {
    // The instance field picks the strategy: unspecified takes one connected instance, "all" takes
    // each connected one, and a number takes exactly that instance. Results are appended to conn,
    // so callers can run this for several blocks in a row.
    Boolean ok;
    if (phid.u.mInstID == IPC_INST_NOT_SPECIFIED)
        ok = mFindAppConnInstNotSpec(phid, conn, cnum);
    else if (phid.u.mInstID == IPC_INST_ALL)
        ok = mFindAppConnInstToAll(phid, conn, cnum);
    else
        ok = mFindAppConnInstSpec(phid, conn, cnum);
    if (!ok)
        IPCLOG(LOG_DEB0, "<IpcEntity::mFindAppConn> Fail");
    return ok;
}

Boolean IpcEntity::mFindAppConnInstNotSpec(IpcPhysicalID phid, IpcConn** conn, xui16* cnum) {
    int m = 0;
    if (!ipcUtilConfig()->GetInstMaxOfBlk((xBlockID)phid.u.mBlkID, &m)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mFindAppConnInstNotSpec> xCO_GetInstMaxOfBlk(0x%x) Fail",
               (unsigned)phid.u.mBlkID);
        return uFalse;
    }
    // Instance numbers are 8 bits wide: a larger maximum must not reach
    // into the slots of the next block.
    if (m > 256)
        m = 256;
    // A block with a maximum of zero instances has to skip this part, because random() % 0 is
    // undefined.
    if (m > 0) {
        // The random starting point spreads messages over the instances of the block instead of
        // loading the lowest connected one.
        const xui32 r = (xui32)(random() % m);
        for (int k = 0; k < m; ++k) {
            // Visits each of the m instances once, beginning after r and ending on r itself. With
            // m = 4 and r = 2 the order is 3, 0, 1, 2, so a single connected instance is found
            // wherever the search starts.
            const xui32 inst = (r + 1 + (xui32)k) % (xui32)m;
            // Each block owns 256 consecutive slots, indexed by instance: block 3, instance 5 is
            // slot 3 * 256 + 5 = 773.
            IpcConn* c = slotConn(mAppConnArray, phid.u.mBlkID * 256 + inst);
            if (connected(c))
                return append(conn, cnum, c) ? uTrue : uFalse;
        }
    }
    IPCLOG(LOG_DEB0, "<IpcEntity::mFindAppConnInstNotSpec> cannot find available conn for phid[%s]",
           ipcUtilPhAddID2Str(phid, nullptr));
    return uFalse;
}

Boolean IpcEntity::mFindAppConnInstToAll(IpcPhysicalID phid, IpcConn** conn, xui16* cnum) {
    int m = 0;
    if (!ipcUtilConfig()->GetInstMaxOfBlk((xBlockID)phid.u.mBlkID, &m)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mFindAppConnInstToAll> xCO_GetInstMaxOfBlk(0x%x) Fail",
               (unsigned)phid.u.mBlkID);
        return uFalse;
    }
    // Stays false when instances are connected but the result array was already full, so success
    // means that at least one connection was really added.
    bool any = false;
    // The limit of 256 keeps the walk inside this block's slots even if the configured maximum is
    // larger; slot 256 would be instance 0 of the next block.
    for (int i = 0; i < m && i < 256; ++i) {
        IpcConn* c = slotConn(mAppConnArray, phid.u.mBlkID * 256 + (xui32)i);
        if (connected(c) && append(conn, cnum, c))
            any = true;
    }
    if (!any)
        IPCLOG(LOG_DEB0,
               "<IpcEntity::mFindAppConnInstToAll> cannot find available conn for phid[%s]",
               ipcUtilPhAddID2Str(phid, nullptr));
    return any ? uTrue : uFalse;
}

Boolean IpcEntity::mFindAppConnInstSpec(IpcPhysicalID phid, IpcConn** conn, xui16* cnum) {
    // The relay role computes the slot from block and instance, while the other roles search the
    // array by address.
    return mChoice == IpcEntityChoice_IPCRDM ? mFindAppConnInstSpec4Rdm(phid, conn, cnum)
                                             : mFindAppConnInstSpec4Etc(phid, conn, cnum);
}

Boolean IpcEntity::mFindAppConnInstSpec4Rdm(IpcPhysicalID phid, IpcConn** conn, xui16* cnum) {
    const xui32 idx = phid.u.mBlkID * 256 + phid.u.mInstID;
    IpcConn* c = slotConn(mAppConnArray, idx);
    // An empty slot and a connection that exists but is not up both fail, but they are logged
    // apart so that the log shows which of the two stopped the delivery.
    if (c == nullptr) {
        IPCLOG(LOG_DEB0,
               "<IpcEntity::mFindAppConnInstSpec4Rdm> mAppConnArray->mFind(%d) Fail. (0x%02x_%d) "
               "err(%s)",
               (int)idx, (unsigned)phid.u.mBlkID, (int)phid.u.mInstID, errorData.string);
        return uFalse;
    }
    if (!connected(c)) {
        IPCLOG(LOG_DEB0,
               "<IpcEntity::mFindAppConnInstSpec4Rdm> conn with app state is not CONNECTED [%s]",
               c->mPrintInfo());
        return uFalse;
    }
    return append(conn, cnum, c) ? uTrue : uFalse;
}

Boolean IpcEntity::mFindAppConnInstSpec4Etc(IpcPhysicalID phid, IpcConn** conn, xui16* cnum) {
    IpcConnPtrArray* a = mAppConnArray;
    // The walk stops at the lower of the two limits, and empty slots in between are skipped rather
    // than taken as the end.
    for (xui32 i = 0; a != nullptr && i < a->mMaxEleId && i < a->mMaxEleNum; ++i) {
        IpcConn* c = slotConn(a, i);
        if (c == nullptr)
            continue;
        // Choice, host, block and instance must all agree, and the first match ends the search.
        // Because the host takes part, the address has to carry the real host number here, not a
        // wildcard or the "local" value.
        const IpcPhysicalID p = c->mPhID;
        if (p.u.mChoice == phid.u.mChoice && p.u.mHostID == phid.u.mHostID &&
            p.u.mBlkID == phid.u.mBlkID && p.u.mInstID == phid.u.mInstID)
            return append(conn, cnum, c) ? uTrue : uFalse;
    }
    IPCLOG(LOG_DEB0, "<IpcEntity::mFindAppConnInstSpec4Etc> there is no conn for %s",
           ipcUtilPhAddID2Str(phid, nullptr));
    return uFalse;
}

// ---------------------------------------------------------------- own host

Boolean IpcEntity::mCtrlGetLBConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num) {
    IpcPhysicalID a = ipcAddrAs<IpcPhysicalID>(head->mDestID);
    // This must be tested before the single-block lookup, since the wildcard is not a block number
    // from which a slot could be computed.
    if (a.u.mBlkID == IPC_BLK_ALL)
        return mCtrlGetLBallConn4Msg(head, conn, num);
    // The destination may name all hosts or the local host by a special value. Putting in the own
    // host number makes it comparable with the addresses stored in the connections; only the copy
    // changes, not the message head.
    a.u.mHostID = mMyPhID.u.mHostID;
    // Success is judged by whether the count grew, so connections that an earlier lookup placed in
    // the array do not count as a hit for this one.
    const xui16 before = *num;
    mFindAppConn(a, conn, num);
    if (*num == before) {
        IPCLOG(LOG_DEB0, "<IpcEntity::mCtrlGetLBConn4Msg > get conn[%s] fail",
               ipcUtilPhAddID2Str(a, nullptr));
        return uFalse;
    }
    return uTrue;
}

Boolean IpcEntity::mCtrlGetLBallConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num) {
    IpcPhysicalID a = ipcAddrAs<IpcPhysicalID>(head->mDestID);
    a.u.mHostID = mMyPhID.u.mHostID;
    xBlockID blks[kBlkCap];
    xui32 n = 0;
    if (!ipcUtilConfig()->GetBlockList4HostID((xHostID)mMyPhID.u.mHostID, blks, &n)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetLBallConn4Msg> : get block list fail");
        return uFalse;
    }
    // Picking one arbitrary instance is supported for a named block only. Combined with "all
    // blocks" the address is refused, and nothing is appended.
    if (a.u.mInstID == IPC_INST_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetLBallConn4Msg> : not supported address[%s]",
               ipcUtilPhAddID2Str(a, nullptr));
        return uFalse;
    }
    const xui16 before = *num;
    n = clampN(n, kBlkCap);
    for (xui32 k = 0; k < n; ++k) {
        // Each round starts from a fresh copy that differs only in the block, so the requested
        // instance, a number or "all", applies to each block of this host.
        IpcPhysicalID b = a;
        b.u.mBlkID = blks[k];
        mFindAppConn(b, conn, num);
    }
    // Blocks without a usable connection are passed over; the call fails only if none of them
    // contributed one.
    if (*num == before) {
        IPCLOG(LOG_DEB0, "<IpcEntity::mCtrlGetLBallConn4Msg > get conn[%s] fail",
               ipcUtilPhAddID2Str(a, nullptr));
        return uFalse;
    }
    return uTrue;
}

// Looks up the blocks configured for one virtual server and searches each on the own host. It
// fails only when the block list cannot be read: uTrue does not promise that a connection was
// appended, so the caller has to look at *num.
Boolean IpcEntity::mCtrlGetLVSallConn4Msg(IpcVirServerID vsid, IpcConn** conn, xui16* num) {
    xBlockID blks[kBlkCap];
    xui32 n = 0;
    if (!ipcUtilConfig()->GetBlockList4VServerID((xVServerID)vsid.u.mVirServerID, blks, &n)) {
        IPCLOG(LOG_MIN, "mCtrlGetLVSallConn4Msg : get block list for virtual server[%u]",
               (unsigned)vsid.u.mVirServerID);
        return uFalse;
    }
    n = clampN(n, kBlkCap);
    for (xui32 k = 0; k < n; ++k) {
        // The virtual server address is rebuilt as a physical one on the own host, since
        // mFindAppConn works on physical addresses. Instance and relay fields are carried over
        // unchanged.
        IpcPhysicalID p;
        p.u.mInstID = vsid.u.mInstID;
        p.u.mBlkID = blks[k];
        p.u.mHostID = mMyPhID.u.mHostID;
        p.u.mRdmID = vsid.u.mRdmID;
        p.u.mChoice = IpcAddrChoice_Physical;
        mFindAppConn(p, conn, num);
    }
    return uTrue;
}

namespace {

// Local delivery for a virtual server: all its blocks, or the address's block.
void localVS(IpcEntity* e, IpcVirServerID v, IpcConn** conn, xui16* num) {
    if (v.u.mBlkID == IPC_BLK_ALL) {
        // The return value is dropped on purpose of the interface: this helper returns nothing,
        // and what was found shows only in conn and *num.
        e->mCtrlGetLVSallConn4Msg(v, conn, num);
        return;
    }
    IpcPhysicalID p;
    p.u.mInstID = v.u.mInstID;
    p.u.mBlkID = v.u.mBlkID;
    p.u.mHostID = e->mMyPhID.u.mHostID;
    p.u.mRdmID = v.u.mRdmID;
    p.u.mChoice = IpcAddrChoice_Physical;
    e->mFindAppConn(p, conn, num);
}

// The block's instance of the address on this host.
void localBlock(IpcEntity* e, IpcAddrID dest, IpcConn** conn, xui16* num) {
    // The destination arrives here as a virtual server or cluster address. Block and instance are
    // kept from it, while choice and host are replaced so that the physical lookup can match.
    IpcPhysicalID p = ipcAddrAs<IpcPhysicalID>(dest);
    p.u.mChoice = IpcAddrChoice_Physical;
    p.u.mHostID = e->mMyPhID.u.mHostID;
    const xui16 before = *num;
    e->mFindAppConn(p, conn, num);
    if (*num == before)
        IPCLOG(LOG_DEB0, "<IpcEntity::mCtrlGetLBConn4Msg > get conn[%s] fail",
               ipcUtilPhAddID2Str(p, nullptr));
}

} // namespace

// ---------------------------------------------------------------- peer relays

Boolean IpcEntity::mCtrlGetRConn4Msg(xui8 hostID, IpcConn** conn, xui16* num) {
    // The host number is directly the slot index of the peer relay. A filled slot is enough: the
    // connection state is not tested here, unlike in the lookup of application instances by slot.
    IpcConn* c = slotConn(mRdmConnArray, hostID);
    if (c == nullptr) {
        IPCLOG(LOG_DEB0, "mCtrlGetRBallConn4Msg : get rdm channel with hostID[%u] Fail. err(%s)",
               (unsigned)hostID, errorData.string);
        return uFalse;
    }
    return append(conn, num, c) ? uTrue : uFalse;
}

Boolean IpcEntity::mCtrlGetRBConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num) {
    return mCtrlGetRConn4Msg((xui8)ipcAddrAs<IpcPhysicalID>(head->mDestID).u.mHostID, conn, num);
}

Boolean IpcEntity::mCtrlGetRBallConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num) {
    const IpcPhysicalID d = ipcAddrAs<IpcPhysicalID>(head->mDestID);
    const xui16 before = *num;
    // For all blocks, each peer relay is a target. For a named block only the hosts configured to
    // run it are asked, which spares the other relays a message they could not deliver.
    if (d.u.mBlkID == IPC_BLK_ALL) {
        IpcConnPtrArray* a = mRdmConnArray;
        for (xui32 i = 0; a != nullptr && i < a->mMaxEleId && i < a->mMaxEleNum; ++i)
            if (IpcConn* c = slotConn(a, i))
                append(conn, num, c);
    } else {
        xHostID hosts[kHostCap];
        xui32 n = 0;
        if (!ipcUtilConfig()->GetHostList4BlockID((xBlockID)d.u.mBlkID, hosts, &n)) {
            IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetRBallConn4Msg> : get host list fail");
            return uFalse;
        }
        n = clampN(n, kHostCap);
        // A host without a relay connection is logged and skipped, so the remaining hosts are
        // still reached.
        for (xui32 k = 0; k < n; ++k)
            mCtrlGetRConn4Msg(hosts[k], conn, num);
    }
    // Fails only if not a single peer was added, counted from the value *num had on entry.
    if (*num == before) {
        IPCLOG(LOG_DEB0, "mCtrlGetRBallConn4Msg : get rdm channel fail. dest[%s]",
               ipcUtilPhAddID2Str(d, nullptr));
        return uFalse;
    }
    return uTrue;
}

// ---------------------------------------------------------------- physical

Boolean IpcEntity::mCtrlGetPConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num,
                                     EnumIpcConnWith from) {
    const IpcPhysicalID d = ipcAddrAs<IpcPhysicalID>(head->mDestID);
    const bool fromPeer = from == IpcConnWith_IPCRDM;
    const xui32 host = d.u.mHostID;
    // Hosts are decided in a fixed order: all, unspecified, own, and finally a foreign host. The
    // special values must be handled before the last step, which uses the number as the slot of a
    // peer relay.
    if (host == IPC_HOST_ALL) {
        const bool local = mCtrlGetLBConn4Msg(head, conn, num) == uTrue;
        // A peer that sends to all hosts has already addressed the other relays itself. Passing
        // the message on from here would deliver it again and let it circulate between relays.
        if (fromPeer)
            return local ? uTrue : uFalse;
        // Kept as a separate statement so that it runs even when local delivery succeeded; joining
        // both calls with || would skip the remote hosts after a local hit.
        const bool remote = mCtrlGetRBallConn4Msg(head, conn, num) == uTrue;
        if (!local && !remote) {
            IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetPConn4Msg> : cannot find conn(%s)",
                   ipcUtilPhAddID2Str(d, nullptr));
            return uFalse;
        }
        return uTrue;
    }
    if (host == IPC_HOST_NOT_SPECIFIED) {
        // An unspecified host is accepted only from the own side and only with a named block. A
        // peer must have settled the host before it forwards.
        if (fromPeer || d.u.mBlkID == IPC_BLK_ALL) {
            IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetPConn4Msg> : not supported address[%s]",
                   ipcUtilPhAddID2Str(d, nullptr));
            return uFalse;
        }
        // The "not specified" value itself, cast to 8 bits, serves as the slot index in the peer
        // array.
        return mCtrlGetRConn4Msg((xui8)host, conn, num);
    }
    if (host == IPC_HOST_LOCAL || host == mMyPhID.u.mHostID)
        return mCtrlGetLBConn4Msg(head, conn, num);
    // Reaching this point means the destination is a foreign host. Refusing it when it comes from
    // a peer prevents a third relay from joining the path.
    if (fromPeer) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetPConn4Msg> invalid routed msg [%s] from(%s)",
               ipcUtilPhAddID2Str(d, nullptr), ipcUtilConnWith2Str(IpcConnWith_IPCRDM));
        return uFalse;
    }
    return mCtrlGetRConn4Msg((xui8)host, conn, num);
}

// ---------------------------------------------------------------- virtual server

Boolean IpcEntity::mCtrlGetLVSConn4MsgSpec(IpcVirServerID vsid, IpcConn** conn, xui16* num) {
    xHostID h = 0;
    if (!ipcUtilConfig()->VirServerID2HostID((xVServerID)vsid.u.mVirServerID, &h)) {
        IPCLOG(LOG_MIN, "mCtrlGetLVSConn4MsgSpec : get hostID for virtual server[%u]",
               (unsigned)vsid.u.mVirServerID);
        return uFalse;
    }
    // A server that lives on another host is not forwarded, because this variant serves messages
    // that already came from a peer. The refusal is returned without a log line.
    if (h != mMyPhID.u.mHostID)
        return uFalse;
    localVS(this, vsid, conn, num);
    return uTrue;
}

Boolean IpcEntity::mCtrlGetGVSConn4MsgSpec(IpcVirServerID vsid, IpcConn** conn, xui16* num) {
    xHostID h = 0;
    if (!ipcUtilConfig()->VirServerID2HostID((xVServerID)vsid.u.mVirServerID, &h)) {
        IPCLOG(LOG_MIN, "mCtrlGetGVS?gConn4MsgSpec : get hostID for virtual server[%u]",
               (unsigned)vsid.u.mVirServerID);
        return uFalse;
    }
    // The server has exactly one host in the configuration, so the message goes either to local
    // blocks or to one peer relay, not both. uTrue means that the host was resolved, even if no
    // connection was found.
    if (h == mMyPhID.u.mHostID)
        localVS(this, vsid, conn, num);
    else
        mCtrlGetRConn4Msg(h, conn, num);
    return uTrue;
}

Boolean IpcEntity::mCtrlGetVSConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num,
                                      EnumIpcConnWith from) {
    const IpcVirServerID v = ipcAddrAs<IpcVirServerID>(head->mDestID);
    const bool fromPeer = from == IpcConnWith_IPCRDM;
    IpcConfigBase* cfg = ipcUtilConfig();
    if (v.u.mVirServerID == IPC_VSERVER_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetVSConn4Msg> : not supported address[%s]",
               ipcUtilVirServerID2Str(v, nullptr));
        return uFalse;
    }
    // A named server needs no list. The message's origin picks the variant: local only for a peer,
    // local or forwarded otherwise.
    if (v.u.mVirServerID != IPC_VSERVER_ALL)
        return fromPeer ? mCtrlGetLVSConn4MsgSpec(v, conn, num)
                        : mCtrlGetGVSConn4MsgSpec(v, conn, num);
    xVServerID list[kVsCap];
    xui32 n = 0;
    HostSet remote;
    const xHostID my = (xHostID)mMyPhID.u.mHostID;
    if (v.u.mBlkID == IPC_BLK_ALL) {
        // The list for the own host already contains nothing but local servers, so this branch
        // needs no host lookup and gathers no remote hosts.
        if (fromPeer) {
            if (!cfg->GetVServerList4HostID(my, list, &n)) {
                IPCLOG(LOG_MIN, "mCtrlGetVCConn4Msg : get all vertual server in localhost Fail");
                return uFalse;
            }
            n = clampN(n, kVsCap);
            for (xui32 k = 0; k < n; ++k) {
                // The address still says "all servers", which cannot be used to look up a block
                // list. Each round puts in a concrete server number and keeps the other fields.
                IpcVirServerID one = v;
                one.u.mVirServerID = list[k];
                mCtrlGetLVSallConn4Msg(one, conn, num);
            }
            return uTrue;
        }
        if (!cfg->GetAllVServerList(list, &n)) {
            IPCLOG(LOG_MIN, "mCtrlGetVCConn4Msg : get all vertual server Fail");
            return uFalse;
        }
    } else if (!cfg->GetVServerList4BlockID((xBlockID)v.u.mBlkID, list, &n)) {
        IPCLOG(LOG_MIN, "mCtrlGetVCConn4Msg : get virtual server for blockID[%u]",
               (unsigned)v.u.mBlkID);
        return uFalse;
    }
    n = clampN(n, kVsCap);
    for (xui32 k = 0; k < n; ++k) {
        xHostID h = 0;
        if (!cfg->VirServerID2HostID(list[k], &h)) {
            IPCLOG(LOG_MIN, "mCtrlGetVCConn4Msg : get hostID for virtual server[%u]",
                   (unsigned)list[k]);
            // One server without a known host does not spoil the rest of the list; only that
            // server is left out.
            continue;
        }
        IpcVirServerID one = v;
        one.u.mVirServerID = list[k];
        if (h == my) {
            // With all blocks, the block list of this server decides. With a named block, the list
            // was already chosen by that block, so its instance is looked up directly.
            if (v.u.mBlkID == IPC_BLK_ALL)
                mCtrlGetLVSallConn4Msg(one, conn, num);
            else
                localBlock(this, head->mDestID, conn, num);
        } else if (!fromPeer) {
            remote.add(h);
        }
    }
    // Peers are added after all local receivers and once per host. Servers 1, 2 and 3 on hosts 3,
    // 5 and 3 give two connections, for hosts 3 and 5.
    for (xui32 k = 0; k < remote.n; ++k)
        mCtrlGetRConn4Msg(remote.h[k], conn, num);
    return uTrue;
}

// ---------------------------------------------------------------- virtual cluster

namespace {

// Servers of a cluster on this host delivered locally; with gather, the
// hosts of the others collected.
bool clusterSpec(IpcEntity* e, IpcVirClustID v, IpcConn** conn, xui16* num, HostSet* gather,
                 const char* listLine, const char* hostLine) {
    // Shared by the local and the global variant, which differ only in gather: with nullptr,
    // servers on other hosts are ignored. The two text arguments are format strings, so listLine
    // must take a string and an unsigned number, and hostLine one unsigned number.
    IpcConfigBase* cfg = ipcUtilConfig();
    const EnumIpcAddrChoice kind = (EnumIpcAddrChoice)v.u.mChoice;
    xVServerID list[kVsCap];
    xui32 n = 0;
    if (!cfg->VirClustID2VirServerID(kind, (xVClustID)v.u.mVirClustID, list, &n)) {
        IPCLOG(LOG_MIN, listLine, ipcUtilAddrChoice2Str(kind), (unsigned)v.u.mVirClustID);
        return false;
    }
    n = clampN(n, kVsCap);
    for (xui32 k = 0; k < n; ++k) {
        xHostID h = 0;
        if (!cfg->VirServerID2HostID(list[k], &h)) {
            IPCLOG(LOG_MIN, hostLine, (unsigned)list[k]);
            continue;
        }
        // The cluster address is turned into one for a single server, keeping block and instance.
        // localVS then treats it like a message sent to that server directly.
        IpcVirServerID one = ipcAddrAs<IpcVirServerID>(v);
        one.u.mChoice = IpcAddrChoice_VirServer;
        one.u.mVirServerID = list[k];
        if (h == e->mMyPhID.u.mHostID)
            localVS(e, one, conn, num);
        else if (gather != nullptr)
            gather->add(h);
    }
    return true;
}

} // namespace

Boolean IpcEntity::mCtrlGetLVCConn4MsgSpec(IpcVirClustID vcid, IpcConn** conn, xui16* num) {
    // Passing nullptr for gather keeps a message from a peer on this host.
    return clusterSpec(this, vcid, conn, num, nullptr,
                       "mCtrlGetLVConn4MsgSpec : get virtual server id for %s virtual cluster[%u]",
                       "mCtrlGetLVCConn4MsgSpec : get hostID for virtual server[%u]")
               ? uTrue
               : uFalse;
}

Boolean IpcEntity::mCtrlGetGVCConn4MsgSpec(IpcVirClustID vcid, IpcConn** conn, xui16* num) {
    HostSet remote;
    if (!clusterSpec(this, vcid, conn, num, &remote,
                     "mCtrlGetGVConn4MsgSpec : get virtual server id for %s virtual cluster[%u]",
                     "mCtrlGetGVCConn4MsgSpec : get hostID for virtual server[%u]"))
        return uFalse;
    // The hosts gathered by clusterSpec are contacted once each, however many servers of the
    // cluster they carry. A missing peer connection does not change the result.
    for (xui32 k = 0; k < remote.n; ++k)
        mCtrlGetRConn4Msg(remote.h[k], conn, num);
    return uTrue;
}

Boolean IpcEntity::mCtrlGetVCConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num,
                                      EnumIpcConnWith from) {
    const IpcVirClustID v = ipcAddrAs<IpcVirClustID>(head->mDestID);
    const bool fromPeer = from == IpcConnWith_IPCRDM;
    const EnumIpcAddrChoice kind = (EnumIpcAddrChoice)v.u.mChoice;
    IpcConfigBase* cfg = ipcUtilConfig();
    if (v.u.mVirClustID == IPC_VCLUST_NOT_SPECIFIED) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetVCConn4Msg> : not supported address[%s]",
               ipcUtilVirClustID2Str(v, nullptr));
        return uFalse;
    }
    if (v.u.mVirClustID != IPC_VCLUST_ALL)
        return fromPeer ? mCtrlGetLVCConn4MsgSpec(v, conn, num)
                        : mCtrlGetGVCConn4MsgSpec(v, conn, num);
    // Tells whether a server has a role the address asks for. A standby server fails for the
    // active kind, but passes for the standby kind and for "all", where either role is enough.
    auto matches = [&](xVServerID s) {
        return (wantAct(kind) && cfg->IsActVirServer(s)) ||
               (wantSBy(kind) && cfg->IsSByVirServer(s));
    };
    const xHostID my = (xHostID)mMyPhID.u.mHostID;
    xVServerID list[kVsCap];
    xui32 n = 0;
    HostSet remote;
    if (v.u.mBlkID == IPC_BLK_ALL) {
        const Boolean got =
            fromPeer ? cfg->GetVServerList4HostID(my, list, &n) : cfg->GetAllVServerList(list, &n);
        if (!got) {
            IPCLOG(LOG_MIN, fromPeer
                                ? "mCtrlGetVCConn4Msg : get all vertual server in localhost Fail"
                                : "mCtrlGetVCConn4Msg : get all vertual server Fail");
            return uFalse;
        }
    } else if (!cfg->GetVServerList4BlockID((xBlockID)v.u.mBlkID, list, &n)) {
        IPCLOG(LOG_MIN, "mCtrlGetVCConn4Msg : get virtual server for blockID[%u]",
               (unsigned)v.u.mBlkID);
        return uFalse;
    }
    n = clampN(n, kVsCap);
    for (xui32 k = 0; k < n; ++k) {
        IpcVirServerID one = ipcAddrAs<IpcVirServerID>(head->mDestID);
        one.u.mChoice = IpcAddrChoice_VirServer;
        one.u.mVirServerID = list[k];
        // The list came from the own host, so the host lookup below is unnecessary and only the
        // role is left to check.
        if (v.u.mBlkID == IPC_BLK_ALL && fromPeer) {
            if (matches(list[k]))
                mCtrlGetLVSallConn4Msg(one, conn, num);
            continue;
        }
        xHostID h = 0;
        if (!cfg->VirServerID2HostID(list[k], &h)) {
            IPCLOG(LOG_MIN, "mCtrlGetVCConn4Msg : get hostID for virtual server[%u]",
                   (unsigned)list[k]);
            continue;
        }
        if (h == my) {
            // The role is checked for local servers only. A remote host is gathered without the
            // check, because its relay runs this same method as the receiver of a peer message and
            // filters by role there.
            if (!matches(list[k]))
                continue;
            if (v.u.mBlkID == IPC_BLK_ALL)
                mCtrlGetLVSallConn4Msg(one, conn, num);
            else
                localBlock(this, head->mDestID, conn, num);
        } else if (!fromPeer) {
            remote.add(h);
        }
    }
    // As with virtual servers, uTrue is returned even if neither local blocks nor peers were
    // added; only an unusable address or an unreadable list fails.
    for (xui32 k = 0; k < remote.n; ++k)
        mCtrlGetRConn4Msg(remote.h[k], conn, num);
    return uTrue;
}

// ---------------------------------------------------------------- dispatch

Boolean IpcEntity::mCtrlGetConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num,
                                    EnumIpcConnWith with) {
    // Entry point for all address kinds. *num is not reset here, so new connections are placed
    // behind the ones it already counts.
    if (head == nullptr || conn == nullptr || num == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetConn4Msg> Invalid NULL Input");
        return uFalse;
    }
    // The choice field tells which layout the destination has, so it must be read before the
    // address is converted. The three cluster kinds share one handler, which reads the kind again
    // to select servers by role.
    switch ((EnumIpcAddrChoice)head->mDestID.u.mChoice) {
    case IpcAddrChoice_Physical:
        return mCtrlGetPConn4Msg(head, conn, num, with);
    case IpcAddrChoice_VirServer:
        return mCtrlGetVSConn4Msg(head, conn, num, with);
    case IpcAddrChoice_VirClustAct:
    case IpcAddrChoice_VirClustSBy:
    case IpcAddrChoice_VirClustAll:
        return mCtrlGetVCConn4Msg(head, conn, num, with);
    default:
        IPCLOG(LOG_MIN, "<IpcEntity::mCtrlGetConn4Msg> Invalid addr choice (%s)",
               ipcUtilAddrChoice2Str((EnumIpcAddrChoice)head->mDestID.u.mChoice));
        return uFalse;
    }
}
