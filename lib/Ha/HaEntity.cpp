// The HA client entity: construction, the handler table, event delivery and
// the link to the HA daemon with its callbacks.
#include "HaEntity.h"

#include "BkTTm.h"
#include "GenUtil.h"
#include "HaInt.h"
#include "HaLog.h"
#include "HaUtil.h"
#include "ULog.h"

#include <cstring>
#include <new>

// Keeps a client link to the HA daemon, announces the entity with a REGISTER message when the link
// comes up, and passes NOTIFY messages and link changes to handlers registered by event type.
// Construction prepares shared memory and the handler table; the link is started separately
// through mInitCTCP and mInitClient or mStartClient. The transport callbacks recover the entity
// from the user pointer given to bkCTCPInit and deliver through mCallback. When a connection ends,
// mStartClient requests another and falls back on a repeating timer. A null mClient means no
// request is outstanding or connected.
HaEntity* g_HaEntity = nullptr;

namespace {

// The REGISTER frame; the service copies a frame it has to queue.
BkCTCPParamsTPKT s_regPkt;

xc8* connText(BkCTCPConn* conn) {
    // One buffer shared by every call: the text lasts until the next call, so two connections
    // cannot be shown in the same log line.
    static xc8 buff[512];
    if (conn == nullptr) {
        buff[0] = 0;
        return buff;
    }
    return bkCTCPConnPrintInfo(conn, buff, sizeof(buff));
}

} // namespace

void haMsgArrayGrowFn(void* array, xi32 oldNum) {
    const HaMsgArray* a = static_cast<const HaMsgArray*>(array);
    HALOG(LOG_MIN, "HaMsgArrayGrow : (%u) = > (%u)", (unsigned)oldNum,
          a != nullptr ? a->mMaxEleNum : 0u);
}

// ------------------------------------------------------------ construction

void HaEntity::mZero() {
    // Runs before anything that can fail, so that the destructor finds null for whatever an early
    // return in a constructor left unmade.
    mMyIpcID.ipcid_i = 0;
    mMonitor = uFalse;
    mIsValid = uFalse;
    mShmManager = nullptr;
    mWorld = nullptr;
    mCTCPEntity = nullptr;
    mClient = nullptr;
    memset(&mTPKT, 0, sizeof(mTPKT));
    mMsgArray = nullptr;
    mRetryTmID = 0;
    mRetryWorld = nullptr;
}

Boolean HaEntity::mMakeMsgArray() {
    mMsgArray = new (std::nothrow) HaMsgArray(HA_MSG_ARRAY_INIT_NUM, HA_MSG_ARRAY_GROW_NUM, nullptr,
                                              nullptr, haMsgArrayGrowFn);
    // An array that was allocated but is not valid stays in mMsgArray and is deleted by the
    // destructor. errorData is consulted only in that case, not when the allocation itself failed.
    if (mMsgArray == nullptr || !mMsgArray->mIsValid) {
        HALOG(LOG_MIN, "HaEntity() : new HaMsgArray(%u) Fail. err(%s)", HA_MSG_ARRAY_INIT_NUM,
              mMsgArray == nullptr ? "out of memory" : errorData.string);
        return uFalse;
    }
    return uTrue;
}

// Callers have to check mIsValid: each failing step returns early with it still uFalse, and what
// was built so far stays until the destructor.
HaEntity::HaEntity(BkWorld* world, const xc8* blkName, xui32 instID) {
    HA_TRACE();
    mZero();
    // Comes first because GetMyIpcID below asks this same configuration.
    if (!haUtilConfig()->Open()) {
        HALOG(LOG_MIN, "HaEntity() : config.Open() fail");
        return;
    }
    // Preset so that a key is in place even if haUtilGetShmKey leaves it untouched; its result is
    // not checked.
    key_t key = HA_SHM_DEF_KEY;
    haUtilGetShmKey(&key);
    mShmManager = new (std::nothrow) HaShm(uFalse, key);
    if (mShmManager == nullptr || !mShmManager->mIsValid) {
        HALOG(LOG_MIN, "HaEntity() : new HaShm(%p) Fail", (void*)(long)key);
        return;
    }
    mWorld = world;
    // The instance number is narrowed to 8 bits, so it must be at most 255; 257 would be looked up
    // as 1.
    if (blkName == nullptr || !haUtilConfig()->GetMyIpcID(blkName, (xui8)instID, &mMyIpcID)) {
        HALOG(LOG_MIN, "HaEntity() : get MyIpcID(%s: %u) Fail", blkName ? blkName : "", instID);
        return;
    }
    HALOG(LOG_DEB0, "HaEntity : blkName[%s] instID[%u] IpcID[0x%08x:%s]", blkName, instID,
          mMyIpcID.ipcid_i, ipcID2Str(&mMyIpcID));
    if (!mMakeMsgArray())
        return;
    mIsValid = uTrue;
}

