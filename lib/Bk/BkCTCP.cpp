// Connection services: creation and destruction, slots and their I/O
// records, the connection record's blank form, magic keys, texts and the
// small queries on a service or a connection.
#include "BkCTCP.h"
#include "BkCTCPInt.h"
#include "BkLog.h"
#include "BkWorldInt.h"

#include "BkTTm.h"
#include "BkUtil.h"
#include "GenType.h"
#include "ULog.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// Process-wide slot-taking count: the high half of every magic key.
static xui32 g_BkCTCPTakeCount = 0;

// One description text for all connections (valid until the next one).
static xc8 g_BkCTCPConnInfoStr[512];

// Each branch returns a literal, so the result is never null and can go straight into a %s; a
// value outside the enumeration gives "MODE_UNKNOWN".
const xc8* bkCTCPIPvMode2Str(BkIPvMode mode) {
    switch (mode) {
    case bkIPvModeV6:
        return "MODE_V6";
    case bkIPvModeV4:
        return "MODE_V4";
    case bkIPvModeAll:
        return "MODE_ALL";
    default:
        return "MODE_UNKNOWN";
    }
}

// Every type other than TCP counts as a Unix-domain connection, the same split that bkCTCPAddr2Str
// makes when it picks the address member to print.
const xc8* bkCTCPConnType2Str(BkCTCPConnType type) {
    return type == bkCTCPConnTypeTCP ? "TCP" : "UnTCP";
}

// The mode comes from the address family alone. A family that is neither AF_INET6 nor AF_INET,
// such as the 0 (AF_UNSPEC) of a zeroed record, gives bkIPvModeAll.
BkIPvMode bkCTCPAddrIPvMode(const BkCTCPAddr* addr) {
    if (addr->mBkAddr.mFamily == AF_INET6)
        return bkIPvModeV6;
    if (addr->mBkAddr.mFamily == AF_INET)
        return bkIPvModeV4;
    return bkIPvModeAll;
}

// The address is formatted into a local buffer first, because the two formatters take no length.
// The copy to out is then cut to outLen - 1 characters and terminated; with outLen 0 nothing is
// written.
void bkCTCPAddr2Str(BkCTCPConnType type, BkCTCPAddr* addr, xc8* out, xui32 outLen) {
    // The size is the sum of both text lengths, so the buffer holds the result of whichever
    // formatter runs.
    xc8 tmp[BK_UTIL_SOCKADDR_STR_LEN + BK_UTIL_SOCKADDRUN_STR_LEN];
    tmp[0] = 0;
    if (type == bkCTCPConnTypeTCP) {
        bkUtilGetSockAddr(&addr->mBkAddr, uFalse, tmp);
    } else {
        bkUtilGetSockAddrUn(&addr->mUnAddr, uFalse, tmp);
    }
    std::snprintf(out, outLen, "%s", tmp);
}

// ---- I/O record -------------------------------------------------------------

