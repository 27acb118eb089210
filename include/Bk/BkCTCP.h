// Stream connections: connection services over TCP (IPv4 or IPv6) and
// UNIX-domain stream sockets, run on one event world.
//
// A service (BkCTCPEntity) owns the listeners, accepted connections and
// client connections of one owner, all cut into messages by one framing:
// TPKT (4-byte head whose big-endian length counts the whole message), a
// fixed head whose body length the owner's head callback gives, or raw.
// Each connection lives in a slot of a growable array; the slot's record
// address and its I/O record (buffers and send queue) serve the slot's
// successive connections, which a 64-bit magic key tells apart.
//
// The owner is called back on the loop's thread: the read callback with one
// complete message, head included, in the slot's own buffer (valid only
// during the call, aligned as an allocation is); the event callback with CONNECTED, LISTEN,
// OVERFLOW, FDMAX and the closing states, each closing state while the record is still whole (the
// record is cleaned as soon as the callback returns). A disconnect the owner requests reports
// nothing. Callbacks may send, disconnect or take the connection out re-entrantly.
//
// A connection that serves requests may ask for batches
// (bkCTCPConnSetBatch): what its socket holds read with one read and cut
// into messages, several delivered per readiness event, and what is sent on
// it during a pass of the event loop written with one write when the pass
// ends.
//
// Results are BkRtn codes; nothing throws. Not re-entrant across threads.
#ifndef VORM_BKCTCP_H
#define VORM_BKCTCP_H

#include "BkLogGate.h"
#include "BkTTm.h"
#include "BkType.h"
#include "BkUtilSock.h"
#include "BkWorld.h"
#include "GenArray.h"
#include "GenPool.h"

#include <cstddef>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

class BkCTCPEntity;
class BkCTCPConn;
class BkCTCPMsg;

enum BkCTCPEntityType : xi32 {
    bkCTCPEntityTPKT = 0,
    bkCTCPEntityNoHead = 1,
    bkCTCPEntityHead = 2,
};

enum BkCTCPChoice : xi32 {
    bkCTCPChoiceServer = 1,
    bkCTCPChoiceGClient = 2,
    bkCTCPChoiceClient = 3,
};

enum BkCTCPConnType : xi32 {
    bkCTCPConnTypeTCP = 1,
    bkCTCPConnTypeUnTCP = 2,
};

// A connection's state and the code of an event to the owner.
enum BkCTCPState : xi32 {
    bkCTCPStateINIT = 0,
    bkCTCPStateCONNECTED = 1,
    bkCTCPStateLISTEN = 2,
    bkCTCPStateCLOSE = 3,
    bkCTCPStateABORT = 4,
    bkCTCPStateCANCEL = 5,
    bkCTCPStateOVERFLOW = 6,
    bkCTCPStateFDMAX = 7,
    bkCTCPStateRSVD = 8,
    bkCTCPStateBADDATA = 9,
};

// TPKT head on the wire: version 3, reserved 0, total length big-endian.
// Reading writes the length back in host order before the read callback.
struct BkCTCPHeadTPKT {
    xui8 mVrsn;
    xui8 mResv;
    xui16 mPayLoadLen;
};
static_assert(sizeof(BkCTCPHeadTPKT) == 4, "TPKT head is 4 bytes on the wire");

// The owner writes the body into mBody; the TPKT send fills mHead.
struct BkCTCPParamsTPKT {
    BkCTCPHeadTPKT mHead;
    xc8 mBody[65536];
};

typedef void (*BkCTCPHandleRead)(BkCTCPEntity*, BkCTCPConn*, xc8* msg, xui32 len);
typedef void (*BkCTCPHandleEvent)(BkCTCPEntity*, BkCTCPConn*, BkCTCPState);
// Body length from a complete fixed head; top bit set means a bad length.
typedef xui32 (*BkCTCPHandleHead)(xc8* head);
// A send queue has just grown; the int is its size in bytes before.
typedef void (*BkCTCPConnOutBuffGrowNotifyFn)(BkCTCPEntity*, BkCTCPConn*, int);

typedef xui64 BkCTCPMagicKey;

// Low half: slot index; high half: the process-wide slot-taking count.
union BkCTCPMagicKeyInternal {
    struct {
        xui32 mIndex;
        xui32 mCount;
    } u;
    BkCTCPMagicKey mMagicKey;
};

