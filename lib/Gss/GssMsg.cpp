/*
 * Builds, walks and prints the binary messages of the synchronisation client, which hold a head
 * followed by records on 8-byte steps, all in one buffer seen through the union u. A writer calls
 * mSetHead, asks mCanAddInfo about room and then calls the mAddInfo for that kind; a reader starts
 * mGetNextInfo from a null position and feeds each result back in. Both sides take record sizes
 * from gssMsgGetSize, so a new kind needs a case there, in the text functions and in an appender.
 * The sequence counter, the walker's cached look-up and the text buffers are process-wide and not
 * guarded here, so calls must not overlap between threads.
 */
#include "GssMsg.h"

#include "GenShm.h"
#include "GenUtil.h"
#include "GssLog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The source name operators know this file by.
static const xc8 kGssLogSrc[] = "GssMsg.c";

namespace {

// The process-wide message counter: every head takes the next number.
xui32 s_msgSeq = 1;

// What the walker last looked up: one kind for the whole process. It starts
// with no kind at all, so that a message of id 0 is looked up (and refused)
// like any other unknown id instead of being walked in steps of 0 bytes.
struct Walker {
    bool mKnown;
    xui32 mMsgId;
    xui32 mInfoSize;
    Boolean mNeedOpt;
};
Walker s_walker = {false, 0, 0, uFalse};

// Offset of the first record: the head size rounded up to a multiple of 8. mGetNextInfo starts
// here and gssMsgHeadHandle subtracts it, so both must use the same constant.
const xui32 kHeadSlot = (GSS_MSG_HEAD_SIZE + 7u) & ~7u;

} // namespace

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 0 stays 0, 13
// becomes 16, 16 stays 16. The sum is 32 bits wide and wraps to 0 for sizes above 0xFFFFFFF8,
// which is why lengths from callers or messages are rounded in 64 bits elsewhere.
xui32 GssMsg::mChkAlign(xui32 size) {
    return (size + 7u) & ~7u;
}

// Leaves mSeq and the bytes after the head as they were. With id 0 the message is of no known
// kind, so the appenders and the walker refuse it until mSetHead is called.
void GssMsg::mClean() {
    u.mHead.mMsgId = 0;
    u.mHead.mSize = 0;
    u.mHead.mInfoCnt = 0;
    u.mHead.mReserved = 0;
}

// Must come before any append: it fixes the kind that sKindIs tests and puts mSize just behind the
// head, where the next record goes. Calling it again drops the records by resetting size and
// count, and takes a new sequence number.
void GssMsg::mSetHead(xui32 msgId) {
    u.mHead.mMsgId = msgId;
    u.mHead.mSeq = s_msgSeq++;
    u.mHead.mSize = GSS_MSG_HEAD_SIZE;
    u.mHead.mInfoCnt = 0;
    u.mHead.mReserved = 0;
    if (GSS_ON(LOG_DEB3))
        GSSLOG(LOG_DEB3, "<%s> : %s", "mSetHead", gssMsgHead2Str(&u.mHead));
}

// Tells whether one more record fits, and changes nothing. The size argument is the length of the
// data behind a piece record and counts only for kinds that carry such data; for the others it is
// ignored.
Boolean GssMsg::mCanAddInfo(xui32 size) {
    xui32 infoSize = 0;
    Boolean needOpt = uFalse;
    if (gssMsgGetSize(u.mHead.mMsgId, &infoSize, &needOpt) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : Cannot get size infor", "mCanAddInfo");
        return uFalse;
    }
    // The sum is kept in 64 bits so that a huge size cannot wrap round and appear to fit. For a
    // data size of 13, need is the rounded record size plus 16.
    xui64 need = mChkAlign(infoSize);
    if (needOpt == uTrue)
        need += (static_cast<xui64>(size) + 7u) & ~static_cast<xui64>(7u);
    // Filling the buffer exactly is allowed. The appenders do not test the room themselves, so
    // this answer has to be obtained before each append.
    if (static_cast<xui64>(u.mHead.mSize) + need <= GSS_MSG_MAX_SIZE)
        return uTrue;
    GSSLOG(LOG_DEB0, "<%s> : MsgSize(%u)+InfoSize(%u) > max(%u)", "mCanAddInfo", u.mHead.mSize,
           static_cast<xui32>(need), static_cast<xui32>(GSS_MSG_MAX_SIZE));
    return uFalse;
}

