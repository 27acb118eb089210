// Payload pool: ring buffer of byte records (see GenPool.h).
//
// Shapes of the ring. Straight: the records run from mFirstPPtr to
// mLastPPtr without passing the end of the buffer, with mRemLeftSpace free
// bytes before the oldest and mRemRightSpace after the newest. Wrapped: the
// records run from mFirstPPtr to mEndPPtr's record, then from the start of
// the buffer to mLastPPtr; the mRemButNotUsed bytes after mEndPPtr's record
// lie idle until the reader passes it, and mRemSpace is the gap between the
// newest record and the oldest.
#include "GenPool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const xui32 kHeadLen = sizeof(GenPayloadHead);
// Ceiling that mGrowPool holds mQueueSize to; the starting size given to the constructor is not
// compared with it.
const xui32 kMaxGrowSize = 65536000;
const xsize_t kMaxFieldLen = 0xFFFF; // the head's 16-bit length fields

// Bytes needed to bring len up to a multiple of 8, so that whatever follows starts on an 8-byte
// step: 13 gives 8 - 5 = 3, and 16 gives 0.
xui32 pad8(xui32 len) {
    return (len % 8) != 0 ? 8 - (len % 8) : 0;
}

GenPayloadHead* asHead(void* p) {
    return static_cast<GenPayloadHead*>(p);
}
xc8* bytesOf(GenPayloadHead* h) {
    return reinterpret_cast<xc8*>(h);
}

// Refuses a length the 16-bit head field cannot hold.
bool lengthFits(xsize_t len) {
    if (len <= kMaxFieldLen)
        return true;
    // The message prints with %d, so a length beyond the largest xi32 is shown as 0x7FFFFFFF
    // instead of turning negative.
    xsize_t shown = len > 0x7FFFFFFF ? 0x7FFFFFFF : len;
    genErrSet("Invalid payload lengthInput payload length(%d), Max payload length(%d)",
              static_cast<xi32>(shown), static_cast<xi32>(kMaxFieldLen));
    return false;
}

} // namespace

// Callers must look at mIsValid: it turns uTrue only in the last statement, so an early return
// leaves an object that exists but is not ready for use. Zero arguments pick defaults: 100 for
// size and maxProcessingTtlCount, 10 for ttl. A zero growsize means a buffer of fixed size.
GenPool::GenPool(xui32 size, xui32 ttl, xui32 growsize, xui32 uidsize, xi32 uidGrowNum,
                 xi32 maxProcessingTtlCount, const xc8* lable, xui16 maxArgLen,
                 GenUserGrowNotifyFn growNotifyFn, xui32 maxPayloadSize)
    : mRemSpace(0), mQueueSize(0), mMaxTTL(0), mCurPCount(0), mCurDelPCount(0), mCurRetPCount(0),
      mPoolGrowSize(0), mUserPtr(nullptr), mDoHappenSetPayloadInTic(uFalse), mDt(0), mNhc(0),
      mMaxArgSize(0), mLocalBuffer(nullptr), mMaxGrowSize(kMaxGrowSize), mMyID(nullptr),
      mGrowNotifyFn(nullptr), mIsValid(uFalse), mIsGrow(uFalse), mTtlHandle(nullptr),
      mTtlArgHandle(nullptr), mQueue(nullptr), mTempQueue(nullptr), mOffset(0), mMyPayload(),
      mFirstPPtr(nullptr), mLastPPtr(nullptr), mNextPPtr(nullptr), mEndPPtr(nullptr),
      mRemRightSpace(0), mRemLeftSpace(0), mRemButNotUsed(0), mMaxHeadArgLen(0),
      mMaxProcessingTtlCount(0), mFirst(uFalse), mLast(uFalse), mCthf(uFalse), mCspf(uFalse),
      mMaxPayloadSize(0) {
    mLable[0] = 0;
    mMaxProcessingTtlCount = maxProcessingTtlCount != 0 ? maxProcessingTtlCount : 100;
    mQueueSize = size != 0 ? size : 100;
    if (growsize != 0) {
        mIsGrow = uTrue;
        mPoolGrowSize = growsize;
    }
    mMaxHeadArgLen = maxArgLen;
    mMaxTTL = ttl != 0 ? ttl : 10;
    mMaxPayloadSize = maxPayloadSize;

    mQueue = static_cast<xc8*>(std::calloc(mQueueSize, 1));
    if (mQueue == nullptr) {
        // Nothing can be placed in a pool without a buffer.
        mIsGrow = uFalse;
        genErrSet("malloc(mQueueSize(%d)) return NULL", mQueueSize);
        return;
    }
    setEmpty();

    // The name field holds 15 characters: longer names are cut there.
    if (lable != nullptr && lable[0] != 0)
        std::snprintf(mLable, sizeof(mLable), "GenPool_%s", lable);
    else
        std::snprintf(mLable, sizeof(mLable), "GenPool");

    // mHandleTtl copies an expired record here before calling its handler, and setPrepared refuses
    // records longer than maxPayloadSize, so this length is enough. With 0 there is no such buffer
    // and mHandleTtl refuses to run.
    if (maxPayloadSize != 0) {
        mLocalBuffer = static_cast<xc8*>(std::malloc(maxPayloadSize));
        if (mLocalBuffer == nullptr) {
            genErrSet("mLocalBuffer is NULL");
            return;
        }
    }
    if (uidsize != 0) {
        // A negative uidGrowNum hands uidsize itself on as the growth step.
        xi32 step = uidGrowNum < 0 ? static_cast<xi32>(uidsize) : uidGrowNum;
        mMyID = new (std::nothrow) GenID(1, uidsize, mLable, step, nullptr, nullptr, nullptr);
        if (mMyID == nullptr || mMyID->mIsValid != uTrue) {
            genErrSet("new GenID(1,%d) is Not Valid", uidsize);
            return;
        }
    }
    mGrowNotifyFn = growNotifyFn;
    mIsValid = uTrue;
}