// Socket address of either kind, 112 bytes in the record image.
union BkCTCPAddr {
    BkAddr mBkAddr;      // TCP
    sockaddr_un mUnAddr; // UNIX-domain
};
static_assert(sizeof(BkCTCPAddr) == 112, "BkCTCPAddr is 112 bytes in the record image");

// Service options; fill with bkCTCPInitOptSetDefault, then change.
struct BkCTCPInitOpt {
    xui32 mMaxEleNum;
    xui32 mGrowNum;
    xui32 mBuffLen;
    xui32 mQueueLen;
    BkCTCPHandleHead mHandleHead;
    xui32 mHeadLen;
    xui32 mPoolGrowNum;
    xui32 mMaxReadHandleBufSize;
    xui32 mSockBuffLen;
    xui32 mOnePollRcvNum;
    BkCTCPConnOutBuffGrowNotifyFn mOutBuffGorwNotifyFn;
    Boolean mSoftClose;
};

// Client request options (bkCTCPReqConnOptSetDefault).
struct BkCTCPReqConnOpt {
    xc8 mPri;
    xui32 mRetryNum;
    xui32 mRetryTout;
    xui32 mInprogressRetryTout;
    Boolean mIsSoftClose;
    Boolean mForced;
    xui32 mOnePollRcvNum;
};

// Listener options (bkCTCPInitServerOptSetDefault).
struct BkCTCPInitServerOpt {
    xc8 mPri;
    Boolean mIsRetry;
    Boolean mIsSoftClose;
    Boolean mForced;
    xui32 mOnePollRcvNum;
};

// The I/O record of a slot: made once with the slot, reset for every
// connection that takes the slot; buffers only grow.
class BkCTCPMsg {
  public:
    BkCTCPMsg(xui32 headLen, xui32 buffLen, xui32 queueLen, xui16 ttl, xui32 poolGrowNum);
    ~BkCTCPMsg();
    BkCTCPMsg(const BkCTCPMsg&) = delete;
    BkCTCPMsg& operator=(const BkCTCPMsg&) = delete;
    void mInitMsg();
    // uFalse when a buffer or the queue could not be made.
    Boolean mIsValid() const;

    xui32 mHeadLen;
    xui32 mReadBuffLen;
    xui32 mWriteBuffLen;
    BkCTCPHeadTPKT* mReadHeadTPKT;
    xc8* mReadBuff;
    xui32 mReadPktLen;
    xc8 mDoingRead;
    xc8 mDoingWrite;
    // Reading held by the owner (bkCTCPConnPauseRead); a new connection in
    // the slot starts reading.
    xc8 mReadPaused;
    xui16 mReadRestHeadLen;
    xi32 mReadBodyLen;
    xui32 mReadRestLen;
    xui32 mWriteRestLen;
    xui32 mWritePktLen;
    xc8* mWriteBuff;
    GenPool* mOutgoingMsg;
    // Batches of the connection in the slot (bkCTCPConnSetBatch): messages
    // delivered per readiness event at least (0: off), and whether the
    // pending part holds messages gathered during the loop's pass and not
    // yet tried on the socket (later messages of the pass that fit the send
    // buffer join it). A new connection in the slot starts without.
    xui32 mBatchNum;
    xc8 mGathering;
    // Bytes read ahead (batches): mAheadLen bytes from mReadBuff +
    // mAheadAt, not delivered yet; mAheadHead says that the head of the
    // first of them has been checked and its body length is mReadBodyLen.
    xui32 mAheadAt;
    xui32 mAheadLen;
    xc8 mAheadHead;
    // Reads of the connection in the slot that returned bytes: what came
    // with them (a peer's end among it) is known to be new only when this
    // moved (bkCTCPConnGetReads).
    xui64 mReadsGot;
};

