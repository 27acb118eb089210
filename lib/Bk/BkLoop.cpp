// Loop connections: a queue per connection and one world timer, first the
// establish timer (10 ms, then every 500 ms until it manages to hand over),
// then the delivery timer (period 0, enabled only while messages wait).
#include "BkLoop.h"
#include "BkLog.h"
#include "BkWorld.h"
#include "BkWorldInt.h"
#include "ULog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Carries messages from a sender to a read callback inside one event world. mSend only queues a
// message and enables the timer; the read callback runs later, from the world's timer call, with
// one message per call. A request builds the connection and registers the establish timer,
// mMakeConnected swaps that for the delivery timer, and mReadMsg then drains the queue.
// mSensorTimer holds whichever of the two timers is current. Terminate, destroy, the destructor
// and the failure paths all go through mRelease, which may run more than once. A callback may end
// its own connection, which mInRead, mTermPending and mIsValid keep track of.
#define BKLOOP_TRACE_BEGIN(name) BKLOG(LOG_DEB3, "< %s > begin", name)
#define BKLOOP_TRACE_END(name) BKLOG(LOG_DEB3, "< %s > end", name)

static const char* const kDefaultName = "bkLoopConn";

// A constructor cannot return mInit's result, so mIsValid carries it: whoever creates a connection
// must test mIsValid before using it.
BkLoopConn::BkLoopConn(BkLoopConnHandleRead handleRead, BkLoopConnHandleEvent handleEvent,
                       const char* name, xui32 queueLen, xui32 grow)
    : mSensorTimer(nullptr), mGenPool(nullptr), mState(bkLoopConnState_INIT), mHandleRead(nullptr),
      mHandleEvent(nullptr), mIsValid(uFalse), mUserPtr(nullptr), mWorld(nullptr), mInRead(uFalse),
      mTermPending(uFalse), mReadCopy(nullptr), mReadCopyLen(0) {
    mName[0] = 0;
    mInit(handleRead, handleEvent, name, queueLen, grow);
}

// Releasing with the event on means that deleting a connection that is still valid reports ABORT.
// After mTerm, mDestroy or an earlier mRelease that succeeded, the state is ABORT already and no
// second event goes out.
BkLoopConn::~BkLoopConn() {
    BKLOOP_TRACE_BEGIN("~BkLoopConn()");
    mRelease(uTrue);
    std::free(mReadCopy);
    mReadCopy = nullptr;
    BKLOOP_TRACE_END("~BkLoopConn()");
}

BkRtn BkLoopConn::mInit(BkLoopConnHandleRead handleRead, BkLoopConnHandleEvent handleEvent,
                        const char* name, xui32 queueLen, xui32 grow) {
    BKLOOP_TRACE_BEGIN("mInit");
    mIsValid = uFalse;
    std::memset(mName, 0, sizeof(mName));

    // A null and an empty name both get the default, so the queue's label, which growNotifyFn
    // prints, is not blank.
    const char* n = (name != nullptr && name[0] != 0) ? name : kDefaultName;
    size_t len = std::strlen(n);
    if (len > BK_LOOP_NAME_LEN)
        BKLOG(LOG_MIN, "name is too long(%d). so cut[%s]", (int)len, n);
    std::snprintf(mName, sizeof(mName), "%s", n);

    mSensorTimer = nullptr;
    mState = bkLoopConnState_INIT;
    mHandleRead = handleRead;
    mHandleEvent = handleEvent;

    // The pool takes the connection's name as its label and growNotifyFn as its callback. mName
    // therefore has to be filled in before this line.
    mGenPool = new (std::nothrow) GenPool(queueLen, 0, grow, 0, 0, 0, mName, 0, growNotifyFn, 0);
    if (mGenPool == nullptr || mGenPool->mIsValid != uTrue) {
        BKLOG(LOG_MIN, "mGenPool = new GenPool(queueLen(%d),grow(%d))", (int)queueLen, (int)grow);
        // One branch serves both failures: deleting a null pointer does nothing, and a pool that
        // was created but is not valid is freed. mIsValid is still uFalse here, which is how the
        // constructor's caller learns of it.
        delete mGenPool;
        mGenPool = nullptr;
        BKLOOP_TRACE_END("mInit");
        return bkRtn_NOTALLOC;
    }
    mUserPtr = nullptr;
    mWorld = nullptr;
    mIsValid = uTrue;
    BKLOOP_TRACE_END("mInit");
    return bkRtn_SUCCESS;
}

