// Descriptor passing: listeners (path, mode and group of the socket file)
// and accepting, with the peer's credentials checked.
#include "BkDPass.h"
#include "BkDPassInt.h"
#include "BkLog.h"
#include "BkUtil.h"
#include "BkUtilSock.h"
#include "BkWorld.h"
#include "BkWorldInt.h"
#include "ULog.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

using namespace bkdp;

namespace {

// Same user, or the listener's group.
Boolean dpPeerAllowed(xi32 fd, xi32 group, ucred* cred) {
    // The credentials come from the kernel, not from anything the peer sends. The record is zeroed
    // first because the caller logs it even when getsockopt fails.
    socklen_t len = sizeof(*cred);
    memset(cred, 0, sizeof(*cred));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0 || len != sizeof(*cred))
        return uFalse;
    if (cred->uid == geteuid())
        return uTrue;
    // With mGroup 100, a peer of another user passes if its gid is 100; with -1 the user alone
    // decides. The record holds a single gid, so a peer that has the group merely as a
    // supplementary one is refused.
    return (group >= 0 && cred->gid == (gid_t)group) ? uTrue : uFalse;
}

} // namespace

// Sets up a listener: the record is filled and given a slot and queue, then the socket is opened,
// bound, put to listen and registered for reading. LISTEN is reported through mHandleEvent before
// this returns, so the callback sees the connection earlier than the caller does.
BkDPassConn* BkDPassEntity::mInitializeServer(xc8* localName, void* userPtr,
                                              BkDPassInitServerOpt* opt) {
    if (localName == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid NULL for BkDPassEntity::mInitializeServer()");
        return nullptr;
    }
    BkDPassInitServerOpt def;
    if (opt == nullptr) {
        bkDPassInitServerOptSetDefault(&def);
        opt = &def;
    }
    if (dpPathFits(localName, "local") != uTrue)
        return nullptr;

    BkDPassConn base;
    base.mInitConn(mWorld);
    base.mEntity = this;
    base.mChoice = bkDPassChoiceServer;
    snprintf(base.mLocalName, sizeof(base.mLocalName), "%s", localName);
    base.mPri = (xc8)opt->mPri;
    base.mForced = opt->mForced == uTrue ? 1 : 0;
    base.mHandleAlreadyBind = opt->mAlreadyBind;
    base.mUserPtr = userPtr;
    // Group 0 is no group: a zero-filled option record must not open the
    // socket to the root group.
    base.mGroup = opt->mGroup > 0 ? opt->mGroup : -1;
    base.mLocAddr.sun_family = AF_UNIX;
    bkUtilSetAddrUn(localName, &base.mLocAddr);

    // The record is completed before this call because the slot is filled from it; afterwards
    // changes must go to conn, not base.
    BkDPassConn* conn = dpTakeSlot(this, &base);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR : server Set BkUnTCPConn. err(%s)", errorData.string);
        return nullptr;
    }
    if (dpNewQueue(conn) != uTrue) {
        dpRemove(conn);
        return nullptr;
    }

    Boolean ok = uFalse;
    do {
        conn->mFd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (conn->mFd < 0) {
            BKAPPLOG(LOG_CRIT, "ERROR : server socket open [%s]", strerror(errno));
            break;
        }
        // Non-blocking matters for a listener too: a client may vanish between the read event and
        // accept4, which would otherwise wait for the next one.
        if (dpSetNonBlockCloExec(conn->mFd, "ERROR : makeNonBlocking [%s]") != uTrue)
            break;
        if (dpPathCheck(conn) != uTrue)
            break;
        // A group of 100 gives mode 0660 with that group on the file; -1 gives 0600 and leaves the
        // group alone.
        if (dpBindLocal(conn, conn->mGroup >= 0 ? kGroupMode : kOwnerMode, conn->mGroup) != uTrue) {
            BKAPPLOG(LOG_CRIT, "ERROR : server socket(%s) bind [%s]", conn->mLocalName,
                     strerror(errno));
            break;
        }
        // The bind has created the socket file, so this failure and the next must unlink it as
        // well as drop the connection.
        if (listen(conn->mFd, 100) != 0) {
            BKAPPLOG(LOG_CRIT, "ERROR: server socket listen [%s]", strerror(errno));
            unlink(conn->mLocAddr.sun_path);
            break;
        }
        // The listener itself is the user pointer, which bkDPassHandleAcceptFn gets back as srv.
        BkRtn rtn = bkRegisterRd(mWorld, bkDPassHandleAcceptFn, conn->mFd, (xuc8)conn->mPri, conn,
                                 bkDPassHandleCleanRdFd, &conn->mSensorRdFd);
        if (rtn != bkRtn_SUCCESS) {
            BKAPPLOG(LOG_CRIT, "ERROR : server BkSensorRdFd Register err(%s/%u)",
                     bkUtilRtn2Str(rtn), (unsigned)rtn);
            unlink(conn->mLocAddr.sun_path);
            break;
        }
        bkStopPathHold(conn->mSensorRdFd, conn->mLocAddr.sun_path);
        ok = uTrue;
    } while (0);
    if (ok != uTrue) {
        BKAPPLOG(LOG_MIN, "bkDPassInitializeServerFn() Fail");
        dpRemove(conn);
        return nullptr;
    }
    // Set before the callback, so an owner that looks at mState there already finds LISTEN.
    conn->mState = bkDPassStateLISTEN;
    if (mHandleEvent != nullptr)
        mHandleEvent(this, conn, bkDPassStateLISTEN);
    return conn;
}