// One connection record. Its 528-byte image travels with a passed
// descriptor to another process, so the layout below is frozen: fields,
// order and sizes must not change. Records start zeroed (padding is 0).
class BkCTCPConn {
  public:
    BkCTCPEntity* mEntity;
    xi32 mFd;
    xc8 mHostName[48];
    xc8 mLocalHostName[48];
    xui16 mPortNum;
    xc8 mPortStr[6];
    addrinfo mHints;
    xc8 mPri;
    xc8 mIsFromDPass;
    xui32 mRetryNum;
    xui32 mRetryTout;
    xui32 mInprogressRetryTout;
    xui32 mInprogressRetryCount;
    xui32 mInprogressRetryVal;
    xi32 mRtnConnect;
    xui32 mArrId;
    BkCTCPConnType mConnType;
    BkCTCPChoice mChoice;
    BkCTCPState mState;
    BkCTCPAddr mLocAddr;
    BkCTCPAddr mPeerAddr;
    BkIPvMode mIPvMode;
    void* mUserPtr;
    xui32 mOnePollRcvNum;
    void* mCopyPtr;
    Boolean mIsEnable;
    Boolean mIsSoftClose;
    xui32 mSoftTmID;
    Boolean mForced;
    BkSensorRdFd* mSensorRdFd;
    BkSensorWrFd* mSensorWrFd;
    BkSensorTimer* mSensorTimer;
    BkCTCPMsg* mMsg;
    BkCTCPMagicKey mMagicKey;
    BkWorld* mWorld;

    // Blank record: zeroed, INIT, no descriptor, one message per poll,
    // hints AI_PASSIVE / AF_UNSPEC / SOCK_STREAM.
    void mInitConn(BkWorld* world);
    // Slot index and a new magic key (the taking count goes up by one).
    void mSetIndex(xui32 idx);
    // One-line description in a process-wide 512-byte text.
    xc8* mPrintInfo();

    // Reading (raw connections) and descriptor mode.
    Boolean mGetMorePkt(xui32 offset, xui32 moreLen);
    Boolean mSetBlockingMode(Boolean isBlocking);

    // Sending.
    Boolean mSend(xc8* sendBuff, xui32 sendLen);
    Boolean mSend(BkCTCPParamsTPKT* pkt, xui32 bodyLen);
    Boolean mWriteMsgToSock(xc8* msg, xui32 msglen);

    // Closing: soft or hard by the record's and the service's settings.
    void mClean();
    void mCleanHard();
    void mCleanSoft();
    void mCleanData();
};

// The frozen image: size and every offset the peer process relies on.
static_assert(sizeof(BkCTCPConn) == 528, "connection record image is 528 bytes");
static_assert(offsetof(BkCTCPConn, mEntity) == 0, "record image layout");
static_assert(offsetof(BkCTCPConn, mFd) == 8, "record image layout");
static_assert(offsetof(BkCTCPConn, mHostName) == 12, "record image layout");
static_assert(offsetof(BkCTCPConn, mLocalHostName) == 60, "record image layout");
static_assert(offsetof(BkCTCPConn, mPortNum) == 108, "record image layout");
static_assert(offsetof(BkCTCPConn, mPortStr) == 110, "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) == 120, "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_flags) == 120,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_family) == 124,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_socktype) == 128,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_protocol) == 132,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_addrlen) == 136,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_addr) == 144,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_canonname) == 152,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mHints) + offsetof(addrinfo, ai_next) == 160,
              "record image layout");
static_assert(offsetof(BkCTCPConn, mPri) == 168, "record image layout");
static_assert(offsetof(BkCTCPConn, mIsFromDPass) == 169, "record image layout");
static_assert(offsetof(BkCTCPConn, mRetryNum) == 172, "record image layout");
static_assert(offsetof(BkCTCPConn, mRetryTout) == 176, "record image layout");
static_assert(offsetof(BkCTCPConn, mInprogressRetryTout) == 180, "record image layout");
static_assert(offsetof(BkCTCPConn, mInprogressRetryCount) == 184, "record image layout");
static_assert(offsetof(BkCTCPConn, mInprogressRetryVal) == 188, "record image layout");
static_assert(offsetof(BkCTCPConn, mRtnConnect) == 192, "record image layout");
static_assert(offsetof(BkCTCPConn, mArrId) == 196, "record image layout");
static_assert(offsetof(BkCTCPConn, mConnType) == 200, "record image layout");
static_assert(offsetof(BkCTCPConn, mChoice) == 204, "record image layout");
static_assert(offsetof(BkCTCPConn, mState) == 208, "record image layout");
static_assert(offsetof(BkCTCPConn, mLocAddr) == 212, "record image layout");
static_assert(offsetof(BkCTCPConn, mPeerAddr) == 324, "record image layout");
static_assert(offsetof(BkCTCPConn, mIPvMode) == 436, "record image layout");
static_assert(offsetof(BkCTCPConn, mUserPtr) == 440, "record image layout");
static_assert(offsetof(BkCTCPConn, mOnePollRcvNum) == 448, "record image layout");
static_assert(offsetof(BkCTCPConn, mCopyPtr) == 456, "record image layout");
static_assert(offsetof(BkCTCPConn, mIsEnable) == 464, "record image layout");
static_assert(offsetof(BkCTCPConn, mIsSoftClose) == 468, "record image layout");
static_assert(offsetof(BkCTCPConn, mSoftTmID) == 472, "record image layout");
static_assert(offsetof(BkCTCPConn, mForced) == 476, "record image layout");
static_assert(offsetof(BkCTCPConn, mSensorRdFd) == 480, "record image layout");
static_assert(offsetof(BkCTCPConn, mSensorWrFd) == 488, "record image layout");
static_assert(offsetof(BkCTCPConn, mSensorTimer) == 496, "record image layout");
static_assert(offsetof(BkCTCPConn, mMsg) == 504, "record image layout");
static_assert(offsetof(BkCTCPConn, mMagicKey) == 512, "record image layout");
static_assert(offsetof(BkCTCPConn, mWorld) == 520, "record image layout");