GenPool::~GenPool() {
    std::free(mQueue);
    std::free(mTempQueue);
    std::free(mLocalBuffer);
    delete mMyID;
}

// Steps from a record to the one queued after it. mEndPPtr's record is the last one before the
// wrap, so its successor lies at the start of the buffer; otherwise the successor follows
// directly. Callers must stop at mLastPPtr, because what lies behind the newest record is not a
// record.
GenPayloadHead* GenPool::nextOf(GenPayloadHead* h) const {
    if (mEndPPtr != nullptr && h == mEndPPtr)
        return asHead(mQueue);
    return asHead(bytesOf(h) + mRecSize(h));
}

// Lays the staged record out in the ring as head, payload, padding and argument. The caller must
// already have found mRecSize bytes of room at dst.
void GenPool::mCopyPayloadToQueue(GenPayload* dst, GenPayload* src) {
    GenPayloadHead* d = asHead(dst);
    const GenPayloadHead& s = src->mPayloadHead;
    *d = s;
    d->mRsvd = 0;
    if (s.mIsArg == 0) {
        d->mArgLen = 0;
        d->mIsArg = 0;
        d->mArgPendingInfo = 0;
        d->mArgPtr = 0;
    }
    if (src->mPayload != nullptr && s.mPayloadLength != 0)
        std::memcpy(bytesOf(d) + kHeadLen, src->mPayload, s.mPayloadLength);
    if (s.mIsArg != 0) {
        // An offset from the head rather than an address, so it stays right when growth moves the
        // record or mHandleTtl copies it out. A 13-byte payload with 3 bytes of padding puts the
        // argument at kHeadLen + 16.
        d->mArgPtr = kHeadLen + s.mPayloadLength + s.mPayloadPendingInfo;
        if (src->mArg != nullptr && s.mArgLen != 0)
            std::memcpy(bytesOf(d) + d->mArgPtr, src->mArg, s.mArgLen);
    }
}

