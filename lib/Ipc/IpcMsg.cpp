// Byte order of IPC messages and the internal-body decoders.
#include "IpcMsg.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include "ULogStream.h"

#include <cstring>
#include <utility>

// Converts IPC messages in place between network and host byte order, and checks and fills the
// bodies of internal messages. The head is swapped as whole 32-bit words for every message, while
// a body is converted only for internal ids, field by field through BodyConv. Inbound the head
// goes first, because the id and length must be readable before the body can be converted;
// outbound it goes last for the same reason. The size and count checks further down read host
// order, so they belong after the inbound conversion.
xui32 g_IpcSeqNum = 0;

// A nonzero number from the caller is returned as it is and does not move the counter; 0 asks for
// the next one. The counter wraps to 0 after 0xFFFFFFFF.
xui32 ipcMsgNextSeqNum(xui32 callerSeq) {
    if (callerSeq != 0)
        return callerSeq;
    return g_IpcSeqNum++;
}

namespace {

// Goes through memcpy, so p need not be aligned; body fields are reached at plain byte offsets.
inline xui32 rd32(const char* p) {
    xui32 v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(char* p, xui32 v) {
    memcpy(p, &v, 4);
}

// Builds the value from single bytes, so the result does not depend on the host's order: 00 00 01
// 2C gives 300.
inline xui32 be32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (xui32)u[0] << 24 | (xui32)u[1] << 16 | (xui32)u[2] << 8 | (xui32)u[3];
}
inline void putBe32(char* p, xui32 v) {
    p[0] = (char)(v >> 24);
    p[1] = (char)(v >> 16);
    p[2] = (char)(v >> 8);
    p[3] = (char)v;
}

// The body fields of one message, each converted only when it lies wholly
// inside the first `len` body bytes.
struct BodyConv {
    char* b;
    xui32 len;
    // Only time() and state16() look at this; a plain swap is its own inverse and serves both
    // directions.
    bool toHost;

    // Compares by subtraction because off + n could wrap around. With len 10, a 4-byte field at
    // offset 8 fails, since 4 is more than the 2 bytes left.
    bool fits(xui32 off, xui32 n) const { return off <= len && n <= len - off; }
    void u32(xui32 off) {
        if (fits(off, 4))
            wr32(b + off, __builtin_bswap32(rd32(b + off)));
    }
    void u16(xui32 off) {
        if (fits(off, 2))
            std::swap(b[off], b[off + 1]);
    }
    // An 8-byte time value: low 32 bits big-endian, then four zero bytes.
    void time(xui32 off) {
        // Only the low 32 bits travel: 5 is sent as 00 00 00 05 00 00 00 00 and read back as a
        // 64-bit 5. A field that does not fit is left untouched.
        if (!fits(off, 8))
            return;
        if (toHost) {
            const xui64 v = be32(b + off);
            memcpy(b + off, &v, 8);
        } else {
            xui64 v;
            memcpy(&v, b + off, 8);
            putBe32(b + off, (xui32)v);
            memset(b + off + 4, 0, 4);
        }
    }
    // A 32-bit state that travels as 16 bits big-endian and two zero bytes.
    void state16(xui32 off) {
        // State 3 travels as 00 03 00 00. Bits above the low 16 are not sent, and inbound the last
        // two bytes are ignored.
        if (!fits(off, 4))
            return;
        if (toHost) {
            const xui32 v = (xui32)((unsigned char)b[off] << 8 | (unsigned char)b[off + 1]);
            wr32(b + off, v);
        } else {
            const xui32 v = rd32(b + off);
            b[off] = (char)(v >> 8);
            b[off + 1] = (char)v;
            b[off + 2] = 0;
            b[off + 3] = 0;
        }
    }
    // Gives 0 for a byte outside the body, so a count that did not arrive makes its loop run zero
    // times.
    xui32 byteAt(xui32 off) const { return fits(off, 1) ? (unsigned char)b[off] : 0; }

    void history(xui32 off) {
        u32(off + offsetof(IpcInternalReqTraceHistoryType, mBlockID));
        time(off + offsetof(IpcInternalReqTraceHistoryType, mTimeStamp.tv_sec));
        time(off + offsetof(IpcInternalReqTraceHistoryType, mTimeStamp.tv_usec));
        u32(off + offsetof(IpcInternalReqTraceHistoryType, mDest));
    }