GEN_ARRAY_DECLARE(BkCTCPConnArray, BkCTCPConn);

// What an owner may read of a connection; the texts point into the record.
struct BkCTCPConnInfo {
    BkCTCPAddr mLocAddr;
    BkCTCPAddr mPeerAddr;
    BkCTCPChoice mChoice;
    BkCTCPState mState;
    BkCTCPConnType mType;
    void* mUserPtr;
    xi32 mFd;
    xc8* mHostName;
    xc8* mLocalHostName;
    xui16 mPortNum;
    BkIPvMode mIPvMode;
};

// A connection taken out of its service: the open descriptor belongs to the
// holder until it is pushed in again.
struct BkCTCPConnSpec {
    xi32 mFd;
    BkCTCPAddr mLocAddr;
    BkCTCPAddr mPeerAddr;
    BkCTCPChoice mChoice;
    BkCTCPState mState;
    BkCTCPConnType mType;
};

// The least time between two lines of soft closes ended while their timer
// ran, per service (BkCTCPEntity::mSoftTimerGate): a minute, since a peer
// that is refused comes back every few seconds and ends one each time.
#define BK_CTCP_SOFT_LOG_MS 60000u

// What a peer does to a connection that the service writes a line about.
// Hostile or careless peers repeat these at will, one connection after
// another, so each cause's lines are gated (BkCTCPPeerLines): for the
// connections a service accepted, one set of gates per service; for those
// it opened, one set per peer address, so that one configured peer that
// misbehaves does not hide another.
enum BkCTCPPeerCause : xi32 {
    bkCTCPPeerClosed = 0,     // end of stream
    bkCTCPPeerReadFailed,     // a read error other than would-block
    bkCTCPPeerReadWouldBlock, // a raw read found nothing
    bkCTCPPeerLengthRefused,  // a head whose length the service refuses
    bkCTCPPeerWriteFailed,    // a write error other than would-block
    bkCTCPPeerQueueGrew,      // the send queue grew (the peer reads slowly or not at all)
    bkCTCPPeerAcceptFailed,   // accept failed (a peer gone before it, no descriptor left)
    bkCTCPPeerCauseNum
};

// The least time between two lines of one cause and set: a minute. A flood
// of hostile connections costs each cause's first lines and then a count
// line a minute.
#define BK_CTCP_PEER_LOG_MS 60000u
// Peers of opened connections with sets of their own, per service; the
// connections to any further peer share one more set.
#define BK_CTCP_PEER_SETS 16u

// One cause's gate: the first event of a burst has its own lines, the
// rest are counted in a line that says the cause, the count and the
// address (the service's local one for accepted connections, the peer's
// for opened ones), at most once a BK_CTCP_PEER_LOG_MS (BkLogGate.h).
class BkCTCPPeerLine {
  public:
    BkCTCPPeerLine(BkWorld* world, BkCTCPPeerCause cause, bool opened);
    BkCTCPPeerLine(const BkCTCPPeerLine&) = delete;
    BkCTCPPeerLine& operator=(const BkCTCPPeerLine&) = delete;
    // uTrue: the caller writes the event's own lines now. uFalse: counted.
    Boolean mPass(const BkCTCPConn* conn);

  private:
    static void sCount(void* arg, const BkLogGateCount& c);
    BkCTCPPeerCause mCause;
    bool mOpened;
    xc8 mAddr[64]; // the address of the last event counted
    BkLogGate mLogGate;
};