// The kind test shared by the appenders: nothing is written for a message of
// another kind.
static Boolean sKindIs(GssMsg* m, xui32 kind, xui32 kind2) {
    // The second kind serves the piece appender, which accepts both COPY and SYNC; the other
    // appenders pass their single kind twice.
    xui32 id = m->u.mHead.mMsgId;
    if (id == kind || id == kind2)
        return uTrue;
    GSSLOG(LOG_MIN, "<%s> : First Set Head Information. msgID(0x%08x:%s)", "mAddInfo", id,
           gssMsgID2Str(id));
    return uFalse;
}

// Copies len bytes of a record to the end of the message and advances by slot.
static Boolean sAppend(GssMsg* m, const void* rec, xui32 len, xui32 slot) {
    // The slot may be larger than len; padding bytes between the two are not written and keep
    // whatever the buffer held. The slot must equal mChkAlign of the record's size, because
    // mGetNextInfo steps by that and would otherwise land inside a record.
    std::memcpy(m->u.value + m->u.mHead.mSize, rec, len);
    m->u.mHead.mSize += slot;
    m->u.mHead.mInfoCnt++;
    return uTrue;
}

Boolean GssMsg::mAddInfo(GssMsgTblInfo* pInfo) {
    if (sKindIs(this, TBL_INFO, TBL_INFO) != uTrue)
        return uFalse;
    return sAppend(this, pInfo, sizeof(GssMsgTblInfo), 24);
}

Boolean GssMsg::mAddInfo(GenShmChgInfo* pInfo) {
    if (sKindIs(this, CHG_INFO, CHG_INFO) != uTrue)
        return uFalse;
    return sAppend(this, pInfo, sizeof(GenShmChgInfo), 16);
}

Boolean GssMsg::mAddInfo(GssMsgReqCopy* pInfo) {
    if (sKindIs(this, REQ_COPY, REQ_COPY) != uTrue)
        return uFalse;
    return sAppend(this, pInfo, sizeof(GssMsgReqCopy), 8);
}

Boolean GssMsg::mAddInfo(GssMsgEndCopy* pInfo) {
    if (sKindIs(this, END_COPY, END_COPY) != uTrue)
        return uFalse;
    return sAppend(this, pInfo, sizeof(GssMsgEndCopy), 8);
}

Boolean GssMsg::mAddInfo(GssMsgHeartbeat* pInfo) {
    if (sKindIs(this, HEARTBEAT, HEARTBEAT) != uTrue)
        return uFalse;
    return sAppend(this, pInfo, sizeof(GssMsgHeartbeat), 8);
}

// Writes a piece record and, right behind it, its data, together counted as one record.
// pInfo->mSize must be the number of bytes readable at ptr, since it drives the copy here and the
// step the walker takes later.
Boolean GssMsg::mAddInfo(GssMsgPieceInfo* pInfo, char* ptr) {
    if (sKindIs(this, COPY, SYNC) != uTrue)
        return uFalse;
    // The start of the record is remembered because mSize has moved past it by the time the trace
    // prints it.
    xui32 at = u.mHead.mSize;
    std::memcpy(u.value + at, pInfo, sizeof(GssMsgPieceInfo));
    u.mHead.mSize += sizeof(GssMsgPieceInfo);
    if (ptr != nullptr && pInfo->mSize != 0) {
        std::memcpy(u.value + u.mHead.mSize, ptr, pInfo->mSize);
        // The data is padded to a multiple of 8 so that the next record starts aligned: 13 bytes
        // of data move mSize on by 16.
        u.mHead.mSize += mChkAlign(pInfo->mSize);
    }
    u.mHead.mInfoCnt++;
    if (GSS_ON(LOG_DEB3)) {
        GSSLOG(LOG_DEB3, "<%s> : %s", "mAddInfo", gssMsgHead2Str(&u.mHead));
        GSSLOG(LOG_DEB3, "<%s> : %s", "mAddInfo", gssMsgInfo2Str(u.mHead.mMsgId, u.value + at));
    }
    return uTrue;
}

Boolean GssMsg::mIsHaveInfo() {
    return u.mHead.mInfoCnt != 0 ? uTrue : uFalse;
}