bool bkCTCPUnlinkSocketFile(const xc8* path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link that points to a socket is judged as a link
    // and left in place. Regular files, directories and missing paths also end here with false,
    // which means that only a socket file is ever removed.
    if (path == nullptr || path[0] == 0 || lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    return unlink(path) == 0;
}

// The constructor cannot report a failure itself: each allocation is nothrow and leaves a null
// pointer, which mIsValid finds afterwards. Whoever creates a record must ask mIsValid before
// using it.
BkCTCPMsg::BkCTCPMsg(xui32 headLen, xui32 buffLen, xui32 queueLen, xui16 ttl, xui32 poolGrowNum)
    : mHeadLen(headLen), mReadBuffLen(buffLen), mWriteBuffLen(buffLen), mReadHeadTPKT(nullptr),
      mReadBuff(nullptr), mReadPktLen(0), mDoingRead(0), mDoingWrite(0), mReadPaused(0),
      mReadRestHeadLen(0), mReadBodyLen(0), mReadRestLen(0), mWriteRestLen(0), mWritePktLen(0),
      mWriteBuff(nullptr), mOutgoingMsg(nullptr), mBatchNum(0), mGathering(0), mAheadAt(0),
      mAheadLen(0), mAheadHead(0), mReadsGot(0) {
    // The length is widened to size_t before 1 is added, so that the largest 32-bit length does
    // not wrap to 0. The extra byte leaves room for a zero after a full buffer.
    mReadBuff = new (std::nothrow) xc8[static_cast<size_t>(buffLen) + 1];
    mWriteBuff = new (std::nothrow) xc8[static_cast<size_t>(buffLen) + 1];
    if (mReadBuff != nullptr)
        std::memset(mReadBuff, 0, static_cast<size_t>(buffLen) + 1);
    if (mWriteBuff != nullptr)
        std::memset(mWriteBuff, 0, static_cast<size_t>(buffLen) + 1);
    // The head is a view of the first bytes of the read buffer, not memory of its own; it must
    // never be deleted and is null when the buffer is.
    mReadHeadTPKT = reinterpret_cast<BkCTCPHeadTPKT*>(mReadBuff);
    // The growth notification gets its connection later: mTakeSlot stores it in the queue's
    // mUserPtr each time the slot is taken.
    mOutgoingMsg = new (std::nothrow)
        GenPool(queueLen, ttl, poolGrowNum, 0, 0, 0, nullptr, 0, bkCTCPOutBuffGrowNotifyFn, 0);
}

BkCTCPMsg::~BkCTCPMsg() {
    delete[] mReadBuff;
    delete[] mWriteBuff;
    delete mOutgoingMsg;
}

// A record is usable only with both buffers and a queue that is itself valid; a queue object whose
// own set-up failed counts as a failure too.
Boolean BkCTCPMsg::mIsValid() const {
    return (mReadBuff != nullptr && mWriteBuff != nullptr && mOutgoingMsg != nullptr &&
            mOutgoingMsg->mIsValid == uTrue)
               ? uTrue
               : uFalse;
}

// Makes the record blank for the next connection of its slot while keeping its buffers and queue
// allocated. Without this, counters of a half-read or half-written message would carry over to the
// new connection.
void BkCTCPMsg::mInitMsg() {
    mReadPktLen = 0;
    mDoingRead = 0;
    mDoingWrite = 0;
    mReadPaused = 0;
    mReadRestHeadLen = 0;
    mReadBodyLen = 0;
    mReadRestLen = 0;
    mWriteRestLen = 0;
    mWritePktLen = 0;
    mBatchNum = 0;
    mGathering = 0;
    mAheadAt = 0;
    mAheadLen = 0;
    mAheadHead = 0;
    mReadsGot = 0;
    if (mReadBuff != nullptr)
        std::memset(mReadBuff, 0, mReadBuffLen);
    if (mWriteBuff != nullptr)
        std::memset(mWriteBuff, 0, mWriteBuffLen);
    // Only a queue that still holds something is cleaned; one that is empty or could not be
    // allocated is left alone.
    if (mOutgoingMsg != nullptr && mOutgoingMsg->mCurPCount > 0)
        mOutgoingMsg->mClean();
}

// ---- Connection record ------------------------------------------------------

void BkCTCPConn::mInitConn(BkWorld* world) {
    // The whole record is zeroed, the mEntity and mMsg pointers included, so anything that must
    // survive has to be set after this call.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    mState = bkCTCPStateINIT;
    // Zero is a valid descriptor, so the zeroed field has to be replaced by -1 to mean that no
    // socket is open.
    mFd = -1;
    mOnePollRcvNum = 1;
    mWorld = world;
    // These are hints for getaddrinfo: AI_PASSIVE gives the wildcard address when no host name is
    // passed, and AF_UNSPEC admits both IPv4 and IPv6.
    mHints.ai_flags = AI_PASSIVE;
    mHints.ai_family = AF_UNSPEC;
    mHints.ai_socktype = SOCK_STREAM;
}

// The key joins the slot index with the running count of slot takings. If slot 5 is taken at count
// 12, its key holds 5 and 12; when it is taken again at count 13 the key differs, so a key kept
// from the earlier connection no longer matches. The count is 32 bits wide and wraps.
void BkCTCPConn::mSetIndex(xui32 idx) {
    BkCTCPMagicKeyInternal key;
    key.u.mIndex = idx;
    key.u.mCount = g_BkCTCPTakeCount;
    g_BkCTCPTakeCount++;
    mArrId = idx;
    mMagicKey = key.mMagicKey;
}

// The text is built in the one buffer shared by all connections, so the next call for any
// connection overwrites it. Addresses longer than 63 characters are cut.
xc8* BkCTCPConn::mPrintInfo() {
    xc8 loc[64];
    xc8 peer[64];
    bkCTCPAddr2Str(mConnType, &mLocAddr, loc, sizeof(loc));
    bkCTCPAddr2Str(mConnType, &mPeerAddr, peer, sizeof(peer));
    std::snprintf(g_BkCTCPConnInfoStr, sizeof(g_BkCTCPConnInfoStr),
                  "TY(%s) ipmode(%s) choice(%s) state(%s) local(%s) peer(%s) fd(%d) aidx(%d)",
                  bkCTCPConnType2Str(mConnType), bkCTCPIPvMode2Str(mIPvMode),
                  bkCTCPChoice2Str(mChoice, nullptr), bkCTCPState2Str(mState, nullptr), loc, peer,
                  mFd, static_cast<int>(mArrId));
    BKLOG(LOG_DEB0, "BkCTCPConn::mPrintInfo] info(%s)", g_BkCTCPConnInfoStr);
    return g_BkCTCPConnInfoStr;
}

// ---- Service ----------------------------------------------------------------

namespace {

// The order must follow BkCTCPPeerCause, because sCount indexes the table by cause. A new cause
// without a text here would still compile and leave a null pointer at its place.
const xc8* const kPeerCauseText[bkCTCPPeerCauseNum] = {
    "connections closed by their peer",
    "reads failed",
    "raw reads found nothing",
    "message lengths refused",
    "writes failed",
    "send queues grew",
    "accepts failed",
};

} // namespace

// The gate is given the address of this object for its callback, so a line must stay where it was
// constructed.
BkCTCPPeerLine::BkCTCPPeerLine(BkWorld* world, BkCTCPPeerCause cause, bool opened)
    : mCause(cause), mOpened(opened), mAddr{0}, mLogGate(sCount, this, world, BK_CTCP_PEER_LOG_MS) {
}

// With uTrue the caller writes its own log line; with uFalse the line is left out and the gate
// counts it. For a line left out, the address is kept so that the later summary can name the last
// connection concerned.
Boolean BkCTCPPeerLine::mPass(const BkCTCPConn* conn) {
    if (mLogGate.mPass() == uTrue)
        return uTrue;
    // Connections opened here are named by their peer, the others by their local address. Without
    // a connection the address kept earlier stays.
    if (conn != nullptr)
        bkCTCPAddr2Str(conn->mConnType,
                       const_cast<BkCTCPAddr*>(mOpened ? &conn->mPeerAddr : &conn->mLocAddr), mAddr,
                       sizeof(mAddr));
    return uFalse;
}

// This is the gate's callback, which writes one summary for the lines left out. The argument is
// the line object that was handed to the gate in the constructor.
void BkCTCPPeerLine::sCount(void* arg, const BkLogGateCount& c) {
    const BkCTCPPeerLine* me = static_cast<const BkCTCPPeerLine*>(arg);
    BKAPPLOG(LOG_CRIT, "TCP peers: %u more %s in the last %lld ms, %llu in all [%s(%s)]",
             c.mLeftOut, kPeerCauseText[me->mCause], (long long)c.mSpanMs,
             (unsigned long long)c.mTotal, me->mOpened ? "peer" : "local", me->mAddr);
}

BkCTCPPeerLines::BkCTCPPeerLines(BkWorld* world, bool opened)
    : mLines{{world, bkCTCPPeerClosed, opened},         {world, bkCTCPPeerReadFailed, opened},
             {world, bkCTCPPeerReadWouldBlock, opened}, {world, bkCTCPPeerLengthRefused, opened},
             {world, bkCTCPPeerWriteFailed, opened},    {world, bkCTCPPeerQueueGrew, opened},
             {world, bkCTCPPeerAcceptFailed, opened}} {
    // A cause added to the enumeration stops the build here until it gets a gate in the list
    // above; its text in kPeerCauseText has to be added by hand.
    static_assert(bkCTCPPeerCauseNum == 7, "a set has a gate of every cause");
}

// Decides whether a log line about a connection may be written. Client connections have a set of
// gates per peer address, so one noisy peer does not silence the lines of another; the remaining
// connections, and calls without one, share mAcceptedLines.
Boolean BkCTCPEntity::mPeerLine(BkCTCPPeerCause cause, const BkCTCPConn* conn) {
    if (conn == nullptr || conn->mChoice != bkCTCPChoiceClient)
        return mAcceptedLines.mPass(cause, conn);
    xc8 peer[64];
    bkCTCPAddr2Str(conn->mConnType, const_cast<BkCTCPAddr*>(&conn->mPeerAddr), peer, sizeof(peer));
    // The number of sets is bounded, and the set at index BK_CTCP_PEER_SETS serves every peer that
    // has none of its own. If the bound were 2, peers A and B would own sets 0 and 1, C would
    // create set 2, and D would find no match, reach index 2 and share the set of C.
    for (size_t i = 0; i < mOpenedLines.size(); i++) {
        if (mOpenedLines[i].mPeer == peer || i == BK_CTCP_PEER_SETS)
            return mOpenedLines[i].mLines->mPass(cause, conn);
    }
    // The set lives on the heap because its gates point back into it: when the vector grows, only
    // the owning pointer moves and the set keeps its address.
    std::unique_ptr<BkCTCPPeerLines> set(new (std::nothrow) BkCTCPPeerLines(mWorld, true));
    // Without memory for a set the line is written: nothing is lost.
    if (set == nullptr)
        return uTrue;
    // Copying the peer text or growing the vector can throw. The set is then freed by its
    // unique_ptr, and the caller is told to write its line.
    try {
        mOpenedLines.push_back(OpenedLines{peer, std::move(set)});
    } catch (...) {
        return uTrue;
    }
    return mOpenedLines.back().mLines->mPass(cause, conn);
}

// A failure returns early and leaves mIsValid at uFalse, which bkCTCPInit checks before it hands
// the entity out. The buffer length is capped at maxReadHandleBufSize: with a cap of 65000, a
// request for 1024 stays 1024 and one for 100000 becomes 65000.
BkCTCPEntity::BkCTCPEntity(BkWorld* pWorld, BkCTCPEntityType entType, BkCTCPHandleRead handleRead,
                           BkCTCPHandleEvent handleEvent, void* userPtr, xui32 maxEleNum,
                           xui32 growNum, xui32 buffLen, xui32 queueLen,
                           BkCTCPHandleHead handleHead, xui32 headLen, xui32 poolGrowNum,
                           xui32 maxReadHandleBufSize, xui32 sockBuffLen, xui32 onePollRcvNum,
                           Boolean softClose, BkCTCPConnOutBuffGrowNotifyFn outBuffGrowNtfy)
    : mWorld(pWorld), mEntType(entType), mHandleRead(handleRead), mHandleEvent(handleEvent),
      mUserPtr(userPtr), mConnArray(nullptr),
      mBuffLen(buffLen < maxReadHandleBufSize ? buffLen : maxReadHandleBufSize),
      mQueueLen(queueLen), mTTL(0), mPoolGrowNum(poolGrowNum),
      mMaxReadHandleBufSize(maxReadHandleBufSize), mMaxWriteHandleBufSize(maxReadHandleBufSize),
      mHeadLen(0), mHandleHead(nullptr), mSoftIntv(2000), mSockBuffLen(sockBuffLen),
      mOnePollRcvNum(onePollRcvNum), mIsValid(uFalse), mOutBuffGrowNotifyFn(outBuffGrowNtfy),
      mIsSoftClose(softClose), mSoftTimerGate(sCountSoftTimers, this, pWorld, BK_CTCP_SOFT_LOG_MS),
      mAcceptedLines(pWorld, false) {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::BkCTCPEntity");
    mQueueMax = 0;
    mShrinkQueue = uFalse;
    mPassEndOn = uFalse;
    mFlushAlive = nullptr;
    // A TPKT head is always 4 bytes, so the headLen and handleHead arguments are ignored for that
    // type. Types other than these two keep a head length of 0 and no head handler.
    if (entType == bkCTCPEntityTPKT) {
        mHeadLen = 4;
    } else if (entType == bkCTCPEntityHead) {
        mHeadLen = headLen;
        mHandleHead = handleHead;
    }
    // The new-element function reads the fields above: they are set first.
    mConnArray = new (std::nothrow)
        BkCTCPConnArray(maxEleNum, growNum, bkCTCPConnArrayNewFn, this, nullptr, uFalse);
    if (mConnArray == nullptr || mConnArray->mIsValid != uTrue)
        return;
    // bkCTCPConnArrayNewFn can report a failed allocation only through a null mPtr, so each slot
    // is looked at before the entity is declared valid.
    for (xui32 i = 0; i < mConnArray->mMaxEleNum; i++) {
        if (mConnArray->mArray[i] == nullptr || mConnArray->mArray[i]->mPtr == nullptr)
            return;
    }
    if (mIsSoftClose == uTrue)
        (void)bkMTmInit(mWorld, TTM_10Msec);
    mIsValid = uTrue;
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::BkCTCPEntity");
}

// Also runs for an entity whose construction stopped half-way, so each part is tested before it is
// taken down.
BkCTCPEntity::~BkCTCPEntity() {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::~BkCTCPEntity");
    // The pass-end callback was registered with this object as its argument, so it has to go
    // before the object does.
    if (mPassEndOn == uTrue)
        bkWorldRemovePassEnd(mWorld, bkCTCPPassEnd, this);
    // The flag lies outside the entity, so code that set the pointer can still read from it that
    // the entity is gone.
    if (mFlushAlive != nullptr)
        *mFlushAlive = false;
    // A slot table that could not be allocated leaves an array without slots.
    if (mConnArray != nullptr && mConnArray->mArray == nullptr) {
        delete mConnArray;
        mConnArray = nullptr;
    }
    if (mConnArray != nullptr) {
        for (xui32 i = 0; i < mConnArray->mMaxEleNum; i++) {
            BkCTCPConnArrayEle* ele = mConnArray->mArray[i];
            if (ele == nullptr)
                continue;
            // Free slots own a message record as well, so the record is deleted for every slot,
            // whether used or not.
            BkCTCPMsg* msg = static_cast<BkCTCPMsg*>(ele->mPtr);
            // Gathered output has to be written while the message record still exists, hence
            // before the delete below.
            if (ele->mIsUsed == uTrue)
                bkCTCPWriteGathered(&ele->mObj);
            delete msg;
            ele->mPtr = nullptr;
            // The connection's own pointer is cleared together with the slot's, so that mClean
            // below does not meet a deleted record.
            ele->mObj.mMsg = nullptr;
            if (ele->mIsUsed == uTrue) {
                // No callback runs and nothing lingers: every connection
                // ends hard, a running soft close with its timer.
                ele->mObj.mIsSoftClose = uFalse;
                ele->mObj.mClean();
            }
        }
        delete mConnArray;
        mConnArray = nullptr;
    }
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::~BkCTCPEntity");
}

// Takes a slot for base and ties it to this service. Returns null when no slot is to be had or the
// slot has no message record; otherwise the connection has a blank message record and a new magic
// key.
BkCTCPConn* BkCTCPEntity::mTakeSlot(BkCTCPConn* base) {
    void* ptr = nullptr;
    xui32 idx = 0;
    BkCTCPConn* conn = mConnArray->mSet(base, &ptr, &idx);
    if (conn == nullptr)
        return nullptr;
    BkCTCPMsg* msg = static_cast<BkCTCPMsg*>(ptr);
    // The constructor checks only the slots that exist at that time; a slot added later whose
    // allocation failed is caught here. It is given back before the error is set, so it does not
    // stay marked as used.
    if (msg == nullptr) {
        mConnArray->mReset(idx);
        genErrSet("slot(%u) has no BkCTCPMsg", idx);
        return nullptr;
    }
    conn->mEntity = this;
    conn->mWorld = mWorld;
    conn->mMsg = msg;
    msg->mInitMsg();
    // The queue is reused from one connection to the next, so its growth notification must be
    // pointed at the new owner.
    msg->mOutgoingMsg->mUserPtr = conn;
    // A bound of 0 means that none was set, and the queue's growth limit is then not touched.
    if (mQueueMax > 0)
        msg->mOutgoingMsg->mMaxGrowSize = mQueueMax;
    conn->mSetIndex(idx);
    return conn;
}

void BkCTCPEntity::mPrintConn() {
    BKLOG(LOG_DEB1, "%s] start", "BkCTCPEntity::mPrintConn");
    // The scan stops at the highest index handed out, but never beyond the slots that the table
    // really has.
    xui32 top = mConnArray->mMaxEleId < mConnArray->mMaxEleNum ? mConnArray->mMaxEleId
                                                               : mConnArray->mMaxEleNum;
    for (xui32 i = 0; i < top; i++) {
        BkCTCPConnArrayEle* ele = mConnArray->mArray[i];
        if (ele->mIsUsed != uTrue)
            continue;
        BkCTCPConn* c = &ele->mObj;
        xc8 peer[64];
        bkCTCPAddr2Str(c->mConnType, &c->mPeerAddr, peer, sizeof(peer));
        // The connection pointer is logged as its low 32 bits only, enough to tell connections
        // apart in a log but not a full address.
        BKLOG(
            LOG_INFO,
            "idx[%d] ipmode(%s),state(%s),choice(%s),conn(%x),type(%s),H(%s),P(%d),Peer(%s),fd(%d)",
            static_cast<int>(i), bkCTCPIPvMode2Str(c->mIPvMode),
            bkCTCPState2Str(c->mState, nullptr), bkCTCPChoice2Str(c->mChoice, nullptr),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)), bkCTCPConnType2Str(c->mConnType),
            c->mHostName, c->mPortNum, peer, c->mFd);
    }
    BKLOG(LOG_DEB1, "%s] end", "BkCTCPEntity::mPrintConn");
}