// Asks mPlace for a spot for the record staged in mMyPayload and copies it there. uFalse means
// that no spot was found; setPrepared then grows the pool and calls again.
Boolean GenPool::mAppendPayload(GenPayload** PIndex) {
    const xui32 s = mRecSize(&mMyPayload.mPayloadHead);
    xc8* pos = mPlace(s);
    if (pos == nullptr) {
        // Enough free bytes in total do not mean one gap that is long enough: with 40 free before
        // the oldest record and 40 after the newest, a record of 64 still has no place.
        if (s > mRemSpace)
            genErrSet("tRealPL(%d)>mRemSpace(%d)", s, mRemSpace);
        else
            genErrSet("Queue is FULL for mFirstPPtr <= mLastPPtr");
        return uFalse;
    }
    GenPayload* at = reinterpret_cast<GenPayload*>(pos);
    mCopyPayloadToQueue(at, &mMyPayload);
    mLastPPtr = asHead(pos);
    mCurPCount++;
    if (PIndex != nullptr)
        *PIndex = at;
    return uTrue;
}

// One growth step without copying the queue: the allocator enlarges the
// buffer (in place, or by remapping its pages when it is large), so records
// keep their offsets. Only a wrapped queue moves bytes: its older part goes
// to the new end of the buffer, and the ring stays wrapped.
Boolean GenPool::mGrowPool() {
    xui32 s = mRecSize(&mMyPayload.mPayloadHead);
    // Summed in 64 bits, so the result cannot wrap around and slip under the limit.
    xui64 newSize = static_cast<xui64>(mQueueSize) + mPoolGrowSize;
    if (newSize > mMaxGrowSize) {
        genErrSet("[GenPool::mSetPayload] Grow Fail QSize*2(%d)tlength(%d)",
                  static_cast<xi32>(mQueueSize * 2), s);
        return uFalse;
    }
    const xui32 oldSize = mQueueSize;
    const xui32 step = static_cast<xui32>(newSize - oldSize);
    // Offsets as plain numbers: nothing of the old block is touched after
    // the realloc.
    const uintptr_t oldAt = reinterpret_cast<uintptr_t>(mQueue);
    const size_t firstOff = reinterpret_cast<uintptr_t>(mFirstPPtr) - oldAt;
    const size_t lastOff = reinterpret_cast<uintptr_t>(mLastPPtr) - oldAt;
    const bool wrapped = mCurPCount != 0 && mEndPPtr != nullptr;
    const size_t endOff = wrapped ? reinterpret_cast<uintptr_t>(mEndPPtr) - oldAt : 0;
    xc8* q = static_cast<xc8*>(std::realloc(mQueue, newSize));
    if (q == nullptr) {
        genErrSet("mTempQueue is NULL"); // the queue stays as it was
        return uFalse;
    }
    // realloc leaves the added bytes undefined, while the constructor's calloc had zeroed the
    // original ones.
    std::memset(q + oldSize, 0, step);
    const bool moved = reinterpret_cast<uintptr_t>(q) != oldAt;
    mQueue = q;
    mQueueSize = static_cast<xui32>(newSize);
    if (mCurPCount == 0) {
        setEmpty();
    } else if (!wrapped) {
        mFirstPPtr = asHead(q + firstOff);
        mLastPPtr = asHead(q + lastOff);
        mRemRightSpace += step;
        mRemSpace += step;
    } else {
        // The size of mEndPPtr's record has to be read before the memmove, which may overwrite
        // that record. Example: a queue of 1000 grows by 200, the oldest record is at 600, and
        // mEndPPtr's record is at 900 with 60 bytes. Then endEnd is 960, olderLen 360 and newFirst
        // 840, and mEndPPtr lands at 840 + 300 = 1140. Source and target overlap, hence memmove
        // and not memcpy.
        const size_t endEnd = endOff + mRecSize(asHead(q + endOff));
        const size_t olderLen = endEnd - firstOff;
        const size_t newFirst = mQueueSize - olderLen;
        std::memmove(q + newFirst, q + firstOff, olderLen);
        mFirstPPtr = asHead(q + newFirst);
        mEndPPtr = asHead(q + newFirst + (endOff - firstOff));
        mLastPPtr = asHead(q + lastOff);
        // The idle tail joins the gap, because the older part now ends exactly at the buffer's
        // end. In the example above the gap gains 200 + 40 bytes: with the newest record ending at
        // 500 it goes from 100 to 340.
        mRemSpace += step + mRemButNotUsed;
        mRemButNotUsed = 0;
    }
    mNextPPtr = nullptr; // a walk does not survive the step
    if (mGrowNotifyFn != nullptr)
        mGrowNotifyFn(this, static_cast<xi32>(oldSize));
    // mMyID maps ids to record addresses, which change when the block moved or the older part was
    // shifted. A straight ring enlarged in place keeps its addresses and needs no walk.
    if (mMyID != nullptr && (moved || wrapped))
        mIndexReArrange();
    return uTrue;
}