// With a null argument the result is bkRtn_BADARG and *ppConn is not written. A connection that
// could not be built also gives bkRtn_BADARG, a timer that could not be registered gives
// bkRtn_NOTALLOC, and both set *ppConn to null. Success means only that the establish timer is
// running: CONNECTED is reported later, from the world's timer call.
BkRtn BkLoopConn::sRequestConnection(BkWorld* pWorld, BkLoopConnHandleRead handleRead,
                                     BkLoopConnHandleEvent handleEvent, BkLoopConn** ppConn,
                                     BkLoopOpt* opt) {
    BKLOOP_TRACE_BEGIN("sRequestConnection");
    BkRtn rtn = bkRtn_SUCCESS;
    if (pWorld == nullptr || ppConn == nullptr || opt == nullptr) {
        rtn = bkRtn_BADARG;
    } else {
        BkLoopConn* conn = new (std::nothrow)
            BkLoopConn(handleRead, handleEvent, opt->mName, opt->mQueueLen, opt->mGrow);
        if (conn == nullptr || conn->mIsValid != uTrue) {
            // A failed request leaves nothing behind for the caller to free.
            BKLOG(LOG_MIN, "new BkLoopConn fail");
            delete conn;
            *ppConn = nullptr;
            rtn = bkRtn_BADARG;
        } else {
            *ppConn = conn;
            // Set after construction because mInit clears both fields. The world must be in place
            // before mEstablish, which registers the timer with it.
            conn->mUserPtr = opt->userPtr;
            conn->mWorld = pWorld;
            if (conn->mEstablish() != bkRtn_SUCCESS) {
                BKLOG(LOG_MIN, "conn->mEstablish fail");
                conn->mState = bkLoopConnState_ABORT; // no event for a failed request
                delete conn;
                *ppConn = nullptr;
                rtn = bkRtn_NOTALLOC;
            }
        }
    }
    if (rtn != bkRtn_SUCCESS)
        BKLOG(LOG_MIN, "Request BkLoop Connection Fail(%d)", (int)rtn);
    BKLOOP_TRACE_END("sRequestConnection");
    return rtn;
}

// Registers the timer that calls bkLoopConnEstablish with this object as its user pointer. From
// here on the world holds a pointer to the connection, so the object must not be freed before the
// timer is unregistered.
BkRtn BkLoopConn::mEstablish() {
    BKLOOP_TRACE_BEGIN("mEstablish");
    BkSensorTimer* timer = nullptr;
    BkRtn rtn = bkRegisterTimer(mWorld, bkLoopConnEstablish, 10, 500, this, &timer);
    if (rtn != bkRtn_SUCCESS) {
        BKLOG(LOG_MIN, "ERROR : mSensorTimer register fail(%d)", (int)rtn);
        BKLOOP_TRACE_END("mEstablish");
        return rtn;
    }
    if (timer == nullptr) {
        BKLOG(LOG_DEB1, "ERROR : mEstablish mSensorTimer NULL");
        BKLOOP_TRACE_END("mEstablish");
        return bkRtn_NOTALLOC;
    }
    mSensorTimer = timer;
    BKLOG(LOG_DEB1, "INFO : BkLoopConn(%u) establishLoop", (unsigned)(uintptr_t)this);
    BKLOOP_TRACE_END("mEstablish");
    return bkRtn_SUCCESS;
}

