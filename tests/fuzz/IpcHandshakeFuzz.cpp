// Fuzz target: the first message on a new IPC link, as the read path hands
// it to the handshake, on an accepted record (request check) and on a
// requested one (answer check), in an application entity without sockets.
// A check that fails closes the record; one that passes completes it.
// Nothing may be read outside the message.
#include "IpcEntity.h"
#include "IpcMsg.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

IpcEntity* entity() {
    static IpcEntity* e = nullptr;
    if (e != nullptr)
        return e;
    g_logLev = 0;
    static IpcMsgHandler none[] = {{nullptr, 0, nullptr, nullptr}};
    // Without a configuration the constructor stops early; the fields the
    // handshake reads are set here instead.
    e = new IpcEntity(nullptr, (xc8*)"SLD", 0, none, nullptr, IpcEntityChoice_App, uFalse, 0, 1, 4,
                      1, 0, 0);
    e->mChoice = IpcEntityChoice_App;
    e->mMyPhID.u.mHostID = 1;
    e->mMyPhID.u.mBlkID = 7;
    e->mBlkIdIPCSM = 1;
    e->mBlkIdIPCRDM = 2;
    e->mRdmConnMaxNum = 2;
    if (e->mConnArray == nullptr)
        e->mConnArray = new IpcConnArray(4, 4);
    if (e->mRdmConnArray == nullptr)
        e->mRdmConnArray = new IpcConnPtrArray(2, 2);
    if (e->mAppConnArray == nullptr)
        e->mAppConnArray = new IpcConnPtrArray(256, 256);
    if (e->mMsgHandlerArray == nullptr)
        e->mMsgHandlerArray = new IpcMsgHandlerArray(100, 100);
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    IpcEntity* e = entity();
    g_logLev = 0;
    IpcConn blank;
    xui32 idx = 0;
    IpcConn* c = e->mConnArray->mSet(&blank, nullptr, &idx);
    if (c == nullptr)
        abort();
    const bool accepted = (data[0] & 1) != 0;
    const EnumIpcConnWith with = (EnumIpcConnWith)((data[0] >> 1) % 3);
    IpcPhysicalID peer;
    peer.u.mHostID = 1;
    peer.u.mBlkID = with == IpcConnWith_IPCSM ? 1 : (with == IpcConnWith_IPCRDM ? 2 : 9);
    c->mConnInit(e, peer, IpcConnChoice_TCP, accepted ? IpcConnClass_GClient : IpcConnClass_Client,
                 accepted ? IpcConnWith_NotDetermined : with, uFalse, idx, 0);
    c->mSetState(IpcConnState_AUTH_ING);
    // The message as the connection service delivers it: exactly its bytes,
    // in its own buffer.
    std::vector<xc8> msg(data + 1, data + size);
    c->mHandleRead(msg.empty() ? nullptr : msg.data(), (xui32)msg.size());
    // A completed record is closed again for the next input.
    if (e->mConnArray->mArray[idx]->mIsUsed) {
        IpcConn* r = &e->mConnArray->mArray[idx]->mObj;
        if (r->mArrayID >= 0) {
            IpcConnPtrArray* arr =
                r->mWith() == IpcConnWith_IPCRDM ? e->mRdmConnArray : e->mAppConnArray;
            arr->mReset((xui32)r->mArrayID);
        }
        if (e->mSmConn == r)
            e->mSmConn = nullptr;
        r->mConnClean();
        e->mConnArray->mReset(idx);
    }
    e->mRdmConnOkNum = e->mAppDConnOkNum = 0;
    return 0;
}
