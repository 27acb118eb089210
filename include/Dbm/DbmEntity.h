// The one object of the database status client, reached through
// g_DbmEntity (null while closed), and its event handler table.
#ifndef VORM_DBMENTITY_H
#define VORM_DBMENTITY_H

#include "DbmApp.h"
#include "GenArray.h"
#include "IpcType.h"

struct DbmMsgHandler {
    DbmEventType mType;
    void* mUserPtr;
    DbmEventHandle mHandleFn;
};

GEN_ARRAY_DECLARE(DbmMsgArray, DbmMsgHandler);

class DbmEntity {
  public:
    DbmEntity(BkWorld* world, IpcEntity* ipcEntity, xc8* blkName, xInstID instId, IpcID ipcId,
              Boolean reqDbrmConn);
    ~DbmEntity();
    DbmEntity(const DbmEntity&) = delete;
    DbmEntity& operator=(const DbmEntity&) = delete;

    Boolean mInitIpc();
    Boolean mGetDstId();
    Boolean mRegEvent(DbmEventType type, DbmEventHandle eventHandle, void* userPtr);
    Boolean mReqEvent(DbmEventType type);
    void mCallback(DbmEvent* event);

    IpcID mMyIpcId;
    Boolean mIsValid;
    BkWorld* mWorld;
    IpcEntity* mIpcEntity;
    IpcPhysicalID mDbhaDstId;
    xui32 mTimerId;
    DbmMsgArray* mMsgArray;
    Boolean mReqDbrmConn;
    IpcPhysicalID mDbrmDstId;
    // Progress of the IPC set-up, so a later open can finish what failed.
    Boolean mIpcHandlerRegistered;
    Boolean mIpcReady;
    // An open ran to its success line; until then a later open finishes it.
    Boolean mOpenDone;
};

extern DbmEntity* g_DbmEntity;

#endif
