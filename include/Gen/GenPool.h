// Payload pool: a first-in first-out queue of variable-length byte records
// kept back to back in one ring buffer (a record never wraps round the end
// of the buffer). Each record is a 40-byte head, the payload padded to a
// multiple of 8 and, optionally, an argument padded likewise. When a record
// does not fit, the buffer may grow by a fixed step up to 65,536,000 bytes.
// A step copies no queue: records keep their offsets in the enlarged buffer
// (a wrapped queue moves only its older part to the new end), so filling a
// pool to its cap costs time linear in what was put in. Records may carry ids
// from an id table and a time-to-live counted in ticks of mHandleTtl.
//
// The send queues of the connection layers and the change queue of the
// synchronisation client are pools. Failures leave their reason in
// errorData.string and return uFalse; nothing logs.
#ifndef VORM_GENPOOL_H
#define VORM_GENPOOL_H

#include "GenType.h"
#include "GenUId.h"

#include <cstddef>

class GenPool;

typedef void (*GenPoolTtlHandle)(void* payload, xui16 length, GenPool* pool);
typedef void (*GenPoolTtlArgHandle)(void* payload, xui16 length, void* arg, xui16 argLength,
                                    GenPool* pool);

// The fields of a record head, in their queue order.
#define GEN_PAYLOAD_HEAD_FIELDS                                                                    \
    xui16 mPayloadLength;                                                                          \
    xui16 mPayloadPendingInfo;                                                                     \
    xui32 mTtl;                                                                                    \
    GenPoolTtlHandle mTtlHandle;                                                                   \
    GenPoolTtlArgHandle mTtlArgHandle;                                                             \
    xi32 mUId;                                                                                     \
    xui16 mArgLen;                                                                                 \
    xui16 mIsArg;                                                                                  \
    xui16 mArgPendingInfo;                                                                         \
    xui16 mRsvd;                                                                                   \
    xui32 mArgPtr;

// Head of a record inside the queue: 40 bytes, followed by the payload.
struct GenPayloadHead {
    GEN_PAYLOAD_HEAD_FIELDS
};

static_assert(sizeof(GenPayloadHead) == 40, "a record head takes 40 bytes of the queue");
static_assert(offsetof(GenPayloadHead, mTtl) == 4, "record head layout");
static_assert(offsetof(GenPayloadHead, mTtlHandle) == 8, "record head layout");
static_assert(offsetof(GenPayloadHead, mUId) == 24, "record head layout");
static_assert(offsetof(GenPayloadHead, mArgLen) == 28, "record head layout");
static_assert(offsetof(GenPayloadHead, mArgPtr) == 36, "record head layout");

// The pool's view of one record outside the queue. The head's fields can
// be named through mPayloadHead or directly (owners read
// mMyPayload.mPayloadLength, the length of the record last appended).
struct GenPayload {
    union {
        GenPayloadHead mPayloadHead;
        struct {
            GEN_PAYLOAD_HEAD_FIELDS
        };
    };
    void* mPayload;
    void* mArg;
};

// Ids of a pool's records name the record's position in the queue.
GEN_UID_DECLARE(GenID, GenPayload*);

class GenPool {
  public:
    // Payload lengths are taken wider than the 16-bit head field so that a
    // longer length is refused, never cut short.
    GenPool(xui32 size, xui32 ttl = 0, xui32 growsize = 0, xui32 uidsize = 0, xi32 uidGrowNum = 0,
            xi32 maxProcessingTtlCount = 0, const xc8* lable = nullptr, xui16 maxArgLen = 0,
            GenUserGrowNotifyFn growNotifyFn = nullptr, xui32 maxPayloadSize = 0);
    ~GenPool();
    GenPool(const GenPool&) = delete;
    GenPool& operator=(const GenPool&) = delete;

