// The ZOZU link: the wire records of the synchronisation client and the one
// message buffer that builds and walks them.
//
// A message is a 24-byte head followed by records of one kind, each record in
// a slot of its size raised to a multiple of 8, the whole at most 64512 bytes.
// Both ends run on the same host, so every field is in host byte order. The
// client sends TBL_INFO (the tables it reports) and CHG_INFO (change notices);
// the other kinds have builders and texts but are never sent by this system.
//
// Every mSetHead takes the next number of one process-wide counter (from 1,
// never reset), whatever the kind: a receiver sees increasing numbers, with a
// gap for a head that was set and then dropped. The text functions answer in
// static buffers that their next call overwrites. One thread.
#ifndef VORM_GSSMSG_H
#define VORM_GSSMSG_H

#include "ComType.h"
#include "GenShmType.h"

#include <cstddef>

#define GSS_MSG_HEAD_SIZE 24
#define GSS_MSG_MAX_SIZE 64512 // 0xFC00, head included

// Message kinds (mMsgId). The names are also the texts of gssMsgID2Str.
enum GssMsgKind : xui32 {
    TBL_INFO = 0x1000001,
    CHG_INFO = 0x1000002,
    REQ_COPY = 0x2000003,
    END_COPY = 0x2000004,
    COPY = 0x2000005,
    SYNC = 0x2000006,
    HEARTBEAT = 0x2000007,
};

// The ZOZU server reads these bytes as they are: layouts frozen.
struct GssMsgHead {
    xui32 mMsgId;
    xui32 mSize; // whole message, head included
    xui32 mInfoCnt;
    xui32 mSeq;
    xui64 mReserved; // always sent as zero
};
static_assert(sizeof(GssMsgHead) == GSS_MSG_HEAD_SIZE, "wire format");
static_assert(offsetof(GssMsgHead, mSize) == 4 && offsetof(GssMsgHead, mInfoCnt) == 8 &&
                  offsetof(GssMsgHead, mSeq) == 12 && offsetof(GssMsgHead, mReserved) == 16,
              "wire format");

// One announced table (TBL_INFO).
struct GssMsgTblInfo {
    xi32 mShmKey;
    xi32 mFiller;
    xui64 mShmSize;
    xi64 mTblOffset;
};
static_assert(sizeof(GssMsgTblInfo) == 24, "wire format");
static_assert(offsetof(GssMsgTblInfo, mShmSize) == 8 && offsetof(GssMsgTblInfo, mTblOffset) == 16,
              "wire format");

// REQ_COPY and END_COPY: the cluster first.
struct GssMsgReqCopy {
    xui32 mClustId;
    xui32 mTblId;
};
struct GssMsgEndCopy {
    xui32 mClustId;
    xui32 mTblId;
};
static_assert(sizeof(GssMsgReqCopy) == 8 && offsetof(GssMsgReqCopy, mTblId) == 4, "wire format");
static_assert(sizeof(GssMsgEndCopy) == 8 && offsetof(GssMsgEndCopy, mTblId) == 4, "wire format");

// COPY and SYNC: the record, then mSize data bytes padded to a multiple of 8.
struct GssMsgPieceInfo {
    xui32 mTblId;
    xui32 mClustId;
    GenShmOp mOp;
    xui32 mEleId;
    xi64 mOffset;
    xui32 mSize;
    xui32 mReserved;
};
static_assert(sizeof(GssMsgPieceInfo) == 32, "wire format");
static_assert(offsetof(GssMsgPieceInfo, mClustId) == 4 && offsetof(GssMsgPieceInfo, mOp) == 8 &&
                  offsetof(GssMsgPieceInfo, mEleId) == 12 &&
                  offsetof(GssMsgPieceInfo, mOffset) == 16 &&
                  offsetof(GssMsgPieceInfo, mSize) == 24 &&
                  offsetof(GssMsgPieceInfo, mReserved) == 28,
              "wire format");

// HEARTBEAT: one byte in an 8-byte slot.
struct GssMsgHeartbeat {
    xui8 mHostID;
};
static_assert(sizeof(GssMsgHeartbeat) == 1, "wire format");

// The message buffer: mHead.mSize bytes from its start are the message. The
// appenders do not test the room left: ask mCanAddInfo first. Filler bytes
// are not written; the body keeps its bytes between messages.
class GssMsg {
  public:
    union {
        xc8 value[GSS_MSG_MAX_SIZE];
        GssMsgHead mHead;
    } u;

    // Head fields to zero; mSeq and the body stay.
    void mClean();
    // A new message of msgId (not validated) with the next sequence number.
    void mSetHead(xui32 msgId);
    // Whether one more record of the message's kind fits; size is the data
    // length of a COPY or SYNC record, ignored otherwise.
    Boolean mCanAddInfo(xui32 size);
    Boolean mAddInfo(GssMsgTblInfo* pInfo);
    Boolean mAddInfo(GenShmChgInfo* pInfo);
    Boolean mAddInfo(GssMsgReqCopy* pInfo);
    Boolean mAddInfo(GssMsgEndCopy* pInfo);
    Boolean mAddInfo(GssMsgPieceInfo* pInfo, char* ptr);
    Boolean mAddInfo(GssMsgHeartbeat* pInfo);
    Boolean mIsHaveInfo();
    static xui32 mChkAlign(xui32 size);
    // Head line, then one line per record; buff null or buffLen 0 uses a
    // static 4096-byte buffer.
    char* mPrintInfo(Boolean headerOnly, char* buff, xui32 buffLen);
    // Steps *ppInfo (null: from the start) to the next record inside mSize.
    Boolean mGetNextInfo(void** ppInfo);
};
static_assert(sizeof(GssMsg) == GSS_MSG_MAX_SIZE, "one message buffer");

// Record size and data flag of a kind; uFalse for an unknown id.
Boolean gssMsgGetSize(xui32 msgId, xui32* pInfoSize, Boolean* pNeedOpt);
char* gssMsgID2Str(xui32 msgId);
char* gssMsgHead2Str(GssMsgHead* pHead);
char* gssMsgInfo2Str(xui32 msgId, void* pInfo);
// The head rule of the link's framing: body length = mSize - 24, unsigned
// (a head below 24 gives a length with the top bit set: refused).
xui32 gssMsgHeadHandle(char* buff);

#endif
