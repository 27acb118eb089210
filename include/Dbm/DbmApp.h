// The database status client: status events from the DBHA block, the
// standard reaction to them (switch the database host, disconnect when the
// database became abnormal, reconnect once a second), requests to DBHA, the
// direct connection to DBRM, wheel-timer helpers and text forms.
//
// DbmEvent is also the whole body of "DB_rsDbmOp" and "DB_rqDbmOp": a wire
// record of 32 bytes in the host order of the x86-64 machine.
#ifndef VORM_DBMAPP_H
#define VORM_DBMAPP_H

#include "BkTTm.h"
#include "ComType.h"
#include "ScfgType.h"

#include <cstddef>
#include <type_traits>

class BkWorld;
class IpcEntity;
class IpcConn;
struct IpcMsg;

#define DB_RS_DBM_OP_NAME "DB_rsDbmOp"
#define DB_RS_DBM_OP 0x02000BC6u
#define DB_RQ_DBM_OP_NAME "DB_rqDbmOp"
#define DB_RQ_DBM_OP 0x01000BC6u

enum DbmEventType : xui32 {
    dbmEventType_DB_STATUS_CHANGED = 1,
    dbmEventType_SERVICE = 2,
    dbmEventType_MAX_COUNT = 3
};

enum DbmStatus : xui32 {
    dbmStatus_DB_INIT = 1,
    dbmStatus_DB_NORMAL = 2,
    dbmStatus_DB_ABNORMAL = 4,
    dbmStatus_DB_REPGAP = 8,
    dbmStatus_DB_OVERLOAD = 16
};

enum DbmConnState : xui32 {
    dbmConnState_CONNECTED = 1,
    dbmConnState_DISCONNECTED = 2,
    dbmConnState_CLOSED = 3
};

enum DbmMode : xui32 {
    dbmMode_DB_CONNECT = 1,
    dbmMode_DB_DISCONNECT = 2,
    dbmMode_DB_MONITOR = 3,
    dbmMode_DB_TIMEOUT = 4
};

enum DbmRtn : xui32 {
    dbmRtn_SUCCESS = 0,
    dbmRtn_ERROR = 1,
    dbmRtn_BADARG = 2,
    dbmRtn_NOTCONN = 3,
    dbmRtn_SENDFAIL = 4
};

struct DbmEventStatus {
    xui16 mDbHostIdx;
    xui16 mGap;
    DbmStatus mCurStatus;
    DbmStatus mOldStatus;
};

struct DbmEventConn {
    DbmConnState mState;
};

struct DbmEventMode {
    DbmMode mOldMode;
    DbmMode mCurMode;
};

struct DbmEvent {
    DbmEventType mType;
    xui32 mGap1;
    void* mUserPtr;
    union {
        DbmEventStatus mStatus;
        DbmEventConn mConn;
        DbmEventMode mMode;
    } u;
    xui32 mGap2;
};
static_assert(sizeof(DbmEvent) == 32 && std::is_standard_layout<DbmEvent>::value,
              "DbmEvent is a 32-byte wire body");
static_assert(offsetof(DbmEvent, mUserPtr) == 8 && offsetof(DbmEvent, u) == 16 &&
                  offsetof(DbmEvent, mGap2) == 28,
              "DbmEvent field offsets");
static_assert(offsetof(DbmEventStatus, mCurStatus) == 4 &&
                  offsetof(DbmEventStatus, mOldStatus) == 8 && sizeof(DbmEventStatus) == 12,
              "DbmEventStatus offsets");

typedef void (*DbmEventHandle)(DbmEvent* event);

// The block-framework object of the platform, as far as dbmOpen reads it.
struct BlkEntity {
    Boolean mIsValid;
    BkWorld* mBkWorld;
    IpcEntity* mIpcEntity;
    xc8* mBlkName;
    xInstID mInstId;
    IpcID mMyIpcId;
};

DbmRtn dbmOpen(BkWorld* bkWorld, IpcEntity* ipcEntity, xc8* blkName, xInstID instId, IpcID ipcId,
               Boolean reqDbrmConn);
// As above, and in addition starts the world's 100-ms wheel.
DbmRtn dbmOpen(BlkEntity* blkEntity, Boolean reqDbrmConn);
void dbmClose();
DbmRtn dbmRegEvent(DbmEventType type, DbmEventHandle eventHandle, void* userPtr);
DbmRtn dbmReqEvent(DbmEventType type);
DbmRtn dbmHndEvent(DbmEvent* event);
void dbmRecvIpcMsg(IpcEntity* ipcEntity, IpcConn* ipcConn, IpcMsg* ipcMsg, void* userPtr);
void dbmChgDbHost(xui16 dbHostIdx);
Boolean dbmSetTimer(xui32* timerId, xui32 sec, xui32 repeat, BkTTmHandle ttmHandle, void* userPtr);
Boolean dbmCancelTimer(xui32* timerId);

// Text forms; static buffers that the next call overwrites (buff may be null).
xc8* dbmEvent2Str(DbmEvent* event);
xc8* dbmEventType2Str(DbmEventType type);
xc8* dbmStatus2Str(DbmStatus status, xc8* buff);
xc8* dbmConnState2Str(DbmConnState state, xc8* buff);
xc8* dbmRtn2Str(DbmRtn rtn, xc8* buff);

#endif