// Returns uTrue only when it has deleted the object itself. On uFalse the event callback may still
// have ended the connection, so a caller should not touch the object after either result.
Boolean BkLoopConn::mMakeConnected(BkSensorTimer* timer) {
    BKLOOP_TRACE_BEGIN("mMakeConnected");
    BkRtn rtn = bkWorldUnregister(mWorld, timer);
    if (rtn != bkRtn_SUCCESS) {
        // The timer stays and fires again after its period: a new attempt.
        BKLOG(LOG_MIN, " ");
        BKLOOP_TRACE_END("mMakeConnected");
        return uFalse;
    }
    // Cleared at once, so that an mRelease on the failure path below does not unregister the
    // establish timer a second time.
    mSensorTimer = nullptr;

    BkSensorTimerOpt opt;
    bkSensorTimerOptSetDefault(&opt);
    opt.mHandleTimer = bkLoopConnHandleRdFn;
    opt.mInitial = 0;
    opt.mReload = 0;
    opt.mRepeatNum = 0;
    opt.mMinGuardTime = 0;
    opt.mGuardNum = 3;
    opt.mUserPtr = this;
    BkSensorTimer* dlv = nullptr;
    rtn = bkWorldRegister(mWorld, &opt, &dlv);
    if (rtn != bkRtn_SUCCESS || dlv == nullptr) {
        BKLOG(LOG_MIN, "ERROR : mSensorTimer register fail(%d)", (int)rtn);
        BKLOOP_TRACE_END("mMakeConnected");
        // mSensorTimer is null here, so mRelease cannot stop early: it frees the queue and reports
        // ABORT. The destructor then runs mRelease again and finds nothing left to do.
        mRelease(uTrue);
        delete this;
        return uTrue;
    }
    mSensorTimer = dlv;
    // The delivery timer has period 0 and would keep firing on an empty queue, where mReadMsg
    // treats a failed peek as an error and releases the connection. It therefore stays disabled
    // until a message waits.
    rtn = bkSensorTimerDisable(mSensorTimer);
    if (rtn != bkRtn_SUCCESS) {
        BKLOG(LOG_MIN, "BkSensorTimerDisable Fail(%d)", (int)rtn);
        BKLOOP_TRACE_END("mMakeConnected");
        return uFalse;
    }
    mState = bkLoopConnState_CONNECTED;
    // Messages sent while the connection was being set up go out now,
    // without waiting for another send. Armed before the event: the event
    // callback may end the connection.
    if (mGenPool != nullptr && mGenPool->mCurPCount > 0)
        bkSensorTimerEnable(mSensorTimer);
    BKLOOP_TRACE_END("mMakeConnected");
    if (mHandleEvent != nullptr)
        mHandleEvent(this, bkLoopConnState_CONNECTED);
    return uFalse;
}

// Queues the message and leaves delivery to the timer, so the read callback never runs inside a
// send. A null pointer is accepted with length 0, and such a message reaches the callback with
// length 0. Before the connection is up, mSensorTimer is still the establish timer; the message
// waits in the queue until mMakeConnected enables delivery.
BkRtn BkLoopConn::mSend(char* ptr, xui32 length) {
    BKLOOP_TRACE_BEGIN("mSend");
    BkRtn rtn = bkRtn_SUCCESS;
    if (mIsValid != uTrue || mGenPool == nullptr) {
        BKLOG(LOG_MIN, "request send for invalid connection");
        rtn = bkRtn_BADSTATE;
    } else if (length > BK_LOOP_MAX_MSG_LEN || (ptr == nullptr && length != 0)) {
        // Queue records carry 16-bit lengths: a longer message is refused
        // whole rather than cut short.
        BKLOG(LOG_MIN, "mSend : invalid message(%p) length(%u) max(%u)", (void*)ptr, length,
              (unsigned)BK_LOOP_MAX_MSG_LEN);
        rtn = bkRtn_BADARG;
    } else if (mGenPool->mSetPayload(ptr, length) != uTrue) {
        // A full queue does not end the connection: the message is not queued, OVERFLOW goes to
        // the callback as an event only, and mState keeps its value.
        BKLOG(LOG_MIN, "mSend : mGenPool->mSetPayload(%u) fail[%s]", length, errorData.string);
        BKLOOP_TRACE_END("mSend");
        BKLOG(LOG_MIN, "Msg Send Fail(%d)", (int)bkRtn_NOTALLOC);
        // The callback may end the connection: nothing of it is touched after.
        if (mHandleEvent != nullptr)
            mHandleEvent(this, bkLoopConnState_OVERFLOW);
        return bkRtn_NOTALLOC;
    } else {
        // The message is in the queue by now. An error returned from here does not take it out
        // again.
        rtn = bkSensorTimerEnable(mSensorTimer);
        if (rtn != bkRtn_SUCCESS)
            BKLOG(LOG_MIN, "BkSensorTimerEnable Fail(%d)", (int)rtn);
    }
    if (rtn != bkRtn_SUCCESS)
        BKLOG(LOG_MIN, "Msg Send Fail(%d)", (int)rtn);
    BKLOOP_TRACE_END("mSend");
    return rtn;
}