// Builds an entity without a world or an IPC id. mWorld stays null, so mInitCTCP fails and
// mStartClient sets no timer; shared memory and the handler table are still available.
HaEntity::HaEntity() {
    HA_TRACE();
    mZero();
    key_t key = HA_SHM_DEF_KEY;
    haUtilGetShmKey(&key);
    mShmManager = new (std::nothrow) HaShm(uFalse, key);
    if (mShmManager == nullptr || !mShmManager->mIsValid) {
        HALOG(LOG_MIN, "HaEntity() : new HaShm(%p) Fail", (void*)(long)key);
        return;
    }
    if (!mMakeMsgArray())
        return;
    mIsValid = uTrue;
}

HaEntity::~HaEntity() {
    HA_TRACE();
    // The timer goes first because it carries this object as its user pointer and would otherwise
    // fire on a deleted entity.
    if (mRetryTmID != 0 && mRetryWorld != nullptr)
        bkMTmCancel(mRetryWorld, mRetryTmID);
    mRetryTmID = 0;
    mRetryWorld = nullptr;
    // The disconnect request needs the transport entity, so it has to come before bkCTCPDestroy.
    if (mClient != nullptr && mCTCPEntity != nullptr)
        bkCTCPRequestDisConn(mCTCPEntity, mClient);
    mClient = nullptr;
    if (mCTCPEntity != nullptr)
        bkCTCPDestroy(mCTCPEntity);
    mCTCPEntity = nullptr;
    delete mShmManager;
    mShmManager = nullptr;
    delete mMsgArray;
    mMsgArray = nullptr;
    mWorld = nullptr;
    mIsValid = uFalse;
}

// ------------------------------------------------------------ link

Boolean HaEntity::mInitCTCP() {
    HA_TRACE();
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mMaxEleNum = 2;
    // Passing this as the user pointer is what lets haCTCPHandleRead and haCTCPHandleEvent find
    // their entity again.
    if (mWorld == nullptr ||
        bkCTCPInit(mWorld, bkCTCPEntityTPKT, haCTCPHandleRead, haCTCPHandleEvent, this, &opt,
                   &mCTCPEntity) != bkRtn_SUCCESS) {
        // Reset to null so that sRetryTimer sees the transport is missing and tries to create it
        // again.
        mCTCPEntity = nullptr;
        HALOG(LOG_MIN, "mInitConn : CTCPEntity init fail");
        return uFalse;
    }
    HALOG(LOG_MIN, "mInitCTCP : CTCPInit OK");
    return uTrue;
}

Boolean HaEntity::mInitClient() {
    HA_TRACE();
    BkCTCPReqConnOpt opt;
    bkCTCPReqConnOptSetDefault(&opt);
    BkIPvMode mode = bkIPvModeV4;
    // Host and port start with defined values because the failure line prints them even when no
    // address was found.
    xc8 host[HA_HOST_LEN] = {0};
    xui16 port = HA_DEF_PORT;
    // Without a loopback address there is nothing to connect to: the request
    // is skipped and counts as failed.
    const Boolean haveAddr = haUtilGetConnInfo(&mode, host, &port, nullptr);
    BkCTCPConn* conn = nullptr;
    if (!haveAddr || mCTCPEntity == nullptr ||
        bkCTCPRequestConnection(mCTCPEntity, mode, host, port, nullptr, 0, nullptr, &opt, &conn) !=
            bkRtn_SUCCESS) {
        mClient = nullptr;
        HALOG(LOG_MIN, "mInitClient : request connection(%s:%u) Fail", host, port);
        return uFalse;
    }
    // Set once the request is accepted, which may be before the connection is up. That is why
    // mIsConnected asks for the state and REGISTER waits for the CONNECTED event.
    mClient = conn;
    HALOG(LOG_MIN, "mInitClient : Conn(%s)", connText(conn));
    return uTrue;
}

