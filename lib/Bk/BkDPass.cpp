// Descriptor passing over UNIX-domain stream sockets: the service and its
// slot table, the connection records, removal and the public functions that
// are not about listening, connecting or transferring.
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
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace bkdp;

namespace bkdp {

void dpMakeClose(xi32 fd) {
    BKLOG(LOG_DEB0, "bkDPassMakeClose(%d)", fd);
    // Callers may pass a descriptor already marked closed with -1. The caller's own copy is not
    // changed, so it must be set to -1 there, as dpRemove does.
    if (fd < 0)
        return;
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

// nbText is used as a format string and must hold exactly one %s for the error text. On failure
// the descriptor stays open and remains the caller's to close.
Boolean dpSetNonBlockCloExec(xi32 fd, const char* nbText) {
    int fl = fcntl(fd, F_GETFL, 0);
    // The present flags are read first and added to, so other flags on the descriptor are kept.
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        BKAPPLOG(LOG_CRIT, nbText, strerror(errno));
        return uFalse;
    }
    // Close-on-exec is a descriptor flag, set apart from the file status flags. It keeps a program
    // started by exec from inheriting the socket and holding it open.
    int fdfl = fcntl(fd, F_GETFD, 0);
    if (fdfl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) {
        BKAPPLOG(LOG_CRIT, "ERROR: FD_CLOEXEC [%s]", strerror(errno));
        return uFalse;
    }
    return uTrue;
}

Boolean dpPathFits(const xc8* path, const char* what) {
    // The scan stops at BK_DPASS_NAME_LEN, so a name without a terminating zero is not read past
    // that length; the logged length is capped there too.
    size_t len = strnlen(path, BK_DPASS_NAME_LEN);
    if (len > BK_DPASS_MAX_PATH) {
        BKAPPLOG(LOG_MIN, "Invalid %s path length(%u) over (%d)", what, (unsigned)len,
                 BK_DPASS_MAX_PATH);
        return uFalse;
    }
    return uTrue;
}

// Makes room for a socket at the connection's local path. Only a socket
// file is ever removed: anything else at the path fails the set-up.
Boolean dpPathCheck(BkDPassConn* conn) {
    const char* path = conn->mLocAddr.sun_path;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // socket. ENOENT is the ordinary case, as the path is free.
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return uTrue;
        BKAPPLOG(LOG_CRIT, "ERROR : path(%s) lstat [%s]", path, strerror(errno));
        return uFalse;
    }
    if (!S_ISSOCK(st.st_mode)) {
        BKAPPLOG(LOG_CRIT, "ERROR : path(%s) exists and is not a socket", path);
        return uFalse;
    }
    // Without mForced the owner decides: mHandleAlreadyBind must answer uTrue before the existing
    // socket file goes, and having no callback counts as a refusal.
    if (conn->mForced == 0) {
        if (conn->mHandleAlreadyBind == nullptr) {
            BKAPPLOG(LOG_MIN,
                     "conn->mLocAddr.sun_path(%s) already exist but conn->mForced is uFalse", path);
            return uFalse;
        }
        if (conn->mHandleAlreadyBind(conn->mEntity, conn) != uTrue)
            return uFalse;
    }
    // The result is not tested because a file that could not be removed makes the following bind()
    // fail on the taken path.
    unlink(path);
    return uTrue;
}

// Binds the socket to the connection's local path with the given mode; the
// file never has a wider mode than asked for, whatever the umask.
Boolean dpBindLocal(BkDPassConn* conn, mode_t mode, xi32 group) {
    // On Linux the file that bind() creates takes its mode from the socket, so the narrow mode is
    // set beforehand. The requested mode is applied only at the end.
    fchmod(conn->mFd, kOwnerMode);
    if (bind(conn->mFd, (sockaddr*)&conn->mLocAddr, sizeof(sockaddr_un)) != 0)
        return uFalse;
    const char* path = conn->mLocAddr.sun_path;
    // A negative group leaves the group alone, and a uid of -1 keeps the owner. The group is set
    // before chmod so that group permissions are never open to the wrong group.
    if (group >= 0 && chown(path, (uid_t)-1, (gid_t)group) != 0) {
        BKAPPLOG(LOG_CRIT, "ERROR : path(%s) chown group(%d) [%s]", path, group, strerror(errno));
        int e = errno;
        unlink(path);
        errno = e;
        return uFalse;
    }
    if (chmod(path, mode) != 0) {
        // unlink can change errno, so the chmod error is put back for the caller. The file is
        // removed so that a failed set-up leaves nothing at the path.
        int e = errno;
        unlink(path);
        errno = e;
        return uFalse;
    }
    return uTrue;
}