// The gates of every cause for one set of connections.
class BkCTCPPeerLines {
  public:
    BkCTCPPeerLines(BkWorld* world, bool opened);
    Boolean mPass(BkCTCPPeerCause cause, const BkCTCPConn* conn) {
        return mLines[cause].mPass(conn);
    }

  private:
    BkCTCPPeerLine mLines[bkCTCPPeerCauseNum];
};

class BkCTCPEntity {
  public:
    BkCTCPEntity(BkWorld* pWorld, BkCTCPEntityType entType, BkCTCPHandleRead handleRead,
                 BkCTCPHandleEvent handleEvent, void* userPtr, xui32 maxEleNum, xui32 growNum,
                 xui32 buffLen, xui32 queueLen, BkCTCPHandleHead handleHead, xui32 headLen,
                 xui32 poolGrowNum, xui32 maxReadHandleBufSize, xui32 sockBuffLen,
                 xui32 onePollRcvNum, Boolean softClose,
                 BkCTCPConnOutBuffGrowNotifyFn outBuffGrowNtfy);
    ~BkCTCPEntity();
    BkCTCPEntity(const BkCTCPEntity&) = delete;
    BkCTCPEntity& operator=(const BkCTCPEntity&) = delete;

    void mPrintConn();
    void mRequestDisConn(BkCTCPConn* conn);

    // Client connections: TCP and UNIX-domain set-up; the record or null.
    BkCTCPConn* mRequestConnection(char* hostName, xui16 portNum, char* localHostName, xc8 pri,
                                   void* userPtr, xui32 retryNum, xui32 retryTout,
                                   xui32 inprogressRetryTout, xui16 localPortNum,
                                   Boolean isSoftClose, xui32 onePollRcvNum, BkIPvMode IPvMode);
    BkCTCPConn* mRequestConnection(char* peerName, char* localName, xc8 pri, void* userPtr,
                                   xui32 retryNum, xui32 retryTout, xui32 inprogressRetryTout,
                                   Boolean forced, xui32 onePollRcvNum);
    // Listeners: TCP and UNIX-domain; the listener or null.
    BkCTCPConn* mInitializeServer(char* hostName, xui16 portNum, char pri, void* userPtr,
                                  Boolean isRetry, Boolean isSoftClose, xui32 onePollRcvNum,
                                  BkIPvMode IPvMode);
    BkCTCPConn* mInitializeServer(char* localName, char pri, void* userPtr, Boolean isRetry,
                                  Boolean forced, xui32 onePollRcvNum);
    // A connected record made from a taken-out description; null on failure.
    BkCTCPConn* mPushIn(BkCTCPConnSpec* connSpec);

    // Takes the lowest free slot for a blank record of this service: the
    // slot's I/O record attached and reset, its send queue owned by the
    // record, index and magic key given. Null when no slot can be had (a
    // slot without I/O record is given back). Shared by every creating path.
    BkCTCPConn* mTakeSlot(BkCTCPConn* base);

    BkWorld* mWorld;
    BkCTCPEntityType mEntType;
    BkCTCPHandleRead mHandleRead;
    BkCTCPHandleEvent mHandleEvent;
    void* mUserPtr;
    BkCTCPConnArray* mConnArray;
    xui32 mBuffLen;
    xui32 mQueueLen;
    xui32 mTTL;
    xui32 mPoolGrowNum;
    xui32 mMaxReadHandleBufSize;
    xui32 mMaxWriteHandleBufSize;
    xui32 mHeadLen;
    BkCTCPHandleHead mHandleHead;
    xui32 mSoftIntv;
    xui32 mSockBuffLen;
    xui32 mOnePollRcvNum;
    Boolean mIsValid;
    BkCTCPConnOutBuffGrowNotifyFn mOutBuffGrowNotifyFn;
    Boolean mIsSoftClose;
    // Bound of each connection's send queue in bytes (0: the pool's own
    // cap); a message past it is dropped with OVERFLOW. With mShrinkQueue a
    // released slot's queue goes back to mQueueLen bytes.
    xui32 mQueueMax;
    Boolean mShrinkQueue;
    // Batches (bkCTCPConnSetBatch): whether the service's pass-end hook is
    // in the world, the connections whose gathered output the pass's end
    // writes, and, while it writes, a flag that the service's end clears.
    Boolean mPassEndOn;
    struct Gathered {
        BkCTCPConn* mConn;
        BkCTCPMagicKey mKey;
    };
    std::vector<Gathered> mGathered;
    bool* mFlushAlive;
    // A soft close that ends hard while its timer runs (the peer closed
    // first, or the timer expired) writes its line for the first of a burst
    // only: a peer refused and coming back every few seconds repeats it at
    // will. The rest are counted, one count line a BK_CTCP_SOFT_LOG_MS.
    BkLogGate mSoftTimerGate;
    static void sCountSoftTimers(void* arg, const BkLogGateCount& c);
    // The lines about what peers do (BkCTCPPeerCause): uTrue when the
    // caller writes the event's own lines now, uFalse when it is counted.
    Boolean mPeerLine(BkCTCPPeerCause cause, const BkCTCPConn* conn);
    BkCTCPPeerLines mAcceptedLines;
    // The opened connections' sets by peer address; the last one, past
    // BK_CTCP_PEER_SETS, is every further peer's.
    struct OpenedLines {
        std::string mPeer;
        std::unique_ptr<BkCTCPPeerLines> mLines;
    };
    std::vector<OpenedLines> mOpenedLines;
};

