/*
 * Talks to the DBHA block over IPC: looks up its address, sends event requests and hands incoming
 * events to the callback registered for their type. The constructor just stores its arguments and
 * builds the callback table, so mInitIpc has to succeed before mReqEvent, which sends to the
 * address found there. Replies arrive through gDbmIpcMsg, whose receiver reaches the object
 * through g_DbmEntity and calls mCallback. mRegEvent fills the table that mCallback searches, so
 * an event that arrives before its registration is logged and dropped.
 */
#include "DbmEntity.h"

#include "DbmInternal.h"
#include "IpcApp.h"
#include "IpcEntity.h"
#include "IpcRoute.h"
#include "Scfg.h"
#include "ScfgQuery.h"
#include "XdiApp.h"

#include <cstring>

#define F "DbmEntity"

DbmEntity* g_DbmEntity = nullptr;

extern IpcMsgHandler gDbmIpcMsg[];

// Passed to the callback table as its growth hook. It just logs; a null container is reported as
// capacity 0.
static void dbmMsgArrayGrowFn(void* container, xi32 oldCapacity) {
    DbmMsgArray* a = static_cast<DbmMsgArray*>(container);
    DBMLOG(F, LOG_MIN, "dbmMsgArrayGrowFn", "oldMaxEleNum(%u) -> mMaxEleNum(%u)",
           static_cast<xui32>(oldCapacity), a != nullptr ? a->mMaxEleNum : 0u);
}

static IpcPhysicalID dbmPhys(xHostID host, xBlockID blk) {
    IpcPhysicalID p;
    // Clearing the whole word first gives a fixed value to any bits the field assignments below
    // don't cover.
    p.value = 0;
    p.u.mInstID = 0;
    p.u.mBlkID = blk;
    p.u.mHostID = host;
    p.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    p.u.mChoice = IpcAddrChoice_Physical;
    return p;
}

DbmEntity::DbmEntity(BkWorld* world, IpcEntity* ipcEntity, xc8* blkName, xInstID instId,
                     IpcID ipcId, Boolean reqDbrmConn)
    : mIsValid(uFalse), mWorld(nullptr), mIpcEntity(nullptr), mTimerId(0), mMsgArray(nullptr),
      mReqDbrmConn(uFalse), mIpcHandlerRegistered(uFalse), mIpcReady(uFalse), mOpenDone(uFalse) {
    // The ids are cleared ahead of the argument check, so the early return leaves defined values
    // behind, with mIsValid still uFalse.
    mMyIpcId.ipcid_i = 0;
    mDbhaDstId.value = 0;
    mDbrmDstId.value = 0;
    if (world == nullptr || ipcEntity == nullptr || blkName == nullptr) {
        DBMLOG(F, LOG_MIN, "DbmEntity",
               "faled by invalid input: world(%p) ipcEntity(%pp) blkname(%p)", (void*)world,
               (void*)ipcEntity, (void*)blkName);
        return;
    }
    mMyIpcId = ipcId;
    mWorld = world;
    mIpcEntity = ipcEntity;
    mReqDbrmConn = reqDbrmConn;
    DBMLOG(F, LOG_DEB0, "DbmEntity",
           "mWorld(%p) mIpcEntity(%p) blkName(%s) instId(%u) IpcId(0x%08x:%s) mReqDbrmConn(%d)",
           (void*)mWorld, (void*)mIpcEntity, blkName, (unsigned)instId, ipcId.ipcid_i,
           ipcID2Str(&ipcId), (int)reqDbrmConn);
    mMsgArray = new (std::nothrow) DbmMsgArray(3, 1, nullptr, nullptr, dbmMsgArrayGrowFn, uFalse);
    // The table can be allocated and still report itself invalid, so both cases are tested. The
    // reason is logged before the delete, and mIsValid turns uTrue just when a usable table
    // exists.
    if (mMsgArray == nullptr || mMsgArray->mIsValid != uTrue) {
        DBMLOG(F, LOG_MIN, "DbmEntity", "new DbmMsgArray(%u) failed(%s)", 3u,
               mMsgArray == nullptr ? "out of memory" : errorData.string);
        delete mMsgArray;
        mMsgArray = nullptr;
        return;
    }
    mIsValid = uTrue;
}

