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
//
// Appending and taking are inline for the common case, a pool without ids
// or a size limit whose record fits as the buffer stands (the change queue
// appends and takes one small record per change); everything else goes the
// general way out of line, with the same result.
#ifndef VORM_GENPOOL_H
#define VORM_GENPOOL_H

#include "GenType.h"
#include "GenUId.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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
    static const xui32 kRecHeadLen = sizeof(GenPayloadHead);
    // A record's payload and argument, as the getters hand them out.
    static void mRecOut(GenPayloadHead* h, void** payload, xui16* plength, void** arg,
                        xui16* length) {
        if (payload != nullptr)
            *payload = reinterpret_cast<xc8*>(h) + kRecHeadLen;
        if (plength != nullptr)
            *plength = h->mPayloadLength;
        if (h->mIsArg != 0) {
            if (arg != nullptr)
                *arg = reinterpret_cast<xc8*>(h) + h->mArgPtr;
            if (length != nullptr)
                *length = h->mArgLen;
        }
    }
    static xui32 mRecSize(const GenPayloadHead* h) {
        xui32 s = kRecHeadLen + h->mPayloadLength + h->mPayloadPendingInfo;
        if (h->mIsArg != 0)
            s += h->mArgLen + h->mArgPendingInfo;
        return s;
    }
    // Books room for a record of s bytes; null, with nothing changed and no
    // text, when it does not fit as the buffer stands.
    xc8* mPlace(xui32 s);
    Boolean mSetPayloadGeneral(void* stkpload, xsize_t plength, xi32* uid, GenPoolTtlHandle ttlcb,
                               xui32 ttl);
    Boolean mGetPayloadGeneral(void** payload, xui16* plength, void** arg, xui16* length);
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

inline void GenPool::setEmpty() {
    mFirstPPtr = reinterpret_cast<GenPayloadHead*>(mQueue);
    mLastPPtr = reinterpret_cast<GenPayloadHead*>(mQueue);
    mEndPPtr = nullptr;
    if (mQueue == nullptr)
        return;
    mRemSpace = mQueueSize;
    mRemRightSpace = mQueueSize;
    mRemLeftSpace = mQueueSize;
    mRemButNotUsed = 0;
}

inline xc8* GenPool::mPlace(xui32 s) {
    if (s > mRemSpace)
        return nullptr;
    xc8* pos;
    if (mCurPCount == 0) {
        pos = mQueue;
        mFirstPPtr = reinterpret_cast<GenPayloadHead*>(pos);
        mEndPPtr = nullptr;
        mRemButNotUsed = 0;
        mRemLeftSpace = 0;
        mRemRightSpace = mQueueSize - s;
        mRemSpace = mRemRightSpace;
    } else if (mEndPPtr != nullptr) {
        pos = reinterpret_cast<xc8*>(mLastPPtr) + mRecSize(mLastPPtr);
        mRemSpace -= s;
    } else if (s <= mRemRightSpace) {
        pos = reinterpret_cast<xc8*>(mLastPPtr) + mRecSize(mLastPPtr);
        mRemRightSpace -= s;
        mRemSpace -= s;
    } else if (s <= mRemLeftSpace) {
        // Wrap: the tail after the newest record idles until the reader
        // passes it.
        mRemButNotUsed = mRemRightSpace;
        mEndPPtr = mLastPPtr;
        pos = mQueue;
        mRemSpace = mRemLeftSpace - s;
        mRemRightSpace = 0;
        mRemLeftSpace = 0;
    } else {
        return nullptr;
    }
    return pos;
}

