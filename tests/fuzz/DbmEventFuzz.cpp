// Fuzz target: a "DB_rsDbmOp" (or any id) as the status client's IPC handler
// gets it, head and body from the input in a buffer of exactly their size
// (the head's body length says what came, as the read path guarantees),
// with a handler registered for status changes that reads the whole event. Only events from the
// DBHA block with a whole body and a host index of 0 or 1 may reach the handler.
#include "DbmApp.h"
#include "DbmEntity.h"
#include "IpcType.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>

namespace {

void onEvent(DbmEvent* e) {
    if (e->u.mStatus.mDbHostIdx > 1)
        abort();
    static volatile xui32 sum = 0;
    sum = sum + e->u.mStatus.mCurStatus + e->u.mStatus.mOldStatus;
}

// The entity without an IPC set-up: its world and IPC entity are only
// stored, never used by the receive path.
void entity() {
    if (g_DbmEntity != nullptr)
        return;
    g_logLev = 0;
    static xc8 name[] = "SLD";
    static xc8 world[8], ipc[8];
    IpcID id;
    id.ipcid_i = 0x01070000;
    g_DbmEntity = new DbmEntity(reinterpret_cast<BkWorld*>(world),
                                reinterpret_cast<IpcEntity*>(ipc), name, 0, id, uFalse);
    g_DbmEntity->mDbhaDstId.u.mBlkID = 10;
    g_DbmEntity->mDbhaDstId.u.mHostID = IPC_HOST_LOCAL;
    dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, onEvent, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    entity();
    if (size < sizeof(IpcMsgHead) || size > sizeof(IpcMsgHead) + 64)
        return 0;
    xc8* buf = static_cast<xc8*>(malloc(size));
    if (buf == nullptr)
        return 0;
    memcpy(buf, data, size);
    IpcMsg& msg = *reinterpret_cast<IpcMsg*>(buf);
    msg.mHead.mBodyLen = (xui32)(size - sizeof(IpcMsgHead));
    if (data[0] & 1)
        msg.mHead.mMsgID = DB_RS_DBM_OP; // most inputs take the event path
    static xc8 conn[8];
    dbmRecvIpcMsg(reinterpret_cast<IpcEntity*>(conn), reinterpret_cast<IpcConn*>(conn), &msg,
                  nullptr);
    free(buf);
    return 0;
}