// Called by the array for each new slot, the first time while the entity is still being
// constructed. It may therefore read only fields that the constructor sets before it creates the
// array: mHeadLen, mBuffLen, mQueueLen, mTTL and mPoolGrowNum.
void bkCTCPConnArrayNewFn(void* cArrayEle, void* userArg) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnArrayNewFn");
    BkCTCPConnArrayEle* ele = static_cast<BkCTCPConnArrayEle*>(cArrayEle);
    BkCTCPEntity* ent = static_cast<BkCTCPEntity*>(userArg);
    if (ele == nullptr || ent == nullptr)
        return;
    BkCTCPMsg* msg = new (std::nothrow) BkCTCPMsg(ent->mHeadLen, ent->mBuffLen, ent->mQueueLen,
                                                  static_cast<xui16>(ent->mTTL), ent->mPoolGrowNum);
    // A record with only some of its parts is dropped completely, so that a slot holds either a
    // usable record or null.
    if (msg != nullptr && msg->mIsValid() != uTrue) {
        BKAPPLOG(LOG_CRIT, "bkCTCPConnArrayNewFn : BkCTCPMsg alloc fail(%u). err(%s)",
                 ent->mBuffLen, errorData.string);
        delete msg;
        msg = nullptr;
    }
    if (msg != nullptr)
        msg->mInitMsg();
    ele->mPtr = msg;
    ele->mObj.mMsg = msg;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnArrayNewFn");
}