// The callback table is the one thing owned here; the world and the IPC entity belong to the
// caller and are not freed.
DbmEntity::~DbmEntity() {
    delete mMsgArray;
    mMsgArray = nullptr;
    mWorld = nullptr;
    mIsValid = uFalse;
}

// Can be called again after a failure: mIpcHandlerRegistered keeps the handler table from being
// registered twice, while the address lookup and the shadow connection are tried afresh. mIpcReady
// is set last, once every step has passed.
Boolean DbmEntity::mInitIpc() {
    if (mIpcHandlerRegistered != uTrue) {
        IpcRtn r = ipcRegMsgHandler(&gDbmIpcMsg[0], mIpcEntity);
        if (r != ipcRtn_SUCCESS) {
            DBMLOG(F, LOG_MAJ, "mInitIpc", "ipcRegMsgHandler failed(%d)", (int)r);
            return uFalse;
        }
        mIpcHandlerRegistered = uTrue;
    }
    if (mGetDstId() != uTrue) {
        DBMLOG(F, LOG_MAJ, "mInitIpc", "mGetDstId failed");
        return uFalse;
    }
    if (mReqDbrmConn == uTrue) {
        // Must follow mGetDstId, which fills mDbrmDstId when mReqDbrmConn is uTrue.
        XdiRtn r = xdiConnectShadow(mIpcEntity, mDbrmDstId);
        if (r != xdiRtn_SUCCESS) {
            DBMLOG(F, LOG_MAJ, "mInitIpc", "XDI_CONNECT_SHADOW failed(%d)", (int)r);
            return uFalse;
        }
    }
    mIpcReady = uTrue;
    return uTrue;
}

Boolean DbmEntity::mGetDstId() {
    xc8 txt[128];
    ScfgRtn r = scfgOpen();
    if (r != scfgRtnSucc) {
        DBMLOG(F, LOG_MIN, "mGetDstId", "scfgOpen failed(%d:%s)", (int)r, scfgRtn2Str(r, txt));
        return uFalse;
    }
    xBlockID blk = 0;
    r = scfgGetBlkID("DBHA", &blk);
    if (r != scfgRtnSucc) {
        DBMLOG(F, LOG_MIN, "mGetDstId", "scfgGetBlkID DBHA(%s) failed(%d:%s)", "DBHA", (int)r,
               scfgRtn2Str(r, txt));
        return uFalse;
    }
    // DBHA is addressed on the local host, while DBRM below gets the configured host ID. This id
    // is stored before the DBRM lookups, so it stays set if they fail. dbmRecvIpcMsg compares each
    // sender's block with it and drops replies while the block is 0.
    mDbhaDstId = dbmPhys(IPC_HOST_LOCAL, blk);
    if (mReqDbrmConn != uTrue)
        return uTrue;
    xHostID host = 0;
    r = scfgGetMyHostID(&host);
    if (r != scfgRtnSucc) {
        DBMLOG(F, LOG_MIN, "mGetDstId", "scfgGetMyHostID failed(%d:%s)", (int)r,
               scfgRtn2Str(r, txt));
        return uFalse;
    }
    r = scfgGetBlkID("DBRM", &blk);
    if (r != scfgRtnSucc) {
        DBMLOG(F, LOG_MIN, "mGetDstId", "scfgGetBlkID DBRM(%s) failed(%d:%s)", "DBRM", (int)r,
               scfgRtn2Str(r, txt));
        return uFalse;
    }
    mDbrmDstId = dbmPhys(host, blk);
    return uTrue;
}