// Binds the id of each queued record to its present address, walking from oldest to newest. A
// failing mModify is remembered but does not end the walk, so the remaining ids are still rebound.
Boolean GenPool::mIndexReArrange() {
    GenPayloadHead* h = mFirstPPtr;
    Boolean ok = uTrue;
    for (xui32 n = 0; n < mCurPCount; n++) {
        GenPayload* at = reinterpret_cast<GenPayload*>(h);
        if (mMyID->mModify(h->mUId, &at) != uTrue)
            ok = uFalse;
        if (n + 1 < mCurPCount)
            h = nextOf(h);
    }
    return ok;
}

// Works out the mTtl to store, which for a queued record is a delay relative to the record before
// it; mHandleTtl counts down only the oldest. Example with mMaxTTL 10: the first record gets 10.
// Three ticks later it holds 7 and mNhc is 3, so a second record stores 3. It expires 7 + 3 = 10
// ticks after its own append. The ttl argument sets the delay only in an empty pool.
inline xui32 GenPool::prepareTtl(xui32 ttl, bool argMode) {
    xui32 t = 0;
    if (mCurPCount == 0) {
        t = ttl != 0 ? ttl : mMaxTTL;
        mNhc = 0;
        return t;
    }
    if (argMode && mCthf == uTrue && mDoHappenSetPayloadInTic != uFalse) {
        // With uTrue, the first append after a tick starts again from mMaxTTL. Any other nonzero
        // setting stores mDt, which a tick resets to 0, and lets mNhc and mCthf run on.
        if (mDoHappenSetPayloadInTic == uTrue) {
            t = mMaxTTL;
            mNhc = 0;
            mCthf = uFalse;
        } else {
            t = mDt;
        }
    } else {
        t = mCthf == uTrue ? mNhc : 0;
        mNhc = 0;
        mCthf = uFalse;
    }
    mDt = ttl;
    return t;
}

// Places mMyPayload: id, size limit, append with growth, id binding.
Boolean GenPool::setPrepared(xi32* uid) {
    xi32 id = 0;
    // The id is only picked here. It is bound after the append, since the record's address is not
    // known earlier and growth may still move the buffer. Pools without mMyID store id 0.
    if (mMyID != nullptr) {
        mMyID->mGetNextEntryId(&id);
        if (id < mMyID->mMinBucketIndex || id > mMyID->mMaxBucketIndex) {
            genErrSet("Invalid Range from mMyID->mGetNextEntryId()(%d)/(%d,%d)", id,
                      mMyID->mMinBucketIndex, mMyID->mMaxBucketIndex);
            return uFalse;
        }
    }
    mMyPayload.mPayloadHead.mUId = id;
    xui32 s = mRecSize(&mMyPayload.mPayloadHead);
    if (mMaxPayloadSize != 0 && s > mMaxPayloadSize) {
        genErrSet("Invalid payload lengthInput payload length(%d), Max payload length(%d)", s,
                  mMaxPayloadSize);
        return uFalse;
    }
    GenPayload* at = nullptr;
    // Each round adds mPoolGrowSize bytes, so a large record may take several. The loop ends when
    // the record fits, or when growth is off, fails or reaches mMaxGrowSize.
    while (mAppendPayload(&at) != uTrue) {
        if (mIsGrow != uTrue) {
            genErrSet("Grow Flag is uFalse");
            return uFalse;
        }
        if (mGrowPool() != uTrue)
            return uFalse;
    }
    mCspf = uTrue;
    if (mMyID != nullptr) {
        if (mMyID->mSet(id, &at) == nullptr) {
            genErrSet("[GenPool::mSetPayload] mMyID->mSet(%d) Fail", id);
            return uFalse;
        }
        if (uid != nullptr)
            *uid = id;
    }
    return uTrue;
}