// ---- Public functions --------------------------------------------------------

BkRtn bkCTCPInitOptSetDefault(BkCTCPInitOpt* opt) {
    // Overwrites the options it sets, so call it first and change single values afterwards. The
    // defaults start with 20 connections, 1024-byte buffers and 65536-byte send queues, with soft
    // close on.
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPInitOptSetDefault");
    if (opt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPInitOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mMaxEleNum = 20;
    opt->mGrowNum = 20;
    opt->mBuffLen = 1024;
    opt->mQueueLen = 65536;
    opt->mHandleHead = nullptr;
    opt->mHeadLen = 0;
    opt->mPoolGrowNum = 65536;
    opt->mMaxReadHandleBufSize = 65000;
    opt->mSockBuffLen = 256000;
    opt->mOnePollRcvNum = 1;
    opt->mOutBuffGorwNotifyFn = nullptr;
    opt->mSoftClose = uTrue;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPInitOptSetDefault");
    return bkRtn_SUCCESS;
}

// On success the caller owns the entity and ends it with bkCTCPDestroy. On any failure *newEntity
// is left as it was.
BkRtn bkCTCPInit(BkWorld* world, BkCTCPEntityType entType, BkCTCPHandleRead handleRead,
                 BkCTCPHandleEvent handleEvent, void* userPtr, BkCTCPInitOpt* opt,
                 BkCTCPEntity** newEntity) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPInit");
    if (world == nullptr || newEntity == nullptr || opt == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPInit : null input(%p,%p)", (void*)world, (void*)newEntity);
        return bkRtn_BADARG;
    }
    // The reading state counts missing head bytes in 16 bits.
    if (entType == bkCTCPEntityHead && opt->mHeadLen > 0xFFFF) {
        BKAPPLOG(LOG_MIN, "bkCTCPInit : invalid headLen(%u) > 65535", opt->mHeadLen);
        return bkRtn_BADVAL;
    }
    BkCTCPEntity* ent = new (std::nothrow)
        BkCTCPEntity(world, entType, handleRead, handleEvent, userPtr, opt->mMaxEleNum,
                     opt->mGrowNum, opt->mBuffLen, opt->mQueueLen, opt->mHandleHead, opt->mHeadLen,
                     opt->mPoolGrowNum, opt->mMaxReadHandleBufSize, opt->mSockBuffLen,
                     opt->mOnePollRcvNum, opt->mSoftClose, opt->mOutBuffGorwNotifyFn);
    if (ent == nullptr || ent->mIsValid != uTrue) {
        BKAPPLOG(LOG_CRIT, "bkCTCPInit : new BkCTCPEntity() Fail. err(%s)", errorData.string);
        // Covers both failures: deleting null does nothing, and the destructor copes with an
        // entity that is only partly built.
        delete ent;
        return bkRtn_NOTALLOC;
    }
    *newEntity = ent;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPInit");
    return bkRtn_SUCCESS;
}