inline Boolean GenPool::mSetPayload(void* stkpload, xsize_t plength, xi32* uid,
                                    GenPoolTtlHandle ttlcb, xui32 ttl) {
    if (mMyID == nullptr && mMaxPayloadSize == 0 && plength <= 0xFFFF) {
        const xui32 len = static_cast<xui32>(plength);
        const xui32 pad = (8 - len % 8) % 8;
        xc8* pos = mPlace(kRecHeadLen + len + pad);
        if (pos != nullptr) {
            // The tick state changes only once the record is in.
            xui32 t;
            if (mCurPCount == 0) {
                t = ttl != 0 ? ttl : mMaxTTL;
                mNhc = 0;
            } else {
                t = mCthf == uTrue ? mNhc : 0;
                mNhc = 0;
                mCthf = uFalse;
                mDt = ttl;
            }
            // The head as five words made from the values at hand, stored
            // into the queue and into mMyPayload alike: a head set field by
            // field and then copied as a whole would wait on every record
            // for the narrow stores to leave the store buffer.
            static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "head words");
            static_assert(offsetof(GenPayloadHead, mPayloadPendingInfo) == 2 &&
                              offsetof(GenPayloadHead, mTtlArgHandle) == 16,
                          "head words");
            const xui64 w[2] = {static_cast<xui64>(len) | static_cast<xui64>(pad) << 16 |
                                    static_cast<xui64>(t) << 32,
                                static_cast<xui64>(reinterpret_cast<uintptr_t>(
                                    ttlcb != nullptr ? ttlcb : mTtlHandle))};
            const xui64 zero = 0;
            xc8* heads[2] = {pos, reinterpret_cast<xc8*>(&mMyPayload.mPayloadHead)};
            for (xc8* at : heads) {
                std::memcpy(at, &w[0], 8);
                std::memcpy(at + 8, &w[1], 8);
                std::memcpy(at + 16, &zero, 8);
                std::memcpy(at + 24, &zero, 8);
                std::memcpy(at + 32, &zero, 8);
            }
            mMyPayload.mPayload = stkpload;
            mMyPayload.mArg = nullptr;
            if (stkpload != nullptr && len != 0) {
                xc8* dst = pos + kRecHeadLen;
                const xc8* src = static_cast<const xc8*>(stkpload);
                if (len <= 16 && len % 4 == 0) {
                    // Small records of 32-bit fields (change notices,
                    // addresses) move a field at a time: they were usually
                    // just built that way, and a wider load over several
                    // such stores would wait for them to drain.
                    for (xui32 i = 0; i < len; i += 4) {
                        xui32 f;
                        std::memcpy(&f, src + i, 4);
                        std::memcpy(dst + i, &f, 4);
                    }
                } else {
                    std::memcpy(dst, src, len);
                }
            }
            mLastPPtr = reinterpret_cast<GenPayloadHead*>(pos);
            mCurPCount++;
            mCspf = uTrue;
            return uTrue;
        }
    }
    return mSetPayloadGeneral(stkpload, plength, uid, ttlcb, ttl);
}

inline void GenPool::mGetNextPayloadPtr(GenPayload* cur, GenPayload** next, xui32* size) {
    GenPayloadHead* h = reinterpret_cast<GenPayloadHead*>(cur);
    const xui32 s = mRecSize(h);
    if (size != nullptr)
        *size = s;
    mCurPCount--;
    mRemSpace += s;
    if (mEndPPtr == nullptr) {
        if (mCurPCount == 0) {
            setEmpty();
        } else {
            mFirstPPtr = reinterpret_cast<GenPayloadHead*>(reinterpret_cast<xc8*>(h) + s);
            mRemLeftSpace += s;
        }
    } else if (h == mEndPPtr) {
        // The reader passed the tail: the idle bytes come back and the
        // queue is straight again from the start of the buffer.
        mRemSpace += mRemButNotUsed;
        mRemButNotUsed = 0;
        mFirstPPtr = reinterpret_cast<GenPayloadHead*>(mQueue);
        mEndPPtr = nullptr;
        mRemRightSpace = mRemSpace;
        mRemLeftSpace = 0;
    } else {
        mFirstPPtr = reinterpret_cast<GenPayloadHead*>(reinterpret_cast<xc8*>(h) + s);
    }
    if (next != nullptr)
        *next = mCurPCount != 0 ? reinterpret_cast<GenPayload*>(mFirstPPtr) : nullptr;
}

inline Boolean GenPool::mGetPayload(void** payload, xui16* plength, void** arg, xui16* length) {
    if (mCurPCount == 0 || mMyID != nullptr)
        return mGetPayloadGeneral(payload, plength, arg, length);
    GenPayloadHead* h = mFirstPPtr;
    mRecOut(h, payload, plength, arg, length);
    const xui32 ttl = h->mTtl;
    GenPayload* next = nullptr;
    mGetNextPayloadPtr(reinterpret_cast<GenPayload*>(h), &next, nullptr);
    // The new oldest keeps its expiry time.
    if (next != nullptr)
        reinterpret_cast<GenPayloadHead*>(next)->mTtl += ttl;
    return uTrue;
}

#endif