// The return value tells the timer whether to go on: uTrue for another round, uFalse to stop.
// mRetryTmID is cleared before stopping, so that mStartClient can set a new timer and the
// destructor does not cancel one that has ended.
Boolean HaEntity::sRetryTimer(BkTTm* ttm) {
    HaEntity* self = static_cast<HaEntity*>(ttm->mUserPtr);
    if (self == nullptr)
        return uFalse;
    // A connection was obtained some other way since the timer was set, so a second request would
    // replace mClient.
    if (self->mClient != nullptr) {
        self->mRetryTmID = 0;
        return uFalse;
    }
    // The transport may have failed to initialise earlier; without it mInitClient cannot succeed.
    // The result is not needed, as mInitClient checks mCTCPEntity itself.
    if (self->mCTCPEntity == nullptr)
        self->mInitCTCP();
    if (self->mInitClient()) {
        self->mRetryTmID = 0;
        return uFalse;
    }
    HALOG(LOG_DEB0, "HaEntity : connection request fail again, next in %u ms", HA_LINK_RETRY_MSEC);
    return uTrue;
}

// Returns uTrue only when the request is accepted at once. uFalse also covers the case where a
// timer is already running or has just been set, so it does not mean the link was given up.
Boolean HaEntity::mStartClient(const xc8* who) {
    if (mInitClient())
        return uTrue;
    // The link must not die for good: the request is made again every
    // second until it is granted.
    if (mRetryTmID != 0 || mWorld == nullptr)
        return uFalse;
    xui32 id = 0;
    // Tries to set the timer directly first; if that fails, the 100 ms timer service is
    // initialised in this world and the set is tried once more.
    BkRtn r =
        bkMTmSet(mWorld, HA_LINK_RETRY_MSEC, 0, sRetryTimer, this, &id, nullptr, 0, TTM_100Msec, 0);
    if (r != bkRtn_SUCCESS && bkMTmInit(mWorld, TTM_100Msec) == bkRtn_SUCCESS)
        r = bkMTmSet(mWorld, HA_LINK_RETRY_MSEC, 0, sRetryTimer, this, &id, nullptr, 0, TTM_100Msec,
                     0);
    // An id of 0 counts as failure too, since mRetryTmID uses 0 to mean that no timer is running.
    if (r != bkRtn_SUCCESS || id == 0) {
        HALOG(LOG_MAJ, "%s : no timer for the connection re-request. err(%d) the HA link is down",
              who, (int)r);
        return uFalse;
    }
    mRetryTmID = id;
    // Remembered with the id because the destructor needs both to cancel the timer.
    mRetryWorld = mWorld;
    HALOG(LOG_MIN, "%s : connection request again every %u ms. timer(%u)", who, HA_LINK_RETRY_MSEC,
          id);
    return uFalse;
}

Boolean HaEntity::mSendInit() {
    HA_TRACE();
    if (mClient == nullptr) {
        HALOG(LOG_MIN, "mSendInit : I have no client connection");
        return uFalse;
    }
    memset(&s_regPkt.mHead, 0, sizeof(s_regPkt.mHead));
    HaMsg msg;
    // Zeroed as a whole because the complete structure is copied into the frame: unused union
    // bytes and padding would otherwise carry leftover stack contents to the daemon.
    memset(static_cast<void*>(&msg), 0, sizeof(msg));
    msg.mMsgID = haMsgID_REGISTER;
    msg.u.mReg.mID = mMyIpcID;
    msg.u.mReg.mMonitor = mMonitor;
    memcpy(s_regPkt.mBody, &msg, sizeof(msg));
    if (bkCTCPConnSendTPKT(mClient, &s_regPkt, HA_MSG_LEN, uFalse) != bkRtn_SUCCESS) {
        HALOG(LOG_MIN, "mSendInit : Send initial message Fail");
        return uFalse;
    }
    HALOG(LOG_DEB3, "mSendInit : send initial message. IpcID[%s], %s", ipcID2Str(&mMyIpcID),
          genUtilGetHexDump(reinterpret_cast<const xuc8*>(&s_regPkt), HA_MSG_FRAME_LEN, uTrue));
    return uTrue;
}