// Handles one message per timer call: peek, callback, then removal. With A and B queued, the first
// call delivers and removes A, the count falls to 1 and the timer stays enabled; the second
// removes B, the count reaches 0 and the timer is disabled. If the callback for B sends C, the
// count is 2 before the removal and 1 after it, so C goes out on the next call. Returns uTrue when
// the object has been deleted here.
Boolean BkLoopConn::mReadMsg() {
    BKLOOP_TRACE_BEGIN("mReadMsg");
    Boolean failed = uFalse;
    void* payload = nullptr;
    xui16 len = 0;
    if (mGenPool == nullptr) {
        BKLOG(LOG_MIN, "mReadMsg : invalid conn");
        failed = uTrue;
    } else if (mGenPool->mPeekPayload(&payload, &len) != uTrue) {
        BKLOG(LOG_MIN, "mGenPool->mGetPayload fail");
        failed = uTrue;
    } else {
        // The record stays queued while the callback reads it, so a send
        // from the callback cannot reuse its space; a queue that may grow
        // (growth moves the records) hands out a copy instead.
        char* msg = static_cast<char*>(payload);
        if (mGenPool->mIsGrow == uTrue && len > 0) {
            // The copy buffer is kept between messages and only grows: with 100 bytes held, a
            // message of 60 reuses them and one of 300 reallocates. The result goes to a separate
            // pointer first, because a failed realloc leaves the old block allocated and mReadCopy
            // must still own it.
            if (mReadCopyLen < len) {
                char* p = static_cast<char*>(std::realloc(mReadCopy, len));
                if (p != nullptr) {
                    mReadCopy = p;
                    mReadCopyLen = len;
                }
            }
            if (mReadCopyLen >= len) {
                std::memcpy(mReadCopy, msg, len);
                msg = mReadCopy;
            }
        }
        if (mHandleRead != nullptr) {
            // While this is set, mTerm releases the connection but leaves the delete to this
            // method. Without it, the members read after the callback would belong to a freed
            // object.
            mInRead = uTrue;
            mHandleRead(this, msg, len);
            mInRead = uFalse;
        }
        if (mTermPending == uTrue) {
            // Terminated from inside the callback: released already.
            BKLOOP_TRACE_END("mReadMsg");
            delete this;
            return uTrue;
        }
        // mDestroy does not free the object, which is why mIsValid can still be read here.
        if (mIsValid != uTrue) {
            // Destroyed from inside the callback: timer and queue are gone.
            BKLOOP_TRACE_END("mReadMsg");
            return uFalse;
        }
        // The record just read is removed only now. The count is tested first because the callback
        // can reach the queue through bkLoopConnGetOutgoingQ and may have emptied it.
        if (mGenPool == nullptr ||
            (mGenPool->mCurPCount > 0 && mGenPool->mGetPayload(&payload, &len) != uTrue)) {
            BKLOG(LOG_MIN, "mGenPool->mGetPayload fail");
            failed = uTrue;
        } else if (mGenPool->mCurPCount == 0) {
            BkRtn rtn = bkSensorTimerDisable(mSensorTimer);
            if (rtn != bkRtn_SUCCESS) {
                BKLOG(LOG_MIN, "BkSensorTimerDisable Fail(%d)", (int)rtn);
                failed = uTrue;
            }
        }
    }
    if (failed == uTrue) {
        BKLOG(LOG_MIN, "bkLoopConnHandleRdFn : mReadMsg fail");
        // Called for the state line it logs; the returned text is not needed.
        mPrintf();
        BKLOOP_TRACE_END("mReadMsg");
        // The object is deleted only if its timer could be unregistered. Otherwise the world still
        // holds a pointer to it and it has to stay.
        if (mRelease(uTrue) == bkRtn_SUCCESS) {
            delete this;
            return uTrue;
        }
        return uFalse;
    }
    BKLOOP_TRACE_END("mReadMsg");
    return uFalse;
}