// Stores the bound on the entity only; mTakeSlot passes it to a queue when a slot is next taken,
// so set it before connections are made. A bound of 0 means none. With a first size of 65536, a
// bound of 65535 is refused and 65536 is accepted.
BkRtn bkCTCPSetQueueBound(BkCTCPEntity* pEntity, xui32 maxBytes, Boolean shrink) {
    if (pEntity == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPSetQueueBound : null input");
        return bkRtn_BADARG;
    }
    if (maxBytes != 0 && maxBytes < pEntity->mQueueLen) {
        BKAPPLOG(LOG_MIN, "bkCTCPSetQueueBound : bound(%u) below the first size(%u)", maxBytes,
                 pEntity->mQueueLen);
        return bkRtn_BADVAL;
    }
    pEntity->mQueueMax = maxBytes;
    // Any value other than uTrue is stored as uFalse, so later comparisons with either constant
    // work.
    pEntity->mShrinkQueue = shrink == uTrue ? uTrue : uFalse;
    return bkRtn_SUCCESS;
}

// A queue that grew past its first size is made anew at that size: the
// grown buffer goes back to the system (the queue holds nothing by now).
void bkCTCPShrinkQueue(BkCTCPEntity* ent, BkCTCPMsg* msg) {
    GenPool* q = msg->mOutgoingMsg;
    // A queue still at its first size, or smaller, has nothing to give back and is kept.
    if (q == nullptr || q->mQueueSize <= ent->mQueueLen)
        return;
    // The new queue is created before the old one is deleted, so a failed allocation leaves the
    // record with a working queue. The connection pointer and the growth bound are not set here;
    // mTakeSlot sets them when the slot is taken again.
    GenPool* fresh =
        new (std::nothrow) GenPool(ent->mQueueLen, static_cast<xui16>(ent->mTTL), ent->mPoolGrowNum,
                                   0, 0, 0, nullptr, 0, bkCTCPOutBuffGrowNotifyFn, 0);
    if (fresh == nullptr || fresh->mIsValid != uTrue) {
        // The grown queue stays in use; nothing is lost but the memory.
        delete fresh;
        BKAPPLOG(LOG_MIN, "bkCTCPShrinkQueue : new GenPool(%u) Fail. err(%s)", ent->mQueueLen,
                 errorData.string);
        return;
    }
    BKLOG(LOG_DEB0, "send queue back from %u to %u bytes", q->mQueueSize, fresh->mQueueSize);
    delete q;
    msg->mOutgoingMsg = fresh;
}