// The body sits at offset 4 of the frame buffer: copied, never cast.
HaMsg HaEntity::mLoadReq() const {
    HaMsg msg;
    memcpy(static_cast<void*>(&msg), mTPKT.mBody, sizeof(msg));
    return msg;
}

// Counterpart of mLoadReq: a request is placed in mTPKT here, and mSend transmits whatever that
// buffer holds.
void HaEntity::mStoreReq(const HaMsg& msg) {
    memcpy(mTPKT.mBody, &msg, sizeof(msg));
}

// Sends the request already stored in mTPKT; the copy loaded here serves the log lines.
// haRtn_NOTCONN means there was no client, haRtn_SENDFAIL that the transport refused the frame.
// Success says the transport accepted it, not that the daemon has answered.
HaRtn HaEntity::mSend() {
    HA_TRACE();
    const HaMsg req = mLoadReq();
    const HaMsg* msg = &req;
    if (mClient == nullptr) {
        HALOG(LOG_MIN, "mSend : I have no client connection");
        return haRtn_NOTCONN;
    }
    if (bkCTCPConnSendTPKT(mClient, &mTPKT, HA_MSG_LEN, uFalse) != bkRtn_SUCCESS) {
        HALOG(LOG_MIN, "mSend : Send %s message Fail", haMsgID2Str(msg->mMsgID));
        return haRtn_SENDFAIL;
    }
    HALOG(LOG_MIN, " mSend : %s OK", haMsg2Str(msg));
    HALOG(LOG_DEB0, "mSend : HA message. IpcID[%s], %s", ipcID2Str(&mMyIpcID),
          genUtilGetHexDump(reinterpret_cast<const xuc8*>(&mTPKT), HA_MSG_FRAME_LEN, uTrue));
    return haRtn_SUCCESS;
}

Boolean HaEntity::mIsConnected() {
    if (mClient == nullptr)
        return uFalse;
    // A non-null mClient may still be connecting, so the transport is asked for its state; a
    // failed query counts as not connected.
    BkCTCPConnInfo info;
    memset(&info, 0, sizeof(info));
    if (bkCTCPConnGetInfo(mClient, &info) != bkRtn_SUCCESS)
        return uFalse;
    return info.mState == bkCTCPStateCONNECTED ? uTrue : uFalse;
}

// ------------------------------------------------------------ handlers

Boolean HaEntity::mRegEvent(HaEventType type, HaEventHandle fn, void* userPtr) {
    HA_TRACE();
    if (mMsgArray == nullptr)
        return uFalse;
    // The scan stops at the smaller of the two limits to stay inside mArray: with mMaxEleId 12 and
    // mMaxEleNum 10, it covers indexes 0 to 9.
    const xui32 end =
        mMsgArray->mMaxEleId < mMsgArray->mMaxEleNum ? mMsgArray->mMaxEleId : mMsgArray->mMaxEleNum;
    for (xui32 i = 0; i < end; ++i) {
        HaMsgArrayEle* e = mMsgArray->mArray[i];
        // Keeps one row per event type: a match is updated in place, which matters because
        // mCallback stops at the first row it finds.
        if (e != nullptr && e->mIsUsed && e->mObj.mType == type) {
            // Only the function is replaced; the row keeps the user pointer it was first
            // registered with.
            e->mObj.mHandleFn = fn;
            HALOG(LOG_DEB0, "mRegEvent : event[%s] update handle[%p]", haEventType2Str(type),
                  (void*)fn);
            return uTrue;
        }
    }
    HaMsgHandler row;
    row.mType = type;
    row.mUserPtr = userPtr;
    row.mHandleFn = fn;
    if (mMsgArray->mSet(&row) == nullptr) {
        HALOG(LOG_MIN, "mRegEvent : event[%s] registration fail. err(%s)", haEventType2Str(type),
              errorData.string);
        return uFalse;
    }
    HALOG(LOG_DEB0, "mRegEvent : event[%s] registartion handle[%p]", haEventType2Str(type),
          (void*)fn);
    return uTrue;
}