// ---- Service, records, texts --------------------------------------------
BkRtn bkCTCPInitOptSetDefault(BkCTCPInitOpt* opt);
BkRtn bkCTCPInit(BkWorld* world, BkCTCPEntityType entType, BkCTCPHandleRead handleRead,
                 BkCTCPHandleEvent handleEvent, void* userPtr, BkCTCPInitOpt* opt,
                 BkCTCPEntity** newEntity);
BkRtn bkCTCPDestroy(BkCTCPEntity* pEntity);
// Bounds every send queue of the service at maxBytes (at least its first
// size; 0: the pool's own cap) for connections made from now on; with
// shrink, a queue that grew is given back down to its first size when its
// slot is released.
BkRtn bkCTCPSetQueueBound(BkCTCPEntity* pEntity, xui32 maxBytes, Boolean shrink);
BkRtn bkCTCPGetUserPtr(BkCTCPEntity* pEntity, void** ppUserPtr);
BkRtn bkCTCPGetHoldConnNum(BkCTCPEntity* pEntity, xui32* pHoldNum);
BkRtn bkCTCPConnGetUserPtr(BkCTCPConn* pConn, void** ppUserPtr);
BkRtn bkCTCPConnSetUserPtr(BkCTCPConn* pConn, void* pUserPtr);
BkRtn bkCTCPConnGetInfo(BkCTCPConn* pConn, BkCTCPConnInfo* info);
xc8* bkCTCPConnPrintInfo(BkCTCPConn* pConn, xc8* buffer, xui32 buffLen);
xi32 bkCTCPConnGetSize();
// The text of an IP mode in log lines: "MODE_V6", "MODE_V4", "MODE_ALL" or
// "MODE_UNKNOWN" for any other value.
const xc8* bkCTCPIPvMode2Str(BkIPvMode mode);
// With a buffer (21 bytes for a state, 8 for a role) the text is copied.
xc8* bkCTCPState2Str(BkCTCPState state, xc8* strState);
xc8* bkCTCPChoice2Str(BkCTCPChoice choice, xc8* strChoice);
// The slot array's new-element function: gives a slot its I/O record.
void bkCTCPConnArrayNewFn(void* cArrayEle, void* userArg);

// ---- Reading ---------------------------------------------------------------
void bkCTCPHandleRdFdFn(BkWorld* pWorld, BkSensorRdFd* sensor);
// Sets the closing state, reports it (not during a TCP soft close), cleans.
void bkCTCPMakeAbort(BkCTCPEntity* pEntity, BkCTCPConn* pConn, BkCTCPState state);
BkRtn bkCTCPConnGetMorePkt(BkCTCPConn* pConn, xui32 offset, xui32 moreLen);
BkRtn bkCTCPConnSetBlock(BkCTCPConn* pConn, Boolean isBlocking);
// Stops (pause uTrue) or resumes reading a connected record: while paused
// nothing is read and no message is delivered, also not the rest of a
// message begun; the socket keeps what the peer sends, so the peer waits
// (a connection in batches keeps what it had read ahead, at most its read
// buffer, and delivers it in the loop's next cycle after the resume). A
// read callback may pause its own connection: no further message of that
// read event follows. A closing peer is seen once reading resumes.
BkRtn bkCTCPConnPauseRead(BkCTCPConn* pConn, Boolean pause);
Boolean bkCTCPConnIsReadPaused(BkCTCPConn* pConn);