// The destructor ends every open connection hard and without callbacks. Pointers to the entity and
// to its connections must not be used afterwards.
BkRtn bkCTCPDestroy(BkCTCPEntity* pEntity) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPDestroy");
    if (pEntity == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPDestroy : null input");
        return bkRtn_BADARG;
    }
    delete pEntity;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPDestroy");
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPGetUserPtr(BkCTCPEntity* pEntity, void** ppUserPtr) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPGetUserPtr");
    if (pEntity == nullptr || ppUserPtr == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPGetUserPtr : null input");
        return bkRtn_BADARG;
    }
    *ppUserPtr = pEntity->mUserPtr;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPGetUserPtr");
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPGetHoldConnNum(BkCTCPEntity* pEntity, xui32* pHoldNum) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPGetHoldConnNum");
    if (pEntity == nullptr || pHoldNum == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPGenHoldConnNum] pEntity(%p) or pHoldNum(%p) is null",
                 (void*)pEntity, (void*)pHoldNum);
        return bkRtn_BADARG;
    }
    if (pEntity->mConnArray == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPGetHoldConnNum] pEntity->mConnArray is NULL");
        return bkRtn_BADVAL;
    }
    *pHoldNum = pEntity->mConnArray->mHoldNum;
    BKAPPLOG(LOG_DEB3, "bkCTCPGetHoldConnNum] HoldNum : %d", *pHoldNum);
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPGetHoldConnNum");
    return bkRtn_SUCCESS;
}