Boolean dpNewQueue(BkDPassConn* conn) {
    BkDPassEntity* ent = conn->mEntity;
    // A service with queue length 0 runs without queues: this succeeds and mOutgoingQueue stays
    // null, which is why its users test the pointer.
    if (ent->mQueueLen == 0)
        return uTrue;
    GenPool* q = new (std::nothrow) GenPool(ent->mQueueLen, 0, 0, 0, 0, 0, "DPass");
    // Two failures are handled together: no memory for the object, and a pool that was made but is
    // not valid. Deleting a null pointer does nothing.
    if (q == nullptr || q->mIsValid != uTrue) {
        BKAPPLOG(LOG_MIN, "ERROR: mOutgoingQueue = new GenPool(%d,%d) Fail. err=%s",
                 (int)ent->mQueueLen, (int)ent->mQueueLen, errorData.string);
        delete q;
        return uFalse;
    }
    q->mUserPtr = conn;
    conn->mOutgoingQueue = q;
    return uTrue;
}

} // namespace bkdp

namespace {

// Drops the transfers still waiting: their duplicates are closed, no
// send-complete callback reports them.
void dpDropWaiting(BkDPassConn* conn) {
    xui32 dropped = 0;
    // The transfer in progress keeps its descriptor in mSavedFd, outside the queue, so it is
    // closed separately and counted as one.
    if (conn->mDoingWrite == uTrue) {
        if (conn->mSavedFd >= 0)
            close(conn->mSavedFd);
        dropped++;
    }
    conn->mDoingWrite = uFalse;
    conn->mSavedFd = -1;
    conn->mArgSent = 0;
    if (conn->mOutgoingQueue != nullptr) {
        void* p = nullptr;
        xui16 len = 0;
        // Testing the result of mGetPayload as well as the count ends the loop if the pool cannot
        // deliver a record.
        while (conn->mOutgoingQueue->mCurPCount > 0 &&
               conn->mOutgoingQueue->mGetPayload(&p, &len) == uTrue) {
            // A record shorter than the head holds no descriptor to close, though it still counts
            // as dropped. The head is copied out because the payload need not be aligned for the
            // struct.
            if (len >= kQueueHeadLen) {
                DPassQueueHead h;
                memcpy(&h, p, sizeof(h));
                if (h.mDupFd >= 0)
                    close(h.mDupFd);
            }
            dropped++;
        }
    }
    if (dropped > 0)
        BKAPPLOG(LOG_MIN, "fd(%d) dropped %u waiting transfer(s)", conn->mFd, (unsigned)dropped);
}

} // namespace