// Moves *ppInfo to the next record; a null *ppInfo asks for the first. On uFalse *ppInfo is left
// as it was, and the end of the walk gives uFalse just as an error does, so a caller who must tell
// them apart counts against mInfoCnt, as mPrintInfo does.
Boolean GssMsg::mGetNextInfo(void** ppInfo) {
    static const char* fn = "mGetNextInfo";
    if (ppInfo == nullptr)
        return uFalse;
    // The size look-up is repeated only when the kind differs from the last one walked. Walks over
    // messages of different kinds may therefore alternate: each change just costs another look-up.
    if (!s_walker.mKnown || u.mHead.mMsgId != s_walker.mMsgId) {
        xui32 sz = 0;
        Boolean opt = uFalse;
        if (gssMsgGetSize(u.mHead.mMsgId, &sz, &opt) != uTrue) {
            GSSLOG(LOG_MIN, "<%s> : getMsgSize(0x%08x) fail", fn, u.mHead.mMsgId);
            return uFalse;
        }
        s_walker.mKnown = true;
        s_walker.mMsgId = u.mHead.mMsgId;
        s_walker.mInfoSize = sz;
        s_walker.mNeedOpt = opt;
    }
    // Positions are taken as offsets so that no length read from the
    // message can move a pointer outside the buffer; the walk never goes
    // past mSize nor past the buffer, whatever the head says.
    xui64 limit = u.mHead.mSize < GSS_MSG_MAX_SIZE ? u.mHead.mSize : GSS_MSG_MAX_SIZE;
    const char* base = u.value;
    const char* prev = static_cast<const char*>(*ppInfo);
    xui64 next = 0;
    if (prev == nullptr) {
        next = kHeadSlot;
    } else {
        if (prev < base || prev > base + limit) {
            GSSLOG(LOG_MIN, "<%s> : invalid prevInfo(%p). u.value(%p) max(%p)", fn, *ppInfo,
                   (void*)base, (void*)(base + u.mHead.mSize));
            return uFalse;
        }
        // The step is the rounded record size plus, for pieces, the rounded data length. A piece
        // with 13 bytes of data at offset at leads to at + record size + 16.
        xui64 at = static_cast<xui64>(prev - base);
        next = at + mChkAlign(s_walker.mInfoSize);
        if (s_walker.mNeedOpt == uTrue) {
            // The piece record must lie wholly inside the message before its mSize is read. If it
            // does not, next is set to limit and the test further down ends the walk.
            if (at + sizeof(GssMsgPieceInfo) > limit) {
                next = limit;
            } else {
                GssMsgPieceInfo pi;
                // Copied into a local instead of read through a cast, so the position need not be
                // aligned for the struct.
                std::memcpy(&pi, prev, sizeof(pi));
                next += (static_cast<xui64>(pi.mSize) + 7u) & ~static_cast<xui64>(7u);
            }
        }
    }
    // A step past the end of the message is a bad position; one that ends
    // on it, or a record cut by it, is the end of the walk.
    if (next > limit) {
        GSSLOG(LOG_MIN, "<%s> : invalid prevInfo(%p). u.value(%p) max(%p)", fn,
               reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(base) + next), (void*)base,
               (void*)(base + limit));
        return uFalse;
    }
    // The first test finds nothing left; the second finds fewer bytes left than one record needs,
    // so a caller never receives a record that is cut short.
    if (next == limit || next + s_walker.mInfoSize > limit) {
        GSSLOG(LOG_MIN, "<%s> : no more Info. prevInfo(%p) nextPtr(%p). size(%u), nextSize(%lu)",
               fn, *ppInfo, (void*)(base + next), u.mHead.mSize, static_cast<unsigned long>(next));
        return uFalse;
    }
    *ppInfo = u.value + next;
    if (GSS_ON(LOG_DEB3))
        GSSLOG(LOG_DEB3, "<%s> : %s", fn, gssMsgInfo2Str(u.mHead.mMsgId, *ppInfo));
    return uTrue;
}

