#include "DbmEntity.h"
#include "DbmInternal.h"
#include "IpcApp.h"
#include "IpcType.h"

#include <cstring>

#define F "DbmIpc"

IpcMsgHandler gDbmIpcMsg[] = {
    {(xc8*)DB_RS_DBM_OP_NAME, DB_RS_DBM_OP, dbmRecvIpcMsg, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

void dbmRecvIpcMsg(IpcEntity* ipcEntity, IpcConn* ipcConn, IpcMsg* ipcMsg, void* /*userPtr*/) {
    if (ipcEntity == nullptr || ipcConn == nullptr || ipcMsg == nullptr) {
        DBMLOG(F, LOG_MAJ, "dbmRecvIpcMsg",
               "invalid parameter: ipcEntity(%p) ipcConn(%p) ipcMsg(%p)", (void*)ipcEntity,
               (void*)ipcConn, (void*)ipcMsg);
        return;
    }
    DbmEntity* ent = g_DbmEntity;
    if (ent == nullptr || ent->mIsValid != uTrue) {
        DBMLOG(F, LOG_MIN, "dbmRecvIpcMsg", "invalid DbmEntity: DbmEntity(%p)", (void*)ent);
        return;
    }
    const IpcMsgHead& h = ipcMsg->mHead;
    if (h.mMsgID != DB_RS_DBM_OP) {
        DBMLOG(F, LOG_MIN, "dbmRecvIpcMsg", "unknown mMsgID(0x%08x)", h.mMsgID);
        return;
    }
    // Only the DBHA block may switch the database host, and only with a
    // whole event naming one of the two hosts.
    IpcPhysicalID src = ipcAddrAs<IpcPhysicalID>(h.mSrcID);
    if (src.u.mChoice != IpcAddrChoice_Physical || src.u.mBlkID != ent->mDbhaDstId.u.mBlkID ||
        ent->mDbhaDstId.u.mBlkID == 0) {
        DBMLOG(F, LOG_MIN, "dbmRecvIpcMsg",
               "DB_rsDbmOp from a block other than DBHA dropped: src(0x%08x) DBHA block(%u)",
               h.mSrcID.value, (unsigned)ent->mDbhaDstId.u.mBlkID);
        return;
    }
    if (h.mBodyLen < sizeof(DbmEvent)) {
        DBMLOG(F, LOG_MIN, "dbmRecvIpcMsg",
               "DB_rsDbmOp with a short body dropped: mBodyLen(%u) < %u", h.mBodyLen,
               (unsigned)sizeof(DbmEvent));
        return;
    }
    // The body may be unaligned for the record: work on a copy and write it
    // back, so the handler's changes land in the message as they would in place.
    DbmEvent copy;
    memcpy(&copy, ipcMsg->mBody, sizeof copy);
    DbmEvent* ev = &copy;
    DBMLOG(F, LOG_DEB0, "dbmRecvIpcMsg", "recv DB_rsDbmOp mType(%s)", dbmEventType2Str(ev->mType));
    if (ev->mType != dbmEventType_DB_STATUS_CHANGED)
        return;
    if (ev->u.mStatus.mDbHostIdx > 1) {
        DBMLOG(F, LOG_MIN, "dbmRecvIpcMsg",
               "DB_rsDbmOp with an invalid host index dropped: mDbHostIdx(%u)",
               (unsigned)ev->u.mStatus.mDbHostIdx);
        return;
    }
    ent->mCallback(ev);
    memcpy(ipcMsg->mBody, &copy, sizeof copy);
}