BkRtn bkCTCPConnGetUserPtr(BkCTCPConn* pConn, void** ppUserPtr) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnGetUserPtr");
    if (pConn == nullptr || ppUserPtr == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetUserPtr : null input(%p,%p)", (void*)pConn,
                 (void*)ppUserPtr);
        return bkRtn_BADARG;
    }
    *ppUserPtr = pConn->mUserPtr;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnGetUserPtr");
    return bkRtn_SUCCESS;
}

// A null user pointer is refused, so this call can replace the pointer but not clear it.
BkRtn bkCTCPConnSetUserPtr(BkCTCPConn* pConn, void* pUserPtr) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnSetUserPtr");
    if (pConn == nullptr || pUserPtr == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnSetUserPtr : null input(%p,%p)", (void*)pConn, pUserPtr);
        return bkRtn_BADARG;
    }
    pConn->mUserPtr = pUserPtr;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnSetUserPtr");
    return bkRtn_SUCCESS;
}

// Fills info with the state at the time of the call; the two addresses are copied in full, so
// later changes to the connection do not show in them.
BkRtn bkCTCPConnGetInfo(BkCTCPConn* pConn, BkCTCPConnInfo* info) {
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnGetInfo");
    if (pConn == nullptr || info == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnGetInfo : null input(%p,%p)", (void*)pConn, (void*)info);
        return bkRtn_BADARG;
    }
    std::memcpy(&info->mLocAddr, &pConn->mLocAddr, sizeof(BkCTCPAddr));
    std::memcpy(&info->mPeerAddr, &pConn->mPeerAddr, sizeof(BkCTCPAddr));
    info->mChoice = pConn->mChoice;
    info->mState = pConn->mState;
    info->mType = pConn->mConnType;
    info->mUserPtr = pConn->mUserPtr;
    info->mFd = pConn->mFd;
    info->mHostName = pConn->mHostName;
    info->mLocalHostName = pConn->mLocalHostName;
    info->mPortNum = pConn->mPortNum;
    info->mIPvMode = pConn->mIPvMode;
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnGetInfo");
    return bkRtn_SUCCESS;
}

