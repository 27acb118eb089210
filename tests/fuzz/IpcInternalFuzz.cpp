// Fuzz target: a message as the dispatch gets it on a completed link (host
// order, its head's length telling its body), with an internal id chosen
// from the input: set-log, host-state notices, the registration answer and
// any other id; a handler row and the monitors are set. The message sits in
// a buffer of exactly its head and body, as the read path hands it over, so
// nothing may be read outside the message; a set-log text is taken only
// within its bound.
#include "IpcEntity.h"
#include "IpcInternal.h"
#include "IpcMsg.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>

namespace {

void row(IpcEntity*, IpcConn*, IpcMsg* m, void*) {
    static volatile xui32 sum = 0;
    for (xui32 i = 0; i < m->mHead.mBodyLen; i++)
        sum = sum + (unsigned char)m->mBody[i];
}
void hostState(IpcEntity*, xui8, EnumIpcHostState) {}

IpcEntity* entity() {
    static IpcEntity* e = nullptr;
    if (e != nullptr)
        return e;
    g_logLev = 0;
    static xc8 name[] = "row";
    static IpcMsgHandler rows[] = {{name, 0x02000BC6u, row, nullptr},
                                   {nullptr, 0, nullptr, nullptr}};
    e = new IpcEntity(nullptr, (xc8*)"SLD", 0, rows, nullptr, IpcEntityChoice_App, uFalse, 0, 1, 4,
                      1, 0, 0);
    e->mChoice = IpcEntityChoice_App;
    e->mRdmConnMaxNum = 2;
    if (e->mMsgHandlerArray == nullptr) {
        e->mMsgHandlerArray = new IpcMsgHandlerArray(100, 100);
        e->mRegisterMsgHandler(rows);
    }
    if (e->mRdmConnArray == nullptr)
        e->mRdmConnArray = new IpcConnPtrArray(2, 2);
    e->mNotifyHostStateFn = hostState;
    e->mUnknownMsgHandleFn = row;
    return e;
}

const IpcMsgID kIds[] = {IPC_MSG_ID_REQ_SET_LOG, IPC_MSG_ID_NTF_HOST_STATE_CHANGE,
                         IPC_MSG_ID_RES_RDM_CHN, IPC_MSG_ID_REQ_TRACE_RTE, 0x02000BC6u};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > IPC_MSG_BODY_MAX)
        return 0;
    IpcEntity* e = entity();
    static IpcConn conn;
    conn.clear();
    conn.mEntity = e;
    conn.mPrimitive.u.mChoice = IpcConnChoice_TCP;
    conn.mPrimitive.u.mClass = IpcConnClass_Client;
    conn.mPrimitive.u.mWith = IpcConnWith_IPCSM;
    conn.mSetState(IpcConnState_CONNECTED);
    const xui32 bodyLen = (xui32)(size - 1);
    xc8* buf = static_cast<xc8*>(malloc(IPC_MSG_HEAD_LEN + bodyLen));
    if (buf == nullptr)
        return 0;
    IpcMsg& msg = *reinterpret_cast<IpcMsg*>(buf);
    msg.mHead.mMsgID = (data[0] < 5 * 40) ? kIds[data[0] % 5] : (IpcMsgID)(xi32) - (data[0] % 21);
    msg.mHead.mSrcID.value = 0x0F010100u;
    msg.mHead.mDestID.value = 0x0F010700u;
    msg.mHead.mBodyLen = bodyLen;
    memcpy(buf + IPC_MSG_HEAD_LEN, data + 1, bodyLen);
    // Through the wire form and back, as the read path converts it.
    ipcConnHtoN(buf, IPC_MSG_HEAD_LEN + bodyLen);
    ipcConnNtoH(buf, IPC_MSG_HEAD_LEN + bodyLen);
    msg.mMsgHandle(e, &conn);
    free(buf);
    if (strlen(ipcInternalLastSetLogText()) > IPC_SET_LOG_TEXT_MAX)
        abort();
    g_logLev = 0;
    return 0;
}