// Keeps one row per event type: a row that already has this type gets the new handler in place,
// and a new row is added just when none matches. The object must be valid, because the table is
// used without a null check.
Boolean DbmEntity::mRegEvent(DbmEventType type, DbmEventHandle eventHandle, void* userPtr) {
    for (xui32 i = 0; i < mMsgArray->mMaxEleId && i < mMsgArray->mMaxEleNum; i++) {
        DbmMsgArrayEle* e = mMsgArray->mArray[i];
        if (e == nullptr || e->mIsUsed != uTrue || e->mObj.mType != type)
            continue;
        e->mObj.mHandleFn = eventHandle;
        DBMLOG(F, LOG_DEB0, "mRegEvent", "event(%s) update handle(%p)", dbmEventType2Str(type),
               (void*)eventHandle);
        return uTrue;
    }
    DbmMsgHandler row;
    row.mType = type;
    row.mUserPtr = userPtr;
    row.mHandleFn = eventHandle;
    // mSet is given the address of a local row, so the table has to keep its own copy of it.
    if (mMsgArray->mSet(&row) == nullptr) {
        DBMLOG(F, LOG_MIN, "mRegEvent", "event(%s) registration failed(%s)", dbmEventType2Str(type),
               errorData.string);
        return uFalse;
    }
    DBMLOG(F, LOG_MIN, "mRegEvent", "event(%s) registartion handle(%p)", dbmEventType2Str(type),
           (void*)eventHandle);
    return uTrue;
}

// Sends DBHA an event that is all zero except for its type. uTrue means that the send was
// accepted; the answer comes later, through dbmRecvIpcMsg.
Boolean DbmEntity::mReqEvent(DbmEventType type) {
    if (mIpcEntity == nullptr) {
        DBMLOG(F, LOG_MIN, "mReqEvent", "failed by null mIpcEntity(%p)", (void*)mIpcEntity);
        return uFalse;
    }
    // A message of its own: the shared buffer may be in use by the caller.
    static IpcMsg msg;
    // The message is static and keeps its bytes between calls, so the header is cleared each time.
    // Body bytes past the event may be old, but the size given to ipcSend2Phy covers the event
    // alone.
    memset(static_cast<void*>(&msg.mHead), 0, sizeof msg.mHead);
    DbmEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.mType = type;
    memcpy(msg.mBody, &ev, sizeof ev);
    DBMLOG(F, LOG_DEB1, "mReqEvent",
           "ipcSend2Phy: DB_rqDbmOp(0x%x) msgSize(%d) mDbhaDstId(0x%08x) mIpcEntity{mWorld(%p) "
           "mMyPhID(0x%x)}",
           DB_RQ_DBM_OP, (int)sizeof ev, mDbhaDstId.value, (void*)mWorld,
           mIpcEntity->mMyPhID.value);
    int rdm = 0;
    IpcRtn r = ipcSend2Phy(DB_RQ_DBM_OP, sizeof ev, mDbhaDstId, &rdm, &msg, 0, mIpcEntity);
    if (r != ipcRtn_SUCCESS) {
        DBMLOG(F, LOG_MAJ, "mReqEvent", "ipcSend2Phy failed: ipcRtn(%d)", (int)r);
        return uFalse;
    }
    DBMLOG(F, LOG_DEB0, "mReqEvent", "ipcSend2Phy succeed: DB_rqDbmOp(0x%x) mType(%s) msgSize(%d)",
           DB_RQ_DBM_OP, dbmEventType2Str(type), (int)sizeof ev);
    return uTrue;
}

// Runs the handler of the first used row whose type matches, then stops. A row with a null handler
// still counts as registered: the event is logged, nothing is called and the warning at the end is
// not given.
void DbmEntity::mCallback(DbmEvent* event) {
    for (xui32 i = 0; i < mMsgArray->mMaxEleId && i < mMsgArray->mMaxEleNum; i++) {
        DbmMsgArrayEle* e = mMsgArray->mArray[i];
        if (e == nullptr || e->mIsUsed != uTrue || e->mObj.mType != event->mType)
            continue;
        // The registered pointer replaces whatever the message carried, before the handler sees
        // the event. dbmRecvIpcMsg copies the event back into the message afterwards, so this
        // change lands there too.
        event->mUserPtr = e->mObj.mUserPtr;
        DBMLOG(F, LOG_CRIT, "mCallback", "DB EVENT occurred: %s", dbmEvent2Str(event));
        if (e->mObj.mHandleFn != nullptr)
            e->mObj.mHandleFn(event);
        return;
    }
    DBMLOG(F, LOG_WARN, "mCallback", "Event(%s) is not registered", dbmEventType2Str(event->mType));
}