    // The numbers are byte offsets into each body, so a change to a message structure has to be
    // matched here and on the peer. Fields of a single byte need no conversion and do not appear.
    void run(IpcMsgID id) {
        switch ((xi32)id) {
        case -2:
            u32(0);
            u32(4);
            u32(12);
            u16(8);
            break;
        case -3:
            u32(0);
            u32(4);
            u32(8);
            break;
        case -5:
            IPCLOG(LOG_WARN, "ipcConnHtoN : not defined structure _IPC_MSG_ID_NTF_RDM_CHN_");
            break;
        case -6:
            u32(0);
            u32(12);
            u16(4);
            state16(8);
            break;
        case -7:
            u16(0);
            u16(2);
            u32(4);
            break;
        case -9:
            u32(4);
            break;
        case -10: {
            u32(0);
            u32(12);
            u32(2128);
            // The counts are single bytes and read the same in either order. They are clamped to
            // the list sizes, so a large count cannot make the loops convert bytes that belong to
            // later fields.
            xui32 nDest = byteAt(offsetof(IpcInternalReqTraceRteType, mMaxDest));
            if (nDest > IPC_TRACE_MAX_DEST)
                nDest = IPC_TRACE_MAX_DEST;
            for (xui32 i = 0; i < nDest; ++i)
                u32(16 + 4 * i);
            xui32 nHist = byteAt(offsetof(IpcInternalReqTraceRteType, mNextHistory));
            if (nHist > IPC_TRACE_MAX_HISTORY)
                nHist = IPC_TRACE_MAX_HISTORY;
            // Records of 32 bytes start at offset 80, so record 2 lies at 144. Room for 64 of them
            // ends at 2128, where the field converted above begins.
            for (xui32 i = 0; i < nHist; ++i)
                history(80 + 32 * i);
            break;
        }
        case -11:
            history(0);
            u32(32);
            break;
        case -14:
        case -15:
        case -17:
            u32(0);
            break;
        case -16:
            u32(4);
            break;
        case -19:
        case -20:
            // Six words, 24 bytes in all; ipcInternalBodySize gives the size of a message head for
            // these two ids.
            for (xui32 off = 0; off < 24; off += 4)
                u32(off);
            break;
        default: // -4, -8, -12, -13, -18: nothing wider than a byte
            break;
        }
    }
};

void headSwap(char* buff) {
    for (xui32 off = 0; off < IPC_MSG_HEAD_LEN; off += 4)
        wr32(buff + off, __builtin_bswap32(rd32(buff + off)));
}

// Body bytes that are both announced by the head and held by the caller.
xui32 bodyAvail(xui32 bodyLen, xui32 buffLen) {
    // Callers have checked that buffLen covers the head; otherwise this subtraction would wrap.
    // With 100 bytes announced and 40 held, 40 are converted.
    const xui32 held = buffLen - IPC_MSG_HEAD_LEN;
    return bodyLen < held ? bodyLen : held;
}

} // namespace

void ipcConnNtoH(char* buff, xui32 buffLen) {
    if (buff == nullptr || buffLen < IPC_MSG_HEAD_LEN)
        return;
    headSwap(buff);
    const IpcMsgID id = rd32(buff + offsetof(IpcMsgHead, mMsgID));
    // An application message gets its head converted and no more; its body stays as it came.
    if (!ipcIsInternalMsgID(id))
        return;
    BodyConv c{buff + IPC_MSG_HEAD_LEN,
               bodyAvail(rd32(buff + offsetof(IpcMsgHead, mBodyLen)), buffLen), true};
    c.run(id);
}

void ipcConnHtoN(char* buff, xui32 buffLen) {
    if (buff == nullptr || buffLen < IPC_MSG_HEAD_LEN)
        return;
    // Id and length are read while the head is still in host order, which is why headSwap comes
    // last.
    const IpcMsgID id = rd32(buff + offsetof(IpcMsgHead, mMsgID));
    if (ipcIsInternalMsgID(id)) {
        BodyConv c{buff + IPC_MSG_HEAD_LEN,
                   bodyAvail(rd32(buff + offsetof(IpcMsgHead, mBodyLen)), buffLen), false};
        c.run(id);
    }
    headSwap(buff);
}

// Takes the size from the head instead of the caller, so the buffer must hold the whole announced
// message. The head is still in network order here, hence be32.
void ipcConnNtoH(char* buff) {
    if (buff == nullptr)
        return;
    const xui32 bodyLen = be32(buff + offsetof(IpcMsgHead, mBodyLen));
    // Caps the sum: a body length near 0xFFFFFFFF would otherwise wrap to a total smaller than the
    // head.
    const xui32 total =
        bodyLen > 0xFFFFFFFFu - IPC_MSG_HEAD_LEN ? 0xFFFFFFFFu : bodyLen + IPC_MSG_HEAD_LEN;
    ipcConnNtoH(buff, total);
}

void ipcConnHtoN(char* buff) {
    if (buff == nullptr)
        return;
    const xui32 bodyLen = rd32(buff + offsetof(IpcMsgHead, mBodyLen));
    const xui32 total =
        bodyLen > 0xFFFFFFFFu - IPC_MSG_HEAD_LEN ? 0xFFFFFFFFu : bodyLen + IPC_MSG_HEAD_LEN;
    ipcConnHtoN(buff, total);
}