// Everything the inline append does not take: ids, a size limit, a length
// the head cannot hold, growth.
Boolean GenPool::mSetPayloadGeneral(void* stkpload, xsize_t plength, xi32* uid,
                                    GenPoolTtlHandle ttlcb, xui32 ttl) {
    // Must come before the cast to 16 bits: a length of 70000 would otherwise be stored as 4464.
    if (!lengthFits(plength))
        return uFalse;
    const xui16 len = static_cast<xui16>(plength);
    const xui16 pad = static_cast<xui16>(pad8(len));
    const GenPoolTtlHandle cb = ttlcb != nullptr ? ttlcb : mTtlHandle;
    // prepareTtl changes these three fields before it is known whether the record will fit, so
    // they are kept for the way back.
    xui32 nhc = mNhc, dt = mDt;
    Boolean cthf = mCthf;
    GenPayloadHead& h = mMyPayload.mPayloadHead;
    // mMyPayload is reused for each append; the reset removes argument fields left by the record
    // before.
    h = GenPayloadHead();
    h.mPayloadLength = len;
    h.mPayloadPendingInfo = pad;
    h.mTtl = prepareTtl(ttl, false);
    h.mTtlHandle = cb;
    h.mTtlArgHandle = nullptr;
    mMyPayload.mPayload = stkpload;
    mMyPayload.mArg = nullptr;
    if (setPrepared(uid) == uTrue)
        return uTrue;
    // A refused record leaves the tick state as it was.
    mNhc = nhc;
    mDt = dt;
    mCthf = cthf;
    return uFalse;
}

// Stores a payload together with an argument. When mMaxHeadArgLen is 0 the argument is dropped and
// the payload is stored alone; an argLen above the limit refuses the whole record. Only the
// argument form of the handler is set, so mHandleTtl makes one call for the record.
Boolean GenPool::mSetPayload(void* stkpload, void* arg, xsize_t plength, xsize_t argLen, xi32* uid,
                             GenPoolTtlArgHandle ttlcb, xui32 ttl) {
    if (!lengthFits(plength))
        return uFalse;
    bool withArg = mMaxHeadArgLen != 0;
    if (withArg && argLen > mMaxHeadArgLen)
        return uFalse;
    xui32 nhc = mNhc, dt = mDt;
    Boolean cthf = mCthf;
    GenPayloadHead& h = mMyPayload.mPayloadHead;
    h = GenPayloadHead();
    h.mPayloadLength = static_cast<xui16>(plength);
    h.mPayloadPendingInfo = static_cast<xui16>(pad8(h.mPayloadLength));
    if (withArg) {
        h.mIsArg = 1;
        h.mArgLen = static_cast<xui16>(argLen);
        h.mArgPendingInfo = static_cast<xui16>(pad8(h.mArgLen));
    }
    h.mTtl = prepareTtl(ttl, true);
    h.mTtlHandle = nullptr;
    h.mTtlArgHandle = ttlcb != nullptr ? ttlcb : mTtlArgHandle;
    mMyPayload.mPayload = stkpload;
    mMyPayload.mArg = withArg ? arg : nullptr;
    if (setPrepared(uid) == uTrue)
        return uTrue;
    mNhc = nhc;
    mDt = dt;
    mCthf = cthf;
    return uFalse;
}

Boolean GenPool::mSetPayload(xui32 addr, xi32* uid, GenPoolTtlHandle ttlcb) {
    // The record holds a copy of the value, so taking the address of the parameter is fine. The
    // xui32 form of mGetPayload reads it back.
    return mSetPayload(&addr, sizeof(addr), uid, ttlcb, 0);
}