// The timer goes first: if it cannot be unregistered, nothing else has changed, the connection is
// still valid and the call can be repeated. After a success a further call finds a null timer, a
// null queue and the ABORT state, and returns success without an event. mReadCopy is left to the
// destructor, since a read callback that ends the connection may still be using that buffer.
BkRtn BkLoopConn::mRelease(Boolean raiseEvent) {
    if (mSensorTimer != nullptr) {
        BkRtn rtn = bkWorldUnregister(mWorld, mSensorTimer);
        if (rtn != bkRtn_SUCCESS) {
            BKLOG(LOG_MIN, "Unregister Fail(%d)", (int)rtn);
            return rtn;
        }
        mSensorTimer = nullptr;
    }
    delete mGenPool;
    mGenPool = nullptr;
    // Invalid before the event: a terminate or destroy called from the
    // ABORT callback finds nothing left to do.
    Boolean wasValid = mIsValid;
    mIsValid = uFalse;
    if (mState != bkLoopConnState_ABORT) {
        mState = bkLoopConnState_ABORT;
        if (raiseEvent == uTrue && wasValid == uTrue && mHandleEvent != nullptr)
            mHandleEvent(this, bkLoopConnState_ABORT);
    }
    // Cleared after the event, so the ABORT callback can still fetch its user pointer.
    mUserPtr = nullptr;
    return bkRtn_SUCCESS;
}

// Differs from mTerm in two ways: a valid connection reports ABORT, and the object itself stays
// allocated. A second call returns success and does nothing more.
BkRtn BkLoopConn::mDestroy() {
    BKLOOP_TRACE_BEGIN("mDestroy");
    BkRtn rtn = mRelease(uTrue);
    BKLOOP_TRACE_END("mDestroy");
    return rtn;
}

// Ends the connection without an event and frees it. After success the caller's pointer is dead,
// or, inside the read callback, dead once that callback has returned. On failure mIsValid stays
// set, so the call may be tried again.
BkRtn BkLoopConn::mTerm() {
    BKLOOP_TRACE_BEGIN("mTerm");
    if (mIsValid != uTrue) {
        BKLOG(LOG_MIN, "request termination for invalid connection");
        BKLOG(LOG_MIN, "BkLoop Connection Terminate Fail(%d)", (int)bkRtn_BADSTATE);
        BKLOOP_TRACE_END("mTerm");
        return bkRtn_BADSTATE;
    }
    // Set before the release, because mRelease raises its event only when the state is not ABORT
    // yet.
    mState = bkLoopConnState_ABORT;
    BkRtn rtn = mRelease(uFalse);
    if (rtn != bkRtn_SUCCESS) {
        // The timer still points here: the object must stay.
        BKLOG(LOG_MIN, "BkLoop Connection Terminate Fail(%d)", (int)rtn);
        BKLOOP_TRACE_END("mTerm");
        return rtn;
    }
    BKLOOP_TRACE_END("mTerm");
    if (mInRead == uTrue)
        mTermPending = uTrue; // freed once the read callback has returned
    else
        delete this;
    return bkRtn_SUCCESS;
}

// The text lives in one static buffer shared by every connection: the next call overwrites it, so
// a caller that keeps the text must copy it.
char* BkLoopConn::mPrintf() {
    static char buf[512];
    int n = std::snprintf(buf, sizeof(buf),
                          "LoopConn[%s] State[%s] mSensorTimer[0x%p] mHandleRead[0x%p] "
                          "mHandleEvent[0x%p] mUserPtr[0x%p]",
                          mName, bkLoopConnPrintf(mState), (void*)mSensorTimer, (void*)mHandleRead,
                          (void*)mHandleEvent, mUserPtr);
    // snprintf returns the length it wanted to write, which can exceed the buffer. The queue
    // figures are appended only if the first part fitted: with n at 200, 312 bytes remain.
    if (mGenPool != nullptr && n > 0 && (size_t)n < sizeof(buf)) {
        std::snprintf(
            buf + n, sizeof(buf) - n, "\nQS(%d) RS(%d) RRS(%d) LRS(%d) RBNU(%d) PC(%d) CPS(%d)",
            (int)mGenPool->mQueueSize, (int)mGenPool->mRemSpace, (int)mGenPool->mRemRightSpace,
            (int)mGenPool->mRemLeftSpace, (int)mGenPool->mRemButNotUsed, (int)mGenPool->mCurPCount,
            (int)mGenPool->mMyPayload.mPayloadLength);
    }
    BKLOG(LOG_DEB3, "%s", buf);
    return buf;
}