void HaEntity::mCallback(HaEvent* event) {
    HA_TRACE();
    if (event == nullptr || mMsgArray == nullptr)
        return;
    const xui32 end =
        mMsgArray->mMaxEleId < mMsgArray->mMaxEleNum ? mMsgArray->mMaxEleId : mMsgArray->mMaxEleNum;
    for (xui32 i = 0; i < end; ++i) {
        HaMsgArrayEle* e = mMsgArray->mArray[i];
        if (e == nullptr || !e->mIsUsed || e->mObj.mType != event->mType)
            continue;
        // The handler receives its registered pointer through the event, overwriting whatever
        // mUserPtr arrived with it.
        event->mUserPtr = e->mObj.mUserPtr;
        HAAPPLOG(LOG_CRIT, "<%s> : HA EVENT\n%s", "mCallback", haEvent2Str(event));
        // A type may be registered with a null handler; the event is then logged and goes no
        // further.
        if (e->mObj.mHandleFn != nullptr)
            e->mObj.mHandleFn(event);
        // Returns without reading the table or the entity again, since the handler may have
        // destroyed both.
        return;
    }
    HALOG(LOG_DEB3, "Event[%s] is not registered", haEventType2Str(event->mType));
}

// ------------------------------------------------------------ callbacks

// Bytes of the message (from its id on) that a NOTIFY of this type needs:
// up to the end of the type's event body; an unknown type needs its type.
static xui32 haNotifyNeedLen(HaEventType type) {
    // The event sits inside the message's union, so the two offsets add up to where the event body
    // starts. The TPKT head is not counted.
    const size_t body = offsetof(HaMsg, u) + offsetof(HaEvent, u);
    switch (type) {
    case haEventType_HA_STATUS_CHANGED:
    case haEventType_MONITOR:
        return (xui32)(body + sizeof(HaEventStatus));
    case haEventType_IP_INTERFACE_CHANGED:
        return (xui32)(body + sizeof(HaEventIf));
    case haEventType_MANAGEMENT:
        return (xui32)(body + sizeof(HaEventMgmt));
    case haEventType_SERVICE:
        return (xui32)(body + sizeof(HaEventConn));
    case haEventType_MODE_CHANGED:
        return (xui32)(body + sizeof(HaEventMode));
    default:
        // Ends where mReserved1 begins, just far enough to include the type. Types not listed here
        // therefore still reach mCallback if they are registered.
        return (xui32)(offsetof(HaMsg, u) + offsetof(HaEvent, mReserved1));
    }
}