    Boolean mSetPayload(void* stkpload, xsize_t plength, xi32* uid = nullptr,
                        GenPoolTtlHandle ttlcb = nullptr, xui32 ttl = 0);
    Boolean mSetPayload(void* stkpload, void* arg, xsize_t plength, xsize_t argLen,
                        xi32* uid = nullptr, GenPoolTtlArgHandle ttlcb = nullptr, xui32 ttl = 0);
    Boolean mSetPayload(xui32 addr, xi32* uid = nullptr, GenPoolTtlHandle ttlcb = nullptr);
    Boolean mGetPayload(void** payload, xui16* plength, void** arg = nullptr,
                        xui16* length = nullptr);
    Boolean mGetPayload(xui32* addr);
    Boolean mPeekPayload(void** stkpload, xui16* length, xi32 uid = 0, void** arg = nullptr,
                         xui16* argLen = nullptr);
    Boolean mRewind();
    Boolean mNextPayload(void** payload, xui16* plength, void** arg = nullptr,
                         xui16* argLength = nullptr, GenPayloadHead** pHead = nullptr);
    Boolean mCancelPayload(xi32 uid);
    Boolean mGetUId(xi32* uid);
    Boolean mClean();
    Boolean mClone(GenPool** clone, xui32 poolSize);
    Boolean mRebuild(GenPool* clone);
    Boolean mHandleTtl();
    void mSetTtlHandle(GenPoolTtlHandle h) { mTtlHandle = h; }
    void mSetTtlArgHandle(GenPoolTtlArgHandle h) { mTtlArgHandle = h; }
    void mSetMaxTtl(xui16 ttl) { mMaxTTL = ttl; }

    xc8 mLable[16];
    xui32 mRemSpace;
    xui32 mQueueSize;
    xui32 mMaxTTL;
    xui32 mCurPCount;
    xui32 mCurDelPCount;
    xui32 mCurRetPCount;
    xui32 mPoolGrowSize;
    void* mUserPtr;
    Boolean mDoHappenSetPayloadInTic;
    xui32 mDt;
    xui32 mNhc;
    xui16 mMaxArgSize;
    xc8* mLocalBuffer;
    xui32 mMaxGrowSize;
    GenID* mMyID;
    GenUserGrowNotifyFn mGrowNotifyFn;
    Boolean mIsValid;
    Boolean mIsGrow;
    GenPoolTtlHandle mTtlHandle;
    GenPoolTtlArgHandle mTtlArgHandle;
    xc8* mQueue;
    xc8* mTempQueue;
    xui32 mOffset;
    GenPayload mMyPayload;
    GenPayloadHead* mFirstPPtr;
    GenPayloadHead* mLastPPtr;
    GenPayloadHead* mNextPPtr;
    GenPayloadHead* mEndPPtr;
    xui32 mRemRightSpace;
    xui32 mRemLeftSpace;
    xui32 mRemButNotUsed;
    xui16 mMaxHeadArgLen;
    xi32 mMaxProcessingTtlCount;
    Boolean mFirst;
    Boolean mLast;
    Boolean mCthf;
    Boolean mCspf;
    xui32 mMaxPayloadSize;

  private:
    // Books room for a record of s bytes; null when it does not fit as is.
    xc8* mPlace(xui32 s);
    Boolean mAppendPayload(GenPayload** PIndex);
    Boolean mGrowPool();
    Boolean mIndexReArrange();
    Boolean mCopyAttr(GenPool* pool);
    // Writes the record `src` describes at `dst`, a position in the buffer.
    void mCopyPayloadToQueue(GenPayload* dst, GenPayload* src);
    // Removal bookkeeping of the oldest record `cur`: gives the record that
    // becomes the oldest (none when the pool empties) and the size removed.
    void mGetNextPayloadPtr(GenPayload* cur, GenPayload** next, xui32* size);

    Boolean setPrepared(xi32* uid);
    xui32 prepareTtl(xui32 ttl, bool argMode);
    void setEmpty();
    GenPayloadHead* nextOf(GenPayloadHead* h) const;
};

#endif