// ---- Sending ---------------------------------------------------------------
BkRtn bkCTCPConnSend(BkCTCPConn* pConn, xc8* sendBuff, xui32 sendLen, Boolean immediateFlag);
// Batches on one connection, for as long as it lives (perEvent 0: off);
// for a connection of a framed service (TPKT or fixed head) that answers
// requests, whose peer sends it messages back to back. Each readiness event
// reads what the socket holds with one read (at most the read buffer, which
// grows for a longer message as without batches) and delivers the messages
// in it, up to perEvent of them (more when its own count is higher); the
// rest, and a message begun, stay read ahead: complete ones are delivered
// in the loop's next cycle, a begun one once its bytes come. Lengths are
// checked as without batches, each head once, before anything is
// allocated; a peer's close ends the connection after the messages that
// came whole before it. A connection holding bytes read ahead cannot be
// taken out (bkCTCPEntityTakeOut refuses with bkRtn_BADSTATE: they would be
// lost with it); turned off, it delivers them first. And a message sent on
// it during a pass of the
// event loop while nothing is pending is not written at once but gathered,
// with the pass's later messages to it, and written with one write when
// the pass ends (bkWorldAddPassEnd), before the loop waits again. So the
// answer to a lone request leaves in the pass that read the request, and
// the answers to the requests one pass read leave in one write. Until then
// the gathered bytes are pending output (bkCTCPConnIsWriting and
// bkCTCPConnGetQueuedBytes count them): the send has returned success, and
// a write error ends the connection through its event callback (ABORT), as
// for any pending output; a disconnect, clean or take-out writes what is
// gathered first. Sends outside a pass, or while output is pending, go as
// without batches. bkRtn_BADARG for a null or cleaned record.
BkRtn bkCTCPConnSetBatch(BkCTCPConn* pConn, xui32 perEvent);
BkRtn bkCTCPConnSendTPKT(BkCTCPConn* pConn, BkCTCPParamsTPKT* pkt, xui32 bodyLen,
                         Boolean immediateFlag);
void bkCTCPHandleWrFdFn(BkWorld* pWorld, BkSensorWrFd* sensor);
void bkCTCPOutBuffGrowNotifyFn(void* gen, int oldMaxEleNum);
BkRtn bkCTCPConnIsWriting(BkCTCPConn* pConn, Boolean* isWriting);
BkRtn bkCTCPConnGetRemSpace(BkCTCPConn* pConn, xui32* remSpace);
BkRtn bkCTCPConnGetMsgCount(BkCTCPConn* pConn, xui32* curMsgCount);
BkRtn bkCTCPConnGetOutgoingQ(BkCTCPConn* pConn, GenPool** ppOutgoingQ);
// Bytes sent but not yet written to the socket: the send queue (its records
// with their heads) and the unwritten part of the message being written.
// withSocket adds what the socket holds that the peer has not yet
// acknowledged (TCP only), so 0 then means the peer has every byte.
BkRtn bkCTCPConnGetQueuedBytes(BkCTCPConn* pConn, xui32* bytes, Boolean withSocket = uFalse);
BkRtn bkCTCPConnSetOutgoingQ(BkCTCPConn* pConn, GenPool* pOutgoingQ);

// ---- Closing ---------------------------------------------------------------
BkRtn bkCTCPRequestDisConn(BkCTCPEntity* pEntity, BkCTCPConn* pConn);
// Linger on with 0 seconds, then close; a negative fd does nothing.
void bkCTCPMakeClose(xi32 fd);
// Ends the stream towards a connected TCP or UNIX-stream peer (what was
// gathered is written first; the send queue is not waited for) and goes on
// reading, so that the owner learns of the peer's own close through the
// closing event; nothing may be sent on it afterwards. bkRtn_BADARG for a
// null record, bkRtn_BADSTATE for one that is not connected,
// bkRtn_ESYSTEM when the system refuses.
BkRtn bkCTCPConnShutdownWrite(BkCTCPConn* pConn);
// Whether the peer has ended its side of a connected TCP stream: it shut
// its writing side (its FIN came: CLOSE_WAIT or later, also while data it
// sent before the FIN waits unread, here or read ahead) or reset the
// stream (CLOSE). Read from the system's own state of the socket
// (getsockopt TCP_INFO, tcpi_state), one system call, so that data already
// read is not acted on for a peer that has given the stream up. uFalse for
// a null or cleaned record, a UNIX-domain stream (its state cannot be read
// so), a TCP stream that is not connected, and when the system refuses.
Boolean bkCTCPConnPeerEnded(BkCTCPConn* pConn);
// The reads of the connection that returned bytes so far (a process-local
// count, no system call): an owner that looked at the stream's state
// (bkCTCPConnPeerEnded) knows that nothing came since as long as it stays.
// bkRtn_BADARG for a null argument or a cleaned record.
BkRtn bkCTCPConnGetReads(BkCTCPConn* pConn, xui64* reads);
Boolean bkPTmConnCleanSoftFn(BkTTm* ptm);