namespace bkdp {

// The common end of a disconnect, an abort and a cancel.
void dpRemove(BkDPassConn* conn) {
    // Takes the connection down in order: descriptor, sensors, waiting transfers, queue, slot.
    // Each field is cleared once released, so a second call on the same record finds nothing left
    // to release. No event is reported from here.
    if (conn->mFd >= 0) {
        dpMakeClose(conn->mFd);
        conn->mFd = -1;
    }
    if (conn->mSensorRdFd != nullptr)
        bkWorldUnregister(conn->mWorld, conn->mSensorRdFd);
    if (conn->mSensorWrFd != nullptr)
        bkWorldUnregister(conn->mWorld, conn->mSensorWrFd);
    if (conn->mSensorTimer != nullptr)
        bkWorldUnregister(conn->mWorld, conn->mSensorTimer);
    conn->mSensorRdFd = nullptr;
    conn->mSensorWrFd = nullptr;
    conn->mSensorTimer = nullptr;
    // Must come before the queue is deleted: its records hold open duplicate descriptors, and
    // those numbers would be lost with it.
    dpDropWaiting(conn);
    delete conn->mOutgoingQueue;
    conn->mOutgoingQueue = nullptr;
    // mGen is 0 for a record that holds no slot, so the slot is given back only once and a later
    // holder of the same index is not reset.
    if (conn->mEntity != nullptr && conn->mEntity->mConnArray != nullptr && conn->mGen != 0)
        conn->mEntity->mConnArray->mReset(conn->mArrayIdx);
    conn->mGen = 0;
}

// Reports the closing state, then removes the connection unless the event
// callback removed it already (or its slot now holds another connection).
void dpAbort(BkDPassConn* conn, BkDPassState state) {
    // The generation is remembered because the callback may remove the connection, or remove it
    // and let another take the slot. In the first case mGen is 0 afterwards, in the second it has
    // a new number, and dpRemove must not run for either.
    xui32 gen = conn->mGen;
    conn->mState = state;
    BkDPassEntity* ent = conn->mEntity;
    if (ent != nullptr && ent->mHandleEvent != nullptr)
        ent->mHandleEvent(ent, conn, state);
    if (conn->mGen == gen && gen != 0)
        dpRemove(conn);
}

// Puts the connection into the service's table and stamps it with a new generation number. Null
// means the table could not take it.
BkDPassConn* dpTakeSlot(BkDPassEntity* ent, BkDPassConn* base) {
    xui32 idx = 0;
    BkDPassConn* conn = ent->mConnArray->mSet(base, nullptr, &idx);
    if (conn == nullptr)
        return nullptr;
    conn->mArrayIdx = idx;
    // 0 is reserved for a record without a slot, so after 0xFFFFFFFF the sequence goes to 0 and is
    // stepped on to 1.
    if (++ent->mGenSeq == 0)
        ++ent->mGenSeq;
    conn->mGen = ent->mGenSeq;
    return conn;
}

// Brings a connection into service: drop the timer, register the sensors, learn the local address,
// then report CONNECTED. If either registration fails, dpAbort reports ABORT and may remove the
// record, so the function returns without touching it again.
void dpMakeConnected(BkDPassConn* conn) {
    if (conn->mSensorTimer != nullptr) {
        bkWorldUnregister(conn->mWorld, conn->mSensorTimer);
        conn->mSensorTimer = nullptr;
    }
    BkRtn rtn = bkRegisterRd(conn->mWorld, bkDPassHandleRdFdFn, conn->mFd, (xuc8)conn->mPri, conn,
                             bkDPassHandleCleanRdFd, &conn->mSensorRdFd);
    if (rtn != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_CRIT, "ERROR: fd(%d) BkSensorRdFd Register err(%s/%u)", conn->mFd,
                 bkUtilRtn2Str(rtn), (unsigned)rtn);
        dpAbort(conn, bkDPassStateABORT);
        return;
    }
    rtn = bkRegisterWr(conn->mWorld, bkDPassHandleWrFdFn, conn->mFd, (xuc8)conn->mPri, conn,
                       &conn->mSensorWrFd);
    if (rtn != bkRtn_SUCCESS) {
        BKAPPLOG(LOG_CRIT, "ERROR: fd(%d) BkSensorWrFd Register err(%s/%u)", conn->mFd,
                 bkUtilRtn2Str(rtn), (unsigned)rtn);
        dpAbort(conn, bkDPassStateABORT);
        return;
    }
    // Cleared first, so a socket never bound to a path leaves an empty sun_path, which
    // bkDPassHandleCleanRdFd takes as nothing to remove.
    memset(&conn->mLocAddr, 0, sizeof(conn->mLocAddr));
    socklen_t len = sizeof(sockaddr_un);
    getsockname(conn->mFd, (sockaddr*)&conn->mLocAddr, &len);
    bkStopPathHold(conn->mSensorRdFd, conn->mLocAddr.sun_path);
    // Enabled only while a transfer waits (one sent before the connection
    // was ready may already wait).
    if (conn->mDoingWrite != uTrue &&
        (conn->mOutgoingQueue == nullptr || conn->mOutgoingQueue->mCurPCount == 0))
        bkSensorWrFdDisable(conn->mSensorWrFd);
    // The state is set before the callback so that the owner already sees a connected record
    // inside it. The callback comes last because it may remove the connection.
    conn->mState = bkDPassStateCONNECTED;
    BKAPPLOG(LOG_CRIT, "dpass connected. conn[(%s]", conn->mPrintInfo());
    BkDPassEntity* ent = conn->mEntity;
    if (ent->mHandleEvent != nullptr)
        ent->mHandleEvent(ent, conn, bkDPassStateCONNECTED);
}

} // namespace bkdp