// With a buffer the text is copied, cut to buffLen, and the buffer is returned. Without one the
// result is the shared text of mPrintInfo, valid until the next such call. For a null connection
// an empty text is returned and the buffer is not touched.
xc8* bkCTCPConnPrintInfo(BkCTCPConn* pConn, xc8* buffer, xui32 buffLen) {
    static xc8 empty[1] = {0};
    BKLOG(LOG_DEB1, "%s] start", "bkCTCPConnPrintInfo");
    if (pConn == nullptr) {
        BKAPPLOG(LOG_MIN, "bkCTCPConnPrintInfo : null input");
        // The returned text is writable, so the terminator is restored in case an earlier caller
        // changed it.
        empty[0] = 0;
        return empty;
    }
    xc8* text = pConn->mPrintInfo();
    if (buffer != nullptr && buffLen != 0) {
        std::snprintf(buffer, buffLen, "%s", text);
        text = buffer;
    }
    BKLOG(LOG_DEB1, "%s] end", "bkCTCPConnPrintInfo");
    return text;
}

xi32 bkCTCPConnGetSize() {
    return static_cast<xi32>(sizeof(BkCTCPConn));
}

// With a null strState the result is a shared static text that callers must not modify. Otherwise
// the name is copied without a length check, so the buffer needs 21 bytes: the longest name,
// bkCTCPStateCONNECTED, has 20 characters and a terminator.
xc8* bkCTCPState2Str(BkCTCPState state, xc8* strState) {
    static xc8 sINIT[] = "bkCTCPStateINIT";
    static xc8 sCONNECTED[] = "bkCTCPStateCONNECTED";
    static xc8 sLISTEN[] = "bkCTCPStateLISTEN";
    static xc8 sCLOSE[] = "bkCTCPStateCLOSE";
    static xc8 sABORT[] = "bkCTCPStateABORT";
    static xc8 sCANCEL[] = "bkCTCPStateCANCEL";
    static xc8 sOVERFLOW[] = "bkCTCPStateOVERFLOW";
    static xc8 sFDMAX[] = "bkCTCPStateFDMAX";
    static xc8 sBADDATA[] = "bkCTCPStateBADDATA";
    static xc8 sUnknown[] = "Unknown";
    xc8* t;
    switch (state) {
    case bkCTCPStateINIT:
        t = sINIT;
        break;
    case bkCTCPStateCONNECTED:
        t = sCONNECTED;
        break;
    case bkCTCPStateLISTEN:
        t = sLISTEN;
        break;
    case bkCTCPStateCLOSE:
        t = sCLOSE;
        break;
    case bkCTCPStateABORT:
        t = sABORT;
        break;
    case bkCTCPStateCANCEL:
        t = sCANCEL;
        break;
    case bkCTCPStateOVERFLOW:
        t = sOVERFLOW;
        break;
    case bkCTCPStateFDMAX:
        t = sFDMAX;
        break;
    case bkCTCPStateBADDATA:
        t = sBADDATA;
        break;
    default:
        t = sUnknown;
        break;
    }
    if (strState == nullptr)
        return t;
    std::strcpy(strState, t);
    return strState;
}

// Works like bkCTCPState2Str: null gives the shared text, otherwise strChoice receives a copy. It
// needs 8 bytes, for the 7 characters of "GClient" or "Unknown" and the terminator.
xc8* bkCTCPChoice2Str(BkCTCPChoice choice, xc8* strChoice) {
    static xc8 sServer[] = "Server";
    static xc8 sGClient[] = "GClient";
    static xc8 sClient[] = "Client";
    static xc8 sUnknown[] = "Unknown";
    xc8* t;
    switch (choice) {
    case bkCTCPChoiceServer:
        t = sServer;
        break;
    case bkCTCPChoiceGClient:
        t = sGClient;
        break;
    case bkCTCPChoiceClient:
        t = sClient;
        break;
    default:
        t = sUnknown;
        break;
    }
    if (strChoice == nullptr)
        return t;
    std::strcpy(strChoice, t);
    return strChoice;
}

// The connection itself is registered as the timer's argument. It must already have its mEntity,
// which mTakeSlot sets, because the timer is registered in that entity's world.
BkRtn bkCTCPRegisterTimer(BkCTCPConn* conn, BkSensorHandleTimer fn, xui32 initial, xui32 reload) {
    BkSensorTimer* t = nullptr;
    BkRtn r = bkRegisterTimer(conn->mEntity->mWorld, fn, initial, reload, conn, &t);
    // The handle is stored only on success, so a failed registration leaves the previous value. A
    // timer already held in mSensorTimer is not unregistered here, only its handle is replaced.
    if (r == bkRtn_SUCCESS)
        conn->mSensorTimer = t;
    return r;
}