Boolean GenPool::mGetPayloadGeneral(void** payload, xui16* plength, void** arg, xui16* length) {
    if (mCurPCount == 0) {
        genErrSet("mCurPCount == 0");
        return uFalse;
    }
    GenPayloadHead* h = mFirstPPtr;
    // The id is released before the record leaves the ring, so no id can lead to space that is
    // reused. If that fails, the record stays queued.
    if (mMyID != nullptr && mMyID->mReset(h->mUId) != uTrue)
        return uFalse;
    mRecOut(h, payload, plength, arg, length);
    // Fetched before the removal, while the record still counts as queued. With 7 ticks left here
    // and a relative delay of 3 in the next record, that one must end up with 10, or it would
    // expire 7 ticks early.
    xui32 ttl = h->mTtl;
    GenPayload* next = nullptr;
    mGetNextPayloadPtr(reinterpret_cast<GenPayload*>(h), &next, nullptr);
    // The new oldest keeps its expiry time.
    if (next != nullptr)
        asHead(next)->mTtl += ttl;
    return uTrue;
}

Boolean GenPool::mGetPayload(xui32* addr) {
    if (addr == nullptr)
        return uFalse;
    void* p = nullptr;
    xui16 len = 0;
    if (mGetPayload(&p, &len) != uTrue)
        return uFalse;
    *addr = 0;
    // At most sizeof(*addr) bytes are taken: a shorter payload leaves the other bytes zero, a
    // longer one is cut. Either way the record is gone from the queue.
    std::memcpy(addr, p, len < sizeof(*addr) ? len : sizeof(*addr));
    return uTrue;
}

// Looks at a record without removing it: the oldest for uid 0, otherwise the one bound to uid. The
// returned pointers lead into the ring, so they hold only until the record is removed or the pool
// grows.
Boolean GenPool::mPeekPayload(void** stkpload, xui16* length, xi32 uid, void** arg, xui16* argLen) {
    if (mCurPCount == 0) {
        genErrSet("mCurPCount==0");
        return uFalse;
    }
    GenPayloadHead* h = mFirstPPtr;
    if (uid != 0) {
        if (mMyID == nullptr)
            return uFalse;
        if (mMyID->mIsUsed(uid) != uTrue) {
            // The old text is copied first because genErrSet writes to errorData, and the message
            // would otherwise be built from the buffer it is overwriting.
            xc8 before[sizeof(errorData.string)];
            std::memcpy(before, errorData.string, sizeof(before));
            before[sizeof(before) - 1] = 0;
            genErrSet("mMyID->mIsUsed Fail (%s)", before);
            return uFalse;
        }
        GenPayload** at = nullptr;
        if (mMyID->mFind(uid, &at) != uTrue)
            return uFalse;
        h = asHead(*at);
    }
    if (stkpload != nullptr)
        *stkpload = bytesOf(h) + kHeadLen;
    if (length != nullptr)
        *length = h->mPayloadLength;
    // Without an argument, arg and argLen are left as they were, so callers should preset them.
    if (h->mIsArg != 0) {
        if (arg != nullptr)
            *arg = bytesOf(h) + h->mArgPtr;
        if (argLen != nullptr)
            *argLen = h->mArgLen;
    }
    return uTrue;
}

// Starts a walk at the oldest record. It is needed before the first mNextPayload and again after
// growth, which clears mNextPPtr.
Boolean GenPool::mRewind() {
    if (mCurPCount == 0) {
        genErrSet("mCurPCount == 0");
        return uFalse;
    }
    mNextPPtr = mFirstPPtr;
    mOffset = 0;
    mFirst = uFalse;
    mLast = uFalse;
    return uTrue;
}

