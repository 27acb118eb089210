// Fuzz target: arbitrary IPC messages, as a peer may send them, through the
// byte-order conversion both ways and through the decoders of the internal
// bodies.
//
// Input: one control byte (bit 0: force an internal id -2 .. -20 chosen by
// the next byte; bit 1: make the head's body length match the bytes held),
// then the message: 24 head bytes as on the wire and the body. The message
// sits in a buffer of exactly its size, so any read or write past the end
// is caught.
//
// Checked: the conversion never leaves the buffer; the head comes back
// exactly after a round trip; an application body is never touched; the
// decoders accept only what fits.
#include "IpcMsg.h"
#include "IpcUtil.h"
#include "ULog.h"
#include "ULogStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

xui32 be32(const unsigned char* p) {
    return (xui32)p[0] << 24 | (xui32)p[1] << 16 | (xui32)p[2] << 8 | (xui32)p[3];
}

void decode(const char* msg, xui32 len) {
    IpcMsgHead head;
    memcpy(&head, msg, sizeof(head));
    const xui32 held = len - IPC_MSG_HEAD_LEN;
    const char* body = msg + IPC_MSG_HEAD_LEN;
    (void)ipcUtilMsgHead2Str(&head);
    const bool ok = ipcInternalBodyOK(&head, held);
    const xui32 avail = head.mBodyLen < held ? head.mBodyLen : held;
    if (ok && head.mMsgID != IPC_MSG_ID_REQ_SET_LOG)
        check(avail >= ipcInternalBodySize(head.mMsgID), "body-size check");
    switch ((xi32)head.mMsgID) {
    case -13: {
        const xc8* text = nullptr;
        if (ipcInternalGetSetLogText(body, avail, &text))
            check(strlen(text) <= IPC_SET_LOG_TEXT_MAX && strlen(text) < avail, "set-log text");
        break;
    }
    case -10:
        if (ok) {
            auto t = std::make_unique<IpcInternalReqTraceRteType>();
            memcpy(static_cast<void*>(t.get()), body, sizeof(*t));
            (void)ipcInternalTraceCountsOK(t.get());
            IpcInternalReqTraceHistoryType h;
            h.setHistory(t->mSrcID, t->mDestList[0].mBlockID);
            t->addDest(t->mSrcID);
            t->addHistory(&h);
            LogStream ls(4096);
            ls << *t;
            ls.clearBuf();
        }
        break;
    case -11:
        if (ok) {
            IpcInternalReqTraceRteResultType r;
            memcpy(static_cast<void*>(&r), body, sizeof(r));
            LogStream ls(512);
            ls << r;
            ls.clearBuf();
        }
        break;
    case -16:
        if (ok) {
            IpcInternalNtfHostStateChangeType n;
            memcpy(&n, body, sizeof(n));
            (void)ipcUtilHostState2Str(n.mHostState);
        }
        break;
    case -19:
    case -20:
        if (ok) {
            IpcMsgHead inner;
            memcpy(&inner, body, sizeof(inner));
            (void)ipcUtilMsgHead2Str(&inner);
        }
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_logLev = 0;
    if (size < 2 + IPC_MSG_HEAD_LEN || size > 3 * IPC_MSG_BODY_MAX)
        return 0;
    const uint8_t ctl = data[0], pick = data[1];
    const xui32 len = (xui32)(size - 2);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[len]);
    memcpy(buf.get(), data + 2, len);
    if (ctl & 1) {
        const xui32 id = (xui32)(-(xi32)(2 + pick % 19));
        for (int k = 0; k < 4; ++k)
            buf[k] = (unsigned char)(id >> (24 - 8 * k));
    }
    if (ctl & 2) {
        const xui32 bl = len - IPC_MSG_HEAD_LEN;
        for (int k = 0; k < 4; ++k)
            buf[20 + k] = (unsigned char)(bl >> (24 - 8 * k));
    }
    std::unique_ptr<unsigned char[]> wire(new unsigned char[len]);
    memcpy(wire.get(), buf.get(), len);
    const xui32 id = be32(wire.get());

    // Received: to host order, then decoded.
    char* m = reinterpret_cast<char*>(buf.get());
    ipcConnNtoH(m, len);
    decode(m, len);
    IpcMsgHead host;
    memcpy(&host, m, sizeof(host));
    check(host.mMsgID == id, "head word converted");

    // Sent back: the head returns exactly; an application body is untouched.
    ipcConnHtoN(m, len);
    check(memcmp(buf.get(), wire.get(), IPC_MSG_HEAD_LEN) == 0, "head round trip");
    if (!ipcIsInternalMsgID(id))
        check(memcmp(buf.get(), wire.get(), len) == 0, "application body untouched");
    ipcConnNtoH(m, len);

    // The forms that trust the head's length, over a buffer of exactly
    // head plus that length.
    const xui32 bl = be32(wire.get() + 20);
    if (bl <= len - IPC_MSG_HEAD_LEN) {
        const xui32 n = IPC_MSG_HEAD_LEN + bl;
        std::unique_ptr<char[]> exact(new char[n]);
        memcpy(exact.get(), wire.get(), n);
        ipcConnNtoH(exact.get());
        decode(exact.get(), n);
        ipcConnHtoN(exact.get());
        check(memcmp(exact.get(), wire.get(), IPC_MSG_HEAD_LEN) == 0, "exact head round trip");
    }
    return 0;
}