// Returns 0 for ids without a fixed body, which lets ipcInternalBodyOK accept any length for them.
xui32 ipcInternalBodySize(IpcMsgID id) {
    switch ((xi32)id) {
    case -2:
        return sizeof(IpcInternalReqAuthType);
    case -3:
        return sizeof(IpcInternalResAuthType);
    case -6:
        return sizeof(IpcInternalReqRdmChnType);
    case -7:
        return sizeof(IpcInternalResRdmChnType);
    case -8:
        return sizeof(IpcInternalCtlSetRemRdmType);
    case -9:
        return sizeof(IpcInternalNtfRemRdmStateType);
    case -10:
        return sizeof(IpcInternalReqTraceRteType);
    case -11:
        return sizeof(IpcInternalReqTraceRteResultType);
    case -14:
        return sizeof(IpcInternalResSetLogType);
    case -15:
        return sizeof(IpcInternalCtlRegHostStateNotifyType);
    case -16:
        return sizeof(IpcInternalNtfHostStateChangeType);
    case -17:
        return sizeof(IpcInternalCtlDisconnWithPeerRDM);
    case -19:
    case -20:
        return sizeof(IpcMsgHead);
    default:
        return 0;
    }
}

bool ipcInternalBodyOK(const IpcMsgHead* head, xui32 bodyLen) {
    if (head == nullptr)
        return false;
    // The smaller of the announced and the held length counts. A body longer than its structure
    // passes; set-log has no fixed size and needs at least one byte.
    if (head->mBodyLen < bodyLen)
        bodyLen = head->mBodyLen;
    if (head->mMsgID == IPC_MSG_ID_REQ_SET_LOG)
        return bodyLen >= 1;
    return bodyLen >= ipcInternalBodySize(head->mMsgID);
}

bool ipcInternalGetSetLogText(const xc8* body, xui32 bodyLen, const xc8** text) {
    if (body == nullptr || text == nullptr)
        return false;
    // Looks for the terminator no further than the body or the text limit, whichever ends first.
    // On success text points into the body, so it lives as long as the message; on failure it is
    // not written.
    const xui32 scan = bodyLen < IPC_SET_LOG_TEXT_MAX + 1 ? bodyLen : IPC_SET_LOG_TEXT_MAX + 1;
    if (memchr(body, 0, scan) == nullptr)
        return false;
    *text = body;
    return true;
}

bool ipcInternalTraceCountsOK(const IpcInternalReqTraceRteType* trace) {
    // mCurDest may equal mMaxDest, so code that uses it as an index must test for that first.
    return trace != nullptr && trace->mMaxDest <= IPC_TRACE_MAX_DEST &&
           trace->mCurDest <= trace->mMaxDest && trace->mNextHistory <= IPC_TRACE_MAX_HISTORY;
}

// ---------------------------------------------------------------- trace records

void IpcInternalReqTraceHistoryType::setHistory(IpcAddrID myid, IpcAddrID destid) {
    mBlockID = myid;
    gettimeofday(&mTimeStamp, nullptr);
    mDest = destid;
}

Boolean IpcInternalReqTraceRteType::addDest(IpcAddrID blockID) {
    // mMaxDest is both the number of entries and the index of the next free one. A full list is
    // refused and left unchanged.
    if (mMaxDest >= IPC_TRACE_MAX_DEST)
        return uFalse;
    mDestList[mMaxDest].mBlockID = blockID;
    ++mMaxDest;
    return uTrue;
}

Boolean IpcInternalReqTraceRteType::addHistory(IpcInternalReqTraceHistoryType* curHist) {
    if (curHist == nullptr || mNextHistory >= IPC_TRACE_MAX_HISTORY)
        return uFalse;
    mHistory[mNextHistory] = *curHist;
    ++mNextHistory;
    return uTrue;
}

LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceDestType& d) {
    return ls << "blkID=" << LogHex(d.mBlockID.value);
}

LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceHistoryType& h) {
    ls << "blkID=" << LogHex(h.mBlockID.value) << " time=" << (long)h.mTimeStamp.tv_sec << "."
       << (long)h.mTimeStamp.tv_usec;
    return ls << " destID=" << LogHex(h.mDest.value);
}

LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceRteResultType& r) {
    return ls << "resultcode=" << (int)r.mSendResultCode << " hist(" << r.mRecord << ")";
}

LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceRteType& t) {
    ls << "finalRpt=" << (int)t.mFinalSendResultCode << " finalHist=" << (int)t.mFinalHistory
       << " finalDest=" << (int)t.mFinalDest << " srcID=" << LogHex(t.mSrcID.value)
       << " progress=" << (int)t.mNeedProgressReport << "\n";
    ls << "curDest=" << (int)t.mCurDest << " maxDest=" << (int)t.mMaxDest
       << " nextHist=" << (int)t.mNextHistory << " userData=" << (unsigned int)t.mUserData << "\n";
    ls << "===== destination list =====\n";
    // The counts are printed above as they stand, but the loops are clamped, so a record with
    // counts out of range can be logged without reading past its lists.
    const int nDest = t.mMaxDest < IPC_TRACE_MAX_DEST ? t.mMaxDest : IPC_TRACE_MAX_DEST;
    for (int i = 0; i < nDest; ++i)
        ls << "dest[" << i << "]: " << t.mDestList[i] << "\n";
    ls << "===== trace history list =====\n";
    const int nHist =
        t.mNextHistory < IPC_TRACE_MAX_HISTORY ? t.mNextHistory : IPC_TRACE_MAX_HISTORY;
    for (int i = 0; i < nHist; ++i)
        ls << "hist[" << i << "]: " << t.mHistory[i] << "\n";
    return ls;
}