// Hands out the walk's current record and moves on; nothing leaves the queue. The end of the walk
// is reported like an error, so a loop that runs to the end leaves an error text behind.
Boolean GenPool::mNextPayload(void** payload, xui16* plength, void** arg, xui16* argLength,
                              GenPayloadHead** pHead) {
    if (mCurPCount == 0 || mLast == uTrue || mNextPPtr == nullptr) {
        genErrSet("mCurPCount==0 || mLast = uTrue");
        return uFalse;
    }
    GenPayloadHead* h = mNextPPtr;
    mRecOut(h, payload, plength, arg, argLength);
    if (pHead != nullptr)
        *pHead = h;
    mFirst = uTrue;
    mOffset++;
    // The newest record has no successor to step to, so the walk is marked as finished instead.
    if (h == mLastPPtr)
        mLast = uTrue;
    else
        mNextPPtr = nextOf(h);
    return uTrue;
}

Boolean GenPool::mCancelPayload(xi32 uid) {
    if (mMyID == nullptr)
        return uFalse;
    if (mMyID->mIsUsed(uid) != uTrue)
        return uFalse;
    GenPayload** at = nullptr;
    if (mMyID->mFind(uid, &at) != uTrue || at == nullptr || *at == nullptr) {
        genErrSet("mMyID -> mFind(%d) return NULL", uid);
        return uFalse;
    }
    // Only the handler goes. The record keeps its place and its mTtl, because the delays of later
    // records build on it.
    asHead(*at)->mTtlHandle = nullptr;
    return uTrue;
}

Boolean GenPool::mGetUId(xi32* uid) {
    if (uid == nullptr || mFirstPPtr == nullptr)
        return uFalse;
    *uid = mFirstPPtr->mUId;
    return uTrue;
}

// Empties the pool but keeps its configuration: handlers, limits and a buffer size reached by
// growth all stay. The ids are cleared along with the records they point to.
Boolean GenPool::mClean() {
    if (mQueue != nullptr)
        std::memset(mQueue, 0, mQueueSize);
    if (mMyID != nullptr)
        mMyID->mClean();
    setEmpty();
    mCurPCount = 0;
    mCurDelPCount = 0;
    mCurRetPCount = 0;
    mNextPPtr = nullptr;
    mOffset = 0;
    mFirst = uFalse;
    mLast = uFalse;
    mDt = 0;
    mNhc = 0;
    mCthf = uFalse;
    mCspf = uFalse;
    return uTrue;
}

// Copies from this pool into the one passed in.
Boolean GenPool::mCopyAttr(GenPool* pool) {
    if (pool == nullptr) {
        genErrSet("Invalid Null Argument");
        return uFalse;
    }
    pool->mTtlHandle = mTtlHandle;
    pool->mTtlArgHandle = mTtlArgHandle;
    pool->mUserPtr = mUserPtr;
    pool->mDoHappenSetPayloadInTic = mDoHappenSetPayloadInTic;
    return uTrue;
}

// Appends the records to clone from oldest to newest, using this pool's own walk, so a walk in
// progress is lost. The uids are not carried over. On failure clone keeps what was appended so
// far.
Boolean GenPool::mRebuild(GenPool* clone) {
    if (clone == nullptr) {
        genErrSet("<GenPool::mRebuild> Fail!!");
        return uFalse;
    }
    if (mRewind() != uTrue)
        return uTrue; // nothing queued
    void* p = nullptr;
    void* arg = nullptr;
    xui16 len = 0;
    xui16 argLen = 0;
    GenPayloadHead* h = nullptr;
    while (mNextPayload(&p, &len, &arg, &argLen, &h) == uTrue) {
        Boolean ok;
        if (h->mIsArg != 0)
            ok = clone->mSetPayload(p, arg, len, argLen, nullptr, h->mTtlArgHandle, h->mTtl);
        else
            ok = clone->mSetPayload(p, len, nullptr, h->mTtlHandle, h->mTtl);
        if (ok != uTrue) {
            genErrSet("<GenPool::mRebuildmSetPayload() Fail");
            return uFalse;
        }
    }
    return uTrue;
}