// ---------------------------------------------------------------- records

void BkDPassConn::mInitConn(BkWorld* world) {
    // Wipes the whole record, so it must not run on one that still holds a descriptor, sensors or
    // a queue; they would be lost without being released. The wipe also sets mGen to 0, meaning no
    // slot.
    memset((void*)this, 0, sizeof(*this));
    mState = bkDPassStateINIT;
    // The descriptors and the group get -1 because 0 is a valid value for them, and the tests
    // elsewhere treat only negative ones as unset.
    mFd = -1;
    mSavedFd = -1;
    mSavedOrigFd = -1;
    mGroup = -1;
    mWorld = world;
}

void BkDPassConn::mClean() {
    dpRemove(this);
}

// The text lives in one static buffer shared by all connections and lasts until the next call.
char* BkDPassConn::mPrintInfo() {
    static char buf[BK_DPASS_NAME_LEN * 2 + 128];
    snprintf(buf, sizeof(buf), "choice(%s), fd(%d), state(%s), local(%s) peer(%s)",
             bkDPassChoice2Str(mChoice), mFd, bkDPassState2Str(mState),
             mLocalName[0] != 0 ? mLocalName : "NULL", mPeerName);
    return buf;
}

// The gates are allocated without throwing and may be null, so bkDPassInit tests them before use.
// The table is made later, by bkDPassInit.
BkDPassEntity::BkDPassEntity()
    : mWorld(nullptr), mHandleRead(nullptr), mHandleEvent(nullptr), mConnArray(nullptr),
      mUserPtr(nullptr), mQueueLen(0), mSendFdCompleteFn(nullptr), mGenSeq(0),
      mLineGates(new (std::nothrow) DPassLineGates()) {
    mRcvBuff[0] = 0;
}

BkDPassEntity::~BkDPassEntity() {
    delete mLineGates;
    mLineGates = nullptr;
    // The table is still null when bkDPassInit could not allocate it.
    if (mConnArray == nullptr)
        return;
    // Connections still in the table go with the service: their sensors
    // would otherwise point into the freed table.
    for (xui32 i = 0; i < mConnArray->mMaxEleNum; i++) {
        // Only slots in use are removed. dpRemove is called directly, so the owner gets no event
        // for connections that end with the service.
        BkDPassConnArrayEle* e = mConnArray->mArray[i];
        if (e != nullptr && e->mIsUsed == uTrue)
            dpRemove(&e->mObj);
    }
    delete mConnArray;
    mConnArray = nullptr;
}

// The owner asked for this removal, so it goes straight to dpRemove and no closing event is
// reported, unlike dpAbort.
void BkDPassEntity::mRequestDisConn(BkDPassConn* conn) {
    if (conn != nullptr)
        dpRemove(conn);
}