namespace {

// Appends one formatted piece into the room left minus one byte; false when
// it did not fit (the text then ends there).
bool sPut(char* buff, xui32 buffLen, xui32* len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool sPut(char* buff, xui32 buffLen, xui32* len, const char* fmt, ...) {
    // Past this test room is at least 1, so vsnprintf always has a byte for its terminator. With
    // buffLen 10 and an empty text, room is 9 and up to 8 characters fit.
    if (*len + 1 >= buffLen)
        return false;
    xui32 room = buffLen - *len - 1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buff + *len, room, fmt, ap);
    va_end(ap);
    if (n < 0)
        return false;
    // vsnprintf returns the length it wanted, so n equal to room already means a cut. The text
    // then holds room - 1 new characters, and len is advanced by that much to stay on the
    // terminator.
    if (static_cast<xui32>(n) >= room) {
        *len += room > 0 ? room - 1 : 0;
        return false;
    }
    *len += static_cast<xui32>(n);
    return true;
}

} // namespace

// Writes the head line and, unless headerOnly is uTrue, one line per record, and returns the
// buffer used. Without a usable buffer the text goes into a static one that the next such call
// overwrites. A text that does not fit is cut and still returned.
char* GssMsg::mPrintInfo(Boolean headerOnly, char* buff, xui32 buffLen) {
    static char s_buf[4096];
    if (buff == nullptr || buffLen == 0) {
        buff = s_buf;
        buffLen = sizeof(s_buf);
    }
    int n = snprintf(buff, buffLen, "Head : %s\n", gssMsgHead2Str(&u.mHead));
    if (n < 0 || static_cast<xui32>(n) >= buffLen)
        return buff;
    if (headerOnly == uTrue || u.mHead.mInfoCnt == 0)
        return buff;
    xui32 len = static_cast<xui32>(n);
    void* p = nullptr;
    // The count comes from the head, but each step is checked by mGetNextInfo, so a count larger
    // than the records present ends the listing early.
    for (xui32 i = 0; i < u.mHead.mInfoCnt; i++) {
        if (mGetNextInfo(&p) != uTrue) {
            GSSLOG(LOG_MIN, "<%s> : getNextInfo(%p) fail", "mPrintInfo", p);
            return buff;
        }
        unsigned long off = static_cast<unsigned long>(static_cast<char*>(p) - u.value);
        if (!sPut(buff, buffLen, &len, "%uth-Info(%lu) : %s\n", i, off,
                  gssMsgInfo2Str(u.mHead.mMsgId, p)))
            return buff;
        // The walker's flag belongs to this message here, because the successful mGetNextInfo just
        // above matched or refreshed it for this id.
        if (s_walker.mNeedOpt == uTrue) {
            GssMsgPieceInfo pi;
            std::memcpy(&pi, p, sizeof(pi));
            // Only data bytes inside the message are shown.
            xui64 dataAt = off + sizeof(GssMsgPieceInfo);
            xui64 limit = u.mHead.mSize < GSS_MSG_MAX_SIZE ? u.mHead.mSize : GSS_MSG_MAX_SIZE;
            xui64 have = dataAt < limit ? limit - dataAt : 0;
            // At most 32 data bytes are dumped, fewer if the piece or the message ends sooner: a
            // piece claiming 100 bytes with 20 left in the message shows 20.
            xui32 show = pi.mSize < 32 ? pi.mSize : 32;
            if (show > have)
                show = static_cast<xui32>(have);
            if (!sPut(buff, buffLen, &len, "%s\n",
                      genUtilGetHexDump(reinterpret_cast<const xuc8*>(u.value + dataAt), show,
                                        uTrue)))
                return buff;
        }
    }
    return buff;
}

// The one table of record sizes. They are plain sizeof values, so callers round them up
// themselves. Either output may be null, and for an unknown id neither is written.
Boolean gssMsgGetSize(xui32 msgId, xui32* pInfoSize, Boolean* pNeedOpt) {
    xui32 sz = 0;
    Boolean opt = uFalse;
    switch (msgId) {
    case TBL_INFO:
        sz = sizeof(GssMsgTblInfo);
        break;
    case CHG_INFO:
        sz = sizeof(GenShmChgInfo);
        break;
    case REQ_COPY:
        sz = sizeof(GssMsgReqCopy);
        break;
    case END_COPY:
        sz = sizeof(GssMsgEndCopy);
        break;
    case COPY:
    case SYNC:
        sz = sizeof(GssMsgPieceInfo);
        opt = uTrue;
        break;
    case HEARTBEAT:
        sz = sizeof(GssMsgHeartbeat);
        break;
    default:
        GSSLOG(LOG_MIN, "<%s> : unknown message ID(0x%08x)", "gssMsgGetSize", msgId);
        return uFalse;
    }
    if (pInfoSize != nullptr)
        *pInfoSize = sz;
    if (pNeedOpt != nullptr)
        *pNeedOpt = opt;
    return uTrue;
}