// The caller owns the new pool. *clone is set before the checks on it, so even after uFalse it can
// hold a pool that has to be deleted; a refusal before the allocation leaves *clone unchanged.
Boolean GenPool::mClone(GenPool** clone, xui32 poolSize) {
    if (clone == nullptr) {
        genErrSet("Invalid Null Argument");
        return uFalse;
    }
    // 0 asks for the current size, which always holds what is queued.
    xui32 size = poolSize != 0 ? poolSize : mQueueSize;
    // In a wrapped ring this includes the idle bytes at the end, as mRemSpace leaves them out.
    xui32 inUse = mQueueSize - mRemSpace;
    if (size < inUse) {
        genErrSet("clone pool size > [%u]", inUse);
        return uFalse;
    }
    xui32 uidSize = mMyID != nullptr ? mMyID->mMaxBucketNum : 0;
    xi32 uidGrow = mMyID != nullptr ? static_cast<xi32>(mMyID->mGrowNum) : 0;
    // The final 0 gives the clone no record size limit and no mLocalBuffer.
    GenPool* p = new (std::nothrow)
        GenPool(size, mMaxTTL, mPoolGrowSize, uidSize, uidGrow, mMaxProcessingTtlCount, mLable,
                mMaxHeadArgLen, mGrowNotifyFn, 0);
    *clone = p;
    if (p == nullptr || p->mIsValid != uTrue)
        return uFalse;
    mCopyAttr(p);
    return mRebuild(p);
}

// Runs one tick: counts the oldest record down, then removes expired records and calls their
// handlers. An empty pool does not advance the tick state.
Boolean GenPool::mHandleTtl() {
    if (mMaxPayloadSize == 0) {
        genErrSet("mMaxPayloadSize setted zero");
        return uFalse;
    }
    if (mCurPCount == 0)
        return uTrue;
    mNhc++;
    mCthf = uTrue;
    mDt = 0;
    mCurDelPCount = 0;
    GenPayloadHead* h = mFirstPPtr;
    // A record that is already at 0 was left over by the call limit of an earlier tick and is
    // handled at once.
    if (h->mTtl != 0) {
        h->mTtl--;
        if (h->mTtl != 0)
            return uTrue;
    }
    xi32 calls = 0;
    do {
        // A negative mMaxProcessingTtlCount lifts the limit. Only mTtlHandle calls are counted.
        if (mMaxProcessingTtlCount >= 0 && calls > mMaxProcessingTtlCount)
            break;
        h = mFirstPPtr;
        xui32 s = mRecSize(h);
        if (s > mMaxPayloadSize) {
            genErrSet("Invalid payload lengthInput payload length(%d), Max payload length(%d)", s,
                      mMaxPayloadSize);
            return uFalse;
        }
        if (mMyID != nullptr && mMyID->mReset(h->mUId) != uTrue) {
            xc8 before[sizeof(errorData.string)];
            std::memcpy(before, errorData.string, sizeof(before));
            before[sizeof(before) - 1] = 0;
            genErrSet("%smMyID->mReset(%d) Fail", before, h->mUId);
            return uFalse;
        }
        // Handlers get a copy: they may append, which can reuse the space.
        std::memcpy(mLocalBuffer, h, s);
        // Removed before the handlers run, so they see a queue without this record. Its mTtl is 0
        // here, so there is nothing to add to the next one, unlike in mGetPayloadGeneral.
        mGetNextPayloadPtr(reinterpret_cast<GenPayload*>(h), nullptr, nullptr);
        mCurDelPCount++;
        GenPayloadHead* c = asHead(mLocalBuffer);
        void* payload = mLocalBuffer + kHeadLen;
        if (c->mTtlHandle != nullptr) {
            c->mTtlHandle(payload, c->mPayloadLength, this);
            calls++;
        }
        if (c->mTtlArgHandle != nullptr) {
            void* arg = c->mIsArg != 0 ? mLocalBuffer + c->mArgPtr : nullptr;
            c->mTtlArgHandle(payload, c->mPayloadLength, arg, c->mIsArg != 0 ? c->mArgLen : 0,
                             this);
        }
    } while (mCurPCount > 0 && mFirstPPtr->mTtl == 0);
    return uTrue;
}