// ---- Client connections and the connected step ---------------------------
BkRtn bkCTCPReqConnOptSetDefault(BkCTCPReqConnOpt* opt);
BkRtn bkCTCPRequestConnection(BkCTCPEntity* pEntity, BkIPvMode ipmode, char* remoteHost,
                              xui16 rport, char* localHost, xui16 lport, void* userPtr,
                              BkCTCPReqConnOpt* opt, BkCTCPConn** cliConn);
BkRtn bkCTCPRequestConnection(BkCTCPEntity* pEntity, char* remoteHost, char* localHost,
                              void* userPtr, BkCTCPReqConnOpt* opt, BkCTCPConn** cliConn);
// Sensors, local address, CONNECTED state and event for a record whose
// socket is open and connected (options, mPeerAddr, mConnType, mPri and the
// message state set by the caller). The record may be gone afterwards when
// a pending write failed: check mState/mEntity before using it.
void bkCTCPMakeConnected(BkCTCPEntity* entity, BkCTCPConn* conn);
Boolean bkCTCPSetSockBuffLen(BkCTCPEntity* entity, xi32 fd);

// ---- Listeners -------------------------------------------------------------
BkRtn bkCTCPInitServerOptSetDefault(BkCTCPInitServerOpt* opt);
BkRtn bkCTCPInitializeServer(BkCTCPEntity* pEntity, BkIPvMode ipmode, char* localHost, xui16 port,
                             void* userPtr, BkCTCPInitServerOpt* opt, BkCTCPConn** srvConn);
BkRtn bkCTCPInitializeServer(BkCTCPEntity* pEntity, char* localHost, void* userPtr,
                             BkCTCPInitServerOpt* opt, BkCTCPConn** srvConn);
Boolean bkCTCPListen(BkCTCPConn* conn);
// World clean-up handler of UNIX-domain read sensors: unlinks mLocAddr's path
// when a socket is there (a link or any other file stays). Adopted records
// have none: their socket was bound by another process.
void bkCTCPHandleCleanRdFd(BkWorld* pWorld, BkSensorRdFd* sensor);

// ---- Moving connections ----------------------------------------------------
BkRtn bkCTCPConnGetMagicKey(BkCTCPConn* pConn, xui64* key);
BkRtn bkCTCPFindConn(BkCTCPEntity* pEntity, xui64 key, BkCTCPConn** ppConn);
BkRtn bkCTCPEntityTakeOut(BkCTCPEntity* pEntity, BkCTCPConn* pConn, BkCTCPConnSpec* connSpec);
// Push-in and adoption: a refusal (BADARG, BADVAL) leaves the descriptor
// the caller's; SUCCESS means the service took it, and SUCCESS with a null
// record means its own callback has already ended the connection and
// closed the descriptor. The local address is read from the socket.
BkRtn bkCTCPEntityPushIn(BkCTCPEntity* pEntity, BkCTCPConnSpec* connSpec, BkCTCPConn** ppConn);
xc8* bkCTCPConnSpec2Str(BkCTCPConnSpec* connSpec);
// Adopts a 528-byte record image received with objFd from another process.
BkRtn bkCTCPEntitySetConn(BkCTCPEntity* pEntity, BkCTCPConn* pConn, xi32 objFd,
                          BkCTCPConn** ppNewConn);
// Copies the record into image (528 bytes) with its pointers, descriptor,
// slot index, magic key, soft-close timer id and sensors zeroed, so that no
// address or descriptor number of this process travels; the descriptor goes
// beside the image. bkRtn_BADARG for a null argument.
BkRtn bkCTCPConnMakeImage(BkCTCPConn* pConn, BkCTCPConn* image);

#endif