// Registered with the read sensor in dpMakeConnected; it finds the connection through the sensor's
// user pointer.
void bkDPassHandleCleanRdFd(BkWorld* world, BkSensorRdFd* sensor) {
    if (sensor == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid NULL for bkDPassHandleCleanRdFd()");
        return;
    }
    void* ptr = nullptr;
    bkSensorRdFdGetUserPtr(sensor, &ptr);
    BkDPassConn* conn = static_cast<BkDPassConn*>(ptr);
    if (conn == nullptr) {
        BKAPPLOG(LOG_MIN, "Invalid NULL conn for bkDPassHandleCleanRdFd()");
        // A sensor with no connection behind it serves nothing, so it is taken out of the loop.
        bkWorldUnregister(world, sensor);
        return;
    }
    // Runs as the process stops: only a socket file at the path is removed.
    const char* path = conn->mLocAddr.sun_path;
    struct stat st;
    if (path[0] != 0 && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
}

// -------------------------------------------------------------- functions

xui32 bkDPassQueueRecordSize(xui32 argSize) {
    // The pool's record head, then the queue head and argument padded to 8.
    return (xui32)sizeof(GenPayloadHead) + ((kQueueHeadLen + argSize + 7u) & ~7u);
}

BkRtn bkDPassInitOptSetDefault(BkDPassInitOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    opt->mMaxEleNum = 20;
    opt->mGrowNum = 20;
    opt->mQueueLen = 4096;
    opt->mFn = nullptr;
    return bkRtn_SUCCESS;
}

// Builds a service with its connection table. handleRead is required, while handleEvent may be
// null and is tested before its calls. On failure *newEntity is not written.
BkRtn bkDPassInit(BkWorld* world, BkDPassHandleRead handleRead, BkDPassHandleEvent handleEvent,
                  void* userPtr, BkDPassInitOpt* opt, BkDPassEntity** newEntity) {
    if (world == nullptr || handleRead == nullptr || newEntity == nullptr)
        return bkRtn_BADARG;
    BkDPassInitOpt def;
    // The defaults live on this stack frame; the options are read only during this call, so the
    // caller's opt need not outlive it either.
    if (opt == nullptr) {
        bkDPassInitOptSetDefault(&def);
        opt = &def;
    }
    BkDPassEntity* ent = new (std::nothrow) BkDPassEntity();
    if (ent == nullptr)
        return bkRtn_BADVAL;
    ent->mWorld = world;
    if (ent->mLineGates != nullptr)
        ent->mLineGates->mSetWorld(world);
    ent->mHandleRead = handleRead;
    ent->mHandleEvent = handleEvent;
    ent->mUserPtr = userPtr;
    ent->mQueueLen = opt->mQueueLen;
    ent->mSendFdCompleteFn = opt->mFn;
    ent->mConnArray =
        new (std::nothrow) BkDPassConnArray(opt->mMaxEleNum, opt->mGrowNum, nullptr, ent);
    if (ent->mConnArray == nullptr || ent->mConnArray->mIsValid != uTrue) {
        // The destructor also frees a table that was allocated but is not valid.
        delete ent;
        return bkRtn_BADVAL;
    }
    *newEntity = ent;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassRequestDisConn(BkDPassEntity* pEntity, BkDPassConn* pConn) {
    if (pEntity == nullptr || pConn == nullptr)
        return bkRtn_BADARG;
    pEntity->mRequestDisConn(pConn);
    return bkRtn_SUCCESS;
}

// Removes the connections still open without reporting events. The records lie in the service's
// table, so BkDPassConn pointers must not be used afterwards.
BkRtn bkDPassDestroy(BkDPassEntity* pEntity) {
    if (pEntity == nullptr)
        return bkRtn_BADARG;
    delete pEntity;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetUserPtr(BkDPassEntity* pEntity, void** ppUserPtr) {
    if (pEntity == nullptr || ppUserPtr == nullptr)
        return bkRtn_BADARG;
    *ppUserPtr = pEntity->mUserPtr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassConnGetUserPtr(BkDPassConn* pConn, void** ppUserPtr) {
    if (pConn == nullptr || ppUserPtr == nullptr)
        return bkRtn_BADARG;
    *ppUserPtr = pConn->mUserPtr;
    return bkRtn_SUCCESS;
}

// Null is refused as a bad argument, so this can replace a user pointer but not clear it.
BkRtn bkDPassConnSetUserPtr(BkDPassConn* pConn, void* pUserPtr) {
    if (pConn == nullptr || pUserPtr == nullptr)
        return bkRtn_BADARG;
    pConn->mUserPtr = pUserPtr;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetConnHoldNum(BkDPassEntity* pEntity, xi32* pHoldNum) {
    if (pEntity == nullptr || pHoldNum == nullptr)
        return bkRtn_BADARG;
    *pHoldNum = (xi32)pEntity->mConnArray->mHoldNum;
    return bkRtn_SUCCESS;
}

BkRtn bkDPassGetMaxEleNUm(BkDPassEntity* pEntity, xi32* pMaxEleNum) {
    if (pEntity == nullptr || pMaxEleNum == nullptr)
        return bkRtn_BADARG;
    *pMaxEleNum = (xi32)pEntity->mConnArray->mMaxEleId;
    return bkRtn_SUCCESS;
}

// Success is returned even when no connection has this index, and *ppDpConn is then left as it
// was. The caller should set it to null beforehand to tell the cases apart.
BkRtn bkDPassGetBkDPassConn(BkDPassEntity* pEntity, xi32 idx, BkDPassConn** ppDpConn) {
    if (pEntity == nullptr || ppDpConn == nullptr)
        return bkRtn_BADARG;
    BkDPassConn* conn = nullptr;
    if (pEntity->mConnArray->mFind((xui32)idx, &conn) == uTrue)
        *ppDpConn = conn;
    return bkRtn_SUCCESS;
}

// Copies the present values out, so later changes to the connection do not show in pInfo. mFd is
// only the number: the connection still owns the descriptor and closes it.
BkRtn bkDPassConnGetInfo(BkDPassConn* pConn, BkDPassConnInfo* pInfo) {
    if (pConn == nullptr || pInfo == nullptr)
        return bkRtn_BADARG;
    memcpy(&pInfo->mLocAddr, &pConn->mLocAddr, sizeof(sockaddr_un));
    memcpy(&pInfo->mPeerAddr, &pConn->mPeerAddr, sizeof(sockaddr_un));
    pInfo->mChoice = pConn->mChoice;
    pInfo->mState = pConn->mState;
    pInfo->mFd = pConn->mFd;
    pInfo->mPri = pConn->mPri;
    pInfo->mForced = pConn->mForced;
    pInfo->mUserPtr = pConn->mUserPtr;
    memcpy(pInfo->mLocalName, pConn->mLocalName, BK_DPASS_NAME_LEN);
    memcpy(pInfo->mRemoteName, pConn->mPeerName, BK_DPASS_NAME_LEN);
    pInfo->mArrayIdx = pConn->mArrayIdx;
    return bkRtn_SUCCESS;
}

// The text is either a string literal or the shared buffer of mPrintInfo, so it must not be
// written to or kept.
char* bkDPassConnPrintInfo(BkDPassConn* pConn) {
    if (pConn == nullptr)
        return (char*)"NULL";
    return pConn->mPrintInfo();
}

// Known states return literals that stay valid. An unknown value is formatted into a static
// buffer, which the next unknown one overwrites.
char* bkDPassState2Str(BkDPassState state) {
    static char buf[64];
    switch (state) {
    case bkDPassStateINIT:
        return (char*)"bkDPassStateINIT";
    case bkDPassStateCONNECTED:
        return (char*)"bkDPassStateCONNECTED";
    case bkDPassStateLISTEN:
        return (char*)"bkDPassStateLISTEN";
    case bkDPassStateCLOSE:
        return (char*)"bkDPassStateCLOSE";
    case bkDPassStateABORT:
        return (char*)"bkDPassStateABORT";
    case bkDPassStateCANCEL:
        return (char*)"bkDPassStateCANCEL";
    case bkDPassStateOVERFLOW:
        return (char*)"bkDPassStateOVERFLOW";
    }
    snprintf(buf, sizeof(buf), "Invalid state(%d)", (int)state);
    return buf;
}

// Works like bkDPassState2Str but with its own buffer, so mPrintInfo can use both results in one
// call.
char* bkDPassChoice2Str(BkDPassChoice choice) {
    static char buf[64];
    switch (choice) {
    case bkDPassChoiceServer:
        return (char*)"bkDPassChoiceServer";
    case bkDPassChoiceGClient:
        return (char*)"bkDPassChoiceGClient";
    case bkDPassChoiceClient:
        return (char*)"bkDPassChoiceClient";
    }
    snprintf(buf, sizeof(buf), "Invalid choice(%d)", (int)choice);
    return buf;
}