// ------------------------------------------------------------- functions

BkRtn bkLoopSetDefault(BkLoopOpt* opt) {
    if (opt == nullptr)
        return bkRtn_BADARG;
    // A null name selects the default name in mInit. Callers should start from these defaults,
    // because sRequestConnection reads every field of the options.
    opt->userPtr = nullptr;
    opt->mName = nullptr;
    opt->mQueueLen = 1;
    opt->mGrow = 1;
    return bkRtn_SUCCESS;
}

BkRtn bkLoopConnRequestConnection(BkWorld* pWorld, BkLoopConnHandleRead handleRead,
                                  BkLoopConnHandleEvent handleEvent, BkLoopConn** ppConn,
                                  BkLoopOpt* opt) {
    return BkLoopConn::sRequestConnection(pWorld, handleRead, handleEvent, ppConn, opt);
}

BkRtn bkLoopConnSend(BkLoopConn* conn, char* ptr, xui32 length) {
    if (conn == nullptr) {
        BKLOG(LOG_MIN, "request send for invalid connection");
        return bkRtn_BADSTATE;
    }
    return conn->mSend(ptr, length);
}

BkRtn bkLoopConnTerm(BkLoopConn* conn) {
    if (conn == nullptr) {
        BKLOG(LOG_MIN, "request termination for invalid connection");
        BKLOG(LOG_MIN, "BkLoop Connection Terminate Fail(%d)", (int)bkRtn_BADSTATE);
        return bkRtn_BADSTATE;
    }
    return conn->mTerm();
}

BkRtn bkLoopConnDestroy(BkLoopConn* conn) {
    if (conn == nullptr)
        return bkRtn_BADARG;
    BkRtn rtn = conn->mDestroy();
    if (rtn != bkRtn_SUCCESS)
        BKLOG(LOG_MIN, "bkLoopConnDestroy] Msg Destory Fail(%d)", (int)rtn);
    return rtn;
}

// The known states return string literals behind a cast, so the text must not be written to. An
// unknown value is formatted into a static buffer that the next unknown value overwrites.
char* bkLoopConnPrintf(BkLoopConnState state) {
    static char unknown[32];
    switch (state) {
    case bkLoopConnState_INIT:
        return (char*)"INIT";
    case bkLoopConnState_CONNECTED:
        return (char*)"CONNECTED";
    case bkLoopConnState_ABORT:
        return (char*)"ABORT";
    case bkLoopConnState_OVERFLOW:
        return (char*)"OVERFLOW";
    }
    std::snprintf(unknown, sizeof(unknown), "UNKNOWN[%u]", (unsigned)state);
    return unknown;
}

char* bkLoopGetConnName(BkLoopConn* conn) {
    if (conn == nullptr) {
        BKLOG(LOG_MIN, "bkLoopGetConnName] Invalid Arguments");
        return nullptr;
    }
    // Points into the connection itself and is good only as long as the object exists.
    return conn->mName;
}

BkRtn bkLoopConnGetUserPtr(BkLoopConn* conn, void** userPtr) {
    if (conn == nullptr || userPtr == nullptr) {
        BKLOG(LOG_MIN, "bkLoopConnGetUserPtr : invalid arguments(%p,%p", (void*)conn,
              (void*)userPtr);
        return bkRtn_BADARG;
    }
    *userPtr = conn->mUserPtr;
    return bkRtn_SUCCESS;
}