// Known ids give constant text that must not be written to. Unknown ids share one static buffer,
// so a second unknown id replaces the text of the first.
char* gssMsgID2Str(xui32 msgId) {
    static char s_buf[32];
    switch (msgId) {
    case TBL_INFO:
        return const_cast<char*>("TBL_INFO");
    case CHG_INFO:
        return const_cast<char*>("CHG_INFO");
    case REQ_COPY:
        return const_cast<char*>("REQ_COPY");
    case END_COPY:
        return const_cast<char*>("END_COPY");
    case COPY:
        return const_cast<char*>("COPY");
    case SYNC:
        return const_cast<char*>("SYNC");
    case HEARTBEAT:
        return const_cast<char*>("HEARTBEAT");
    default:
        break;
    }
    snprintf(s_buf, sizeof(s_buf), "uknown(%u)", msgId);
    return s_buf;
}

char* gssMsgHead2Str(GssMsgHead* pHead) {
    static char s_buf[1024];
    if (pHead == nullptr) {
        snprintf(s_buf, sizeof(s_buf), "NULL");
        return s_buf;
    }
    snprintf(s_buf, sizeof(s_buf), "MsgId(0x%08x:%s) Size(%u) InfoCnt(%u) Seq(%u)", pHead->mMsgId,
             gssMsgID2Str(pHead->mMsgId), pHead->mSize, pHead->mInfoCnt, pHead->mSeq);
    return s_buf;
}

// The record is copied out before printing, so pInfo may have any alignment but must point at a
// whole record of this kind. The result lives in a static buffer until the next call.
char* gssMsgInfo2Str(xui32 msgId, void* pInfo) {
    static char s_buf[1024];
    s_buf[0] = 0;
    if (pInfo == nullptr) {
        snprintf(s_buf, sizeof(s_buf), "NULL");
        return s_buf;
    }
    switch (msgId) {
    case TBL_INFO: {
        GssMsgTblInfo r;
        std::memcpy(&r, pInfo, sizeof(r));
        snprintf(s_buf, sizeof(s_buf), "shmKey(0x%08x) size(%lu) tblOffset(%lu)",
                 static_cast<unsigned>(r.mShmKey), static_cast<unsigned long>(r.mShmSize),
                 static_cast<unsigned long>(r.mTblOffset));
        break;
    }
    case CHG_INFO: {
        GenShmChgInfo r;
        std::memcpy(&r, pInfo, sizeof(r));
        snprintf(s_buf, sizeof(s_buf), "%s", genShmChgInfo2Str(&r));
        break;
    }
    case REQ_COPY:
    case END_COPY: {
        // END_COPY records are read through GssMsgReqCopy as well, so both structs must keep
        // mClustId and mTblId in the same places.
        GssMsgReqCopy r;
        std::memcpy(&r, pInfo, sizeof(r));
        snprintf(s_buf, sizeof(s_buf), "clustId(%u) tblId(%u)", r.mClustId, r.mTblId);
        break;
    }
    case COPY:
    case SYNC: {
        GssMsgPieceInfo r;
        std::memcpy(&r, pInfo, sizeof(r));
        snprintf(s_buf, sizeof(s_buf), "tlbId(%u) clustId(%u) %s eleId(%u) offset(%lu) size(%u)",
                 r.mTblId, r.mClustId, genShmOp2Str(r.mOp), r.mEleId,
                 static_cast<unsigned long>(r.mOffset), r.mSize);
        break;
    }
    case HEARTBEAT: {
        GssMsgHeartbeat r;
        std::memcpy(&r, pInfo, sizeof(r));
        snprintf(s_buf, sizeof(s_buf), "hostID(%u)", r.mHostID);
        break;
    }
    default:
        snprintf(s_buf, sizeof(s_buf), "unknown msgId(0x%08x)", msgId);
        break;
    }
    return s_buf;
}

// Gives the number of bytes that follow the head slot: a size of kHeadSlot + 24 yields 24. The
// head must state at least kHeadSlot, as the subtraction is unsigned.
xui32 gssMsgHeadHandle(char* buff) {
    GssMsgHead h;
    std::memcpy(&h, buff, sizeof(h));
    return h.mSize - kHeadSlot;
}