// -------------------------------------------------------------- handlers

void bkDPassHandleAcceptFn(BkWorld* world, BkSensorRdFd* sensor) {
    // Accepts one connection per run. Until dpTakeSlot succeeds no record owns the new descriptor,
    // so each early exit closes it directly; after that dpRemove does it.
    DP_TRACE_START("bkDPassHandleAcceptFn");
    void* ptr = nullptr;
    xi32 lfd = -1;
    bkSensorRdFdGetUserPtr(sensor, &ptr);
    bkSensorRdFdGetFd(sensor, &lfd);
    BkDPassConn* srv = static_cast<BkDPassConn*>(ptr);

    sockaddr_un peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t plen = sizeof(sockaddr_un);
    Boolean held = bkWorldHoldSignals(world) == bkRtn_SUCCESS ? uTrue : uFalse;
    // The flags are set in the same call because an accepted socket does not inherit O_NONBLOCK on
    // Linux, and a separate close-on-exec step would leave a gap in which a new program could
    // inherit it.
    xi32 nfd = accept4(lfd, (sockaddr*)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Copied before the signals are released, since that call may change errno.
    int e = errno;
    if (held == uTrue)
        bkWorldReleaseSignals(world);
    if (nfd < 0) {
        BKAPPLOG(LOG_CRIT, "ERROR:serverSocket xaccept[%s]", strerror(e));
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    if (srv == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: xaccept conn fd(%d) is null", lfd);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    BkDPassEntity* ent = srv->mEntity;
    if (ent == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR: entity fd(%d) is null", lfd);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    ucred cred;
    // Checked before a slot is taken, so a refused peer uses no room in the table.
    if (dpPeerAllowed(nfd, srv->mGroup, &cred) != uTrue) {
        BKAPPLOG(LOG_CRIT, "ERROR : peer refused fd(%d) uid(%u) gid(%u) pid(%d) on %s", nfd,
                 (unsigned)cred.uid, (unsigned)cred.gid, (int)cred.pid, srv->mLocalName);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }

    BkDPassConn base;
    // The accepted connection takes its name, priority, user pointer and group from the listener;
    // the peer name and the socket are its own.
    base.mInitConn(srv->mWorld);
    base.mEntity = ent;
    base.mChoice = bkDPassChoiceGClient;
    base.mFd = nfd;
    memcpy(base.mLocalName, srv->mLocalName, sizeof(base.mLocalName));
    base.mPri = srv->mPri;
    base.mUserPtr = srv->mUserPtr;
    base.mGroup = srv->mGroup;
    // A peer not bound to a path reports only the family.
    size_t off = offsetof(sockaddr_un, sun_path);
    if (plen > off) {
        // The path need not end in a zero byte, so the search stops at the reported length. For
        // "/tmp/c" with plen 9 and an offset of 2, at most 7 bytes are searched and 6 are found. A
        // name that starts with a zero byte gives an empty peer name.
        size_t pathLen = strnlen(peer.sun_path, plen - off);
        if (pathLen > BK_DPASS_NAME_LEN - 1)
            pathLen = BK_DPASS_NAME_LEN - 1;
        memcpy(base.mPeerName, peer.sun_path, pathLen);
        base.mPeerName[pathLen] = 0;
    }
    BkDPassConn* conn = dpTakeSlot(ent, &base);
    if (conn == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR : new BkDPassConn Set. err(%s)", errorData.string);
        dpMakeClose(nfd);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    // The system reports the full address length even when it exceeds the buffer, so the copy is
    // limited to the size of peer.
    memcpy(&conn->mPeerAddr, &peer, plen < sizeof(peer) ? plen : sizeof(peer));
    if (dpNewQueue(conn) != uTrue) {
        dpRemove(conn);
        DP_TRACE_END("bkDPassHandleAcceptFn");
        return;
    }
    // Comes last because it reports CONNECTED, and the owner may send from that callback.
    dpMakeConnected(conn);
    DP_TRACE_END("bkDPassHandleAcceptFn");
}

// Turns a group name or a decimal id into a group id, or -1 for no group. The name is tried first,
// so a group actually named "100" wins over the id 100.
xi32 bkDPassGroupId(const xc8* nameOrId) {
    if (nameOrId == nullptr || nameOrId[0] == 0)
        return -1;
    std::vector<char> buf(16384);
    group gr;
    group* found = nullptr;
    // An entry too large for the buffer makes the call fail and is treated like an unknown name.
    if (getgrnam_r(nameOrId, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return (xi32)found->gr_gid;
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success.
    errno = 0;
    unsigned long id = strtoul(nameOrId, &end, 10);
    // "12a" stops before the end and is refused, and so is "-5", which strtoul would wrap into a
    // large number. The upper limit keeps the result from turning negative as xi32, where it would
    // read as no group. "0" passes here, but mInitializeServer takes 0 as no group.
    if (errno != 0 || end == nameOrId || *end != 0 || nameOrId[0] == '-' || id > 0x7fffffffUL)
        return -1;
    return (xi32)id;
}

BkRtn bkDPassInitServerOptSetDefault(BkDPassInitServerOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    opt->mPri = 0;
    opt->mForced = uFalse;
    opt->mAlreadyBind = nullptr;
    // No group: the file is for its owner alone, and dpPeerAllowed accepts the same user only.
    opt->mGroup = -1;
    return bkRtn_SUCCESS;
}

// Writes *srvConn on success alone, after the LISTEN callback has run, so that callback must use
// the connection it is handed.
BkRtn bkDPassInitializeServer(BkDPassEntity* pEntity, xc8* localName, void* userPtr,
                              BkDPassInitServerOpt* opt, BkDPassConn** srvConn) {
    if (pEntity == nullptr || localName == nullptr || srvConn == nullptr)
        return bkRtn_BADARG;
    BkDPassConn* conn = pEntity->mInitializeServer(localName, userPtr, opt);
    if (conn == nullptr)
        return bkRtn_BADVAL;
    *srvConn = conn;
    return bkRtn_SUCCESS;
}