// The queue remains the connection's property and is deleted by mRelease, so the pointer must not
// be kept beyond that. On a released connection the call succeeds and hands back null.
BkRtn bkLoopConnGetOutgoingQ(BkLoopConn* pConn, GenPool** ppOutgoingQ) {
    if (pConn == nullptr || ppOutgoingQ == nullptr) {
        BKLOG(LOG_MIN, "bkLoopConnGetOutgoingQ : null input[%p,%p]", (void*)pConn,
              (void*)ppOutgoingQ);
        return bkRtn_BADARG;
    }
    *ppOutgoingQ = pConn->mGenPool;
    return bkRtn_SUCCESS;
}

// The connection takes over the new queue: mRelease will delete it, so it must come from new and
// have no other owner. The previous queue is not deleted here; a caller that wants to free it has
// to fetch it with bkLoopConnGetOutgoingQ beforehand.
BkRtn bkLoopConnSetOutgoingQ(BkLoopConn* pConn, GenPool* pOutgoingQ) {
    if (pConn == nullptr || pOutgoingQ == nullptr) {
        BKLOG(LOG_MIN, "bkLoopConnSetOutgoingQ : null input[%p,%p]", (void*)pConn,
              (void*)pOutgoingQ);
        return bkRtn_BADARG;
    }
    pConn->mGenPool = pOutgoingQ;
    return bkRtn_SUCCESS;
}

// ------------------------------------------------------- timer handlers

void bkLoopConnEstablish(BkWorld* world, BkSensorTimer* timer) {
    (void)world;
    BKLOOP_TRACE_BEGIN("bkLoopConnEstablish");
    void* ptr = nullptr;
    BkRtn rtn = bkSensorTimerGetUserPtr(timer, &ptr);
    if (rtn != bkRtn_SUCCESS || ptr == nullptr) {
        BKLOG(LOG_MIN, "Get User Ptr Fail(%d)", (int)rtn);
        BKLOOP_TRACE_END("bkLoopConnEstablish");
        return;
    }
    // The connection may have been deleted when this returns, by mMakeConnected or by the event
    // callback, so it is not used again.
    static_cast<BkLoopConn*>(ptr)->mMakeConnected(timer);
    BKLOOP_TRACE_END("bkLoopConnEstablish");
}

void bkLoopConnHandleRdFn(BkWorld* world, BkSensorTimer* timer) {
    BKLOOP_TRACE_BEGIN("bkLoopConnHandleRdFn");
    void* ptr = nullptr;
    BkRtn rtn = bkSensorTimerGetUserPtr(timer, &ptr);
    if (rtn != bkRtn_SUCCESS) {
        BKLOG(LOG_MIN, "Get User Ptr Fail(%d)", (int)rtn);
        BKLOOP_TRACE_END("bkLoopConnHandleRdFn");
        return;
    }
    BkLoopConn* conn = static_cast<BkLoopConn*>(ptr);
    if (conn == nullptr || conn->mIsValid != uTrue) {
        BKLOG(LOG_MIN, "bkLoopConnHandleRdFn : conn is invalid or null");
        rtn = bkWorldUnregister(world, timer);
        if (rtn != bkRtn_SUCCESS)
            BKLOG(LOG_MIN, "bkLoopConnHandleRdFn : Unregister Fail(%d)", (int)rtn);
        // Forgets the timer just unregistered, so that a later mRelease does not unregister it
        // again. The comparison protects a different timer the connection may hold by then.
        if (conn != nullptr && conn->mSensorTimer == timer)
            conn->mSensorTimer = nullptr;
        BKLOOP_TRACE_END("bkLoopConnHandleRdFn");
        return;
    }
    // The object may be gone after this call, so nothing of it is read afterwards.
    conn->mReadMsg();
    BKLOOP_TRACE_END("bkLoopConnHandleRdFn");
}

// Called with the pool as an untyped pointer and its old size; the new size is read from the pool
// itself. It only logs, and has no access to the connection beyond the label.
void growNotifyFn(void* gen, int oldMaxEleNum) {
    GenPool* pool = static_cast<GenPool*>(gen);
    if (pool == nullptr)
        return;
    BKLOG(LOG_INFO, "bkLoopConn[%s] Grow (%d) => (%d)", pool->mLable, oldMaxEleNum,
          (int)pool->mQueueSize);
}