void haCTCPHandleRead(BkCTCPEntity* entity, BkCTCPConn* conn, xc8* readBuff, xui32 readPktLen) {
    HA_TRACE();
    HALOG(LOG_DEB3, "Conn[%s] RECV%s", connText(conn),
          genUtilGetHexDump(reinterpret_cast<const xuc8*>(readBuff), readPktLen, uTrue));
    void* user = nullptr;
    bkCTCPGetUserPtr(entity, &user);
    HaEntity* self = static_cast<HaEntity*>(user);
    if (self == nullptr || readBuff == nullptr)
        return;
    // Needs the head plus a 32-bit message id; with a 4-byte head, 8 bytes is the shortest frame
    // accepted. It also keeps the subtraction for bodyLen from wrapping below zero.
    if (readPktLen < HA_MSG_TPKT_HEAD_LEN + sizeof(xui32)) {
        HALOG(LOG_MIN, "haCTCPHandleRead : frame of %u bytes has no message id. dropped",
              readPktLen);
        return;
    }
    // The frame is taken into a zeroed message, so nothing beyond the frame
    // or the message is read.
    HaMsg msg;
    memset(static_cast<void*>(&msg), 0, sizeof(msg));
    xui32 bodyLen = readPktLen - HA_MSG_TPKT_HEAD_LEN;
    // A frame longer than HaMsg is cut to its size, and the extra bytes are ignored.
    if (bodyLen > sizeof(msg))
        bodyLen = sizeof(msg);
    memcpy(static_cast<void*>(&msg), readBuff + HA_MSG_TPKT_HEAD_LEN, bodyLen);
    if (msg.mMsgID != haMsgID_NOTIFY) {
        HALOG(LOG_INFO, "this message[%s] is not implemented", haMsgID2Str(msg.mMsgID));
        return;
    }
    // Checked before mType is used: in a shorter frame the zero fill would be taken for a type.
    const xui32 typeEnd = (xui32)(offsetof(HaMsg, u) + offsetof(HaEvent, mReserved1));
    if (bodyLen < typeEnd) {
        HALOG(LOG_MIN, "haCTCPHandleRead : NOTIFY of %u bytes has no event type. dropped",
              readPktLen);
        return;
    }
    // A handler reads every field of its type's body: a frame that ends
    // inside them is dropped rather than delivered with zeros in their place.
    const xui32 need = haNotifyNeedLen(msg.u.mNotify.mType);
    if (bodyLen < need) {
        // The head length is added back so that both figures in the line count whole frames.
        HALOG(LOG_MIN, "haCTCPHandleRead : NOTIFY[%s] of %u bytes is shorter than its %u. dropped",
              haEventType2Str(msg.u.mNotify.mType), readPktLen,
              (unsigned)(need + HA_MSG_TPKT_HEAD_LEN));
        return;
    }
    // The event lives in a local message, so a handler that wants it after returning has to copy
    // it.
    self->mCallback(&msg.u.mNotify);
}

void haCTCPHandleEvent(BkCTCPEntity* entity, BkCTCPConn* conn, BkCTCPState state) {
    HA_TRACE();
    void* user = nullptr;
    bkCTCPGetUserPtr(entity, &user);
    HaEntity* self = static_cast<HaEntity*>(user);
    // Filled by bkCTCPState2Str in the log line below and used again in the default case.
    xc8 stateText[32];
    HALOG(LOG_INFO, "Conn[%s] State[%s] occurs", connText(conn), bkCTCPState2Str(state, stateText));
    if (self == nullptr)
        return;
    // Link changes do not arrive as NOTIFY messages; a SERVICE event is built locally so that they
    // reach handlers by the same route.
    HaEvent ev;
    memset(static_cast<void*>(&ev), 0, sizeof(ev));
    ev.mType = haEventType_SERVICE;
    switch (state) {
    case bkCTCPStateCONNECTED:
        self->mClient = conn;
        // REGISTER goes out before the handlers hear of the connection, so a handler that sends on
        // CONNECTED follows the registration. If it cannot be sent, no CONNECTED event is
        // delivered.
        if (!self->mSendInit()) {
            HALOG(LOG_MIN, "haCTCPHandleEvent : send initial message");
            return;
        }
        ev.u.mConn.mState = haConnState_CONNECTED;
        self->mCallback(&ev);
        return;
    case bkCTCPStateCLOSE:
    case bkCTCPStateABORT:
    case bkCTCPStateCANCEL:
    case bkCTCPStateFDMAX:
    case bkCTCPStateRSVD:
    case bkCTCPStateBADDATA:
        // Cleared before the handler runs, so that mIsConnected and mSend already report the link
        // as gone, and before mStartClient, which stores the new connection here.
        self->mClient = nullptr;
        ev.u.mConn.mState = haConnState_CLOSED;
        // The handler may delete the entity, so the test that follows compares the pointer with
        // g_HaEntity without dereferencing it. An entity that is not held in g_HaEntity is
        // therefore not reconnected from here.
        self->mCallback(&ev);
        // A handler may have closed the client.
        if (g_HaEntity != self)
            return;
        if (!self->mStartClient("haCTCPHandleEvent"))
            HALOG(LOG_MIN, "haCTCPHandleEvent : mInitClient Fail");
        return;
    // Other states are just logged and leave mClient unchanged.
    default:
        HALOG(LOG_MIN, "haCTCPHandleEvent  : conn[%s] is not implemented event[%s]", connText(conn),
              stateText);
        return;
    }
}
