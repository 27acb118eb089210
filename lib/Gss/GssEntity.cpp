/*
 * Follows changes in shared-memory tables and reports them to ZOZU over one TCP connection.
 * Registered tables are kept in mInfoUId and announced on connection; change notices from mSync
 * wait in the mSyncStage array, then in the mSyncJob pool, until mCommit packs them into mMsg and
 * sends them. A commit is started by a caller, by the commit timer or by too many waiting notices.
 * handleEvent drives the link: a connection brings the announcement and starts the commit timer,
 * while a closure empties the queue and arms a retry timer. Both kinds of message are built in the
 * one mMsg, so each must be finished before the next is begun.
 */
#include "GssEntity.h"

#include "BkUtil.h"
#include "GenShm.h"
#include "GenUtil.h"
#include "GssLog.h"
#include "GssUtil.h"
#include "Scfg.h"

#include <cstring>
#include <new>
#include <vector>

// The source name operators know this file by.
static const xc8 kGssLogSrc[] = "GssEntity.c";

namespace {

// Room for one more whole message in a connection's send queue: the
// message and its record head in the queue, rounded.
const xui32 kLinkRoom = GSS_MSG_MAX_SIZE + 64;

// OVERFLOW is not a closure: the connection is kept and mCheckOverflow later returns it to
// CONNECTED. A state not listed here leads to mOnClosed and a retry.
bool isClosing(BkCTCPState s) {
    return s != bkCTCPStateINIT && s != bkCTCPStateCONNECTED && s != bkCTCPStateLISTEN &&
           s != bkCTCPStateOVERFLOW;
}

} // namespace

void GssShmInfo::mInit(xui32 idx, int shmKey, size_t shmSize, ptrdiff_t tblOffset) {
    mID = idx;
    mTblInfo.mShmKey = shmKey;
    // mSendShmInfo hands the whole mTblInfo to the message, so the filler gets a fixed value
    // instead of leftover bytes.
    mTblInfo.mFiller = 0;
    mTblInfo.mShmSize = shmSize;
    mTblInfo.mTblOffset = tblOffset;
}

GssEntity::GssEntity(BkWorld* pWorld) {
    mBuild(pWorld, GSS_LINK_QUEUE_LEN, GSS_LINK_QUEUE_LEN);
}

GssEntity::GssEntity(BkWorld* pWorld, xui32 linkQueueLen, xui32 linkQueueGrow) {
    mBuild(pWorld, linkQueueLen, linkQueueGrow);
}

// Pointers, counters and timer ids are set before the first step that can fail, because the
// destructor also runs on an entity whose build stopped halfway. Each failure returns early and
// leaves mIsValid at uFalse; the caller has to test it.
void GssEntity::mBuild(BkWorld* pWorld, xui32 linkQueueLen, xui32 linkQueueGrow) {
    static const char* fn = "GssEntity";
    mWorld = pWorld;
    mCTCPEntity = nullptr;
    mConn2ZOZU = nullptr;
    mReTryTmId = 0;
    mZOZUState = bkCTCPStateINIT;
    mInfoUId = nullptr;
    mMsg = nullptr;
    mCommitTmId = 0;
    mSyncJob = nullptr;
    mSyncJobCnt = 0;
    mMaxSyncJob = 0;
    mIsValid = uFalse;
    std::memset(&mLastGenShmChgInfo, 0, sizeof(mLastGenShmChgInfo));
    mInfoOwed = uFalse;
    mStageHead = 0;
    mStageTail = 0;

    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mQueueLen = linkQueueLen;
    opt.mHandleHead = gssMsgHeadHandle;
    opt.mHeadLen = GSS_MSG_HEAD_SIZE;
    opt.mPoolGrowNum = linkQueueGrow;
    BkRtn r =
        bkCTCPInit(mWorld, bkCTCPEntityHead, handleRead, handleEvent, this, &opt, &mCTCPEntity);
    if (r != bkRtn_SUCCESS) {
        GSSLOG(LOG_MIN, "<%s> : bkCTCPInit() fail. err(%u:%s)", fn, static_cast<unsigned>(r),
               bkUtilRtn2Str(r));
        // Cleared so that the destructor does not destroy a service that was never set up.
        mCTCPEntity = nullptr;
        return;
    }

    mInfoUId = new (std::nothrow) GssShmInfoUId(0, 10, "", 10, nullptr, nullptr, nullptr);
    if (mInfoUId == nullptr || mInfoUId->mIsValid != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : new GssShmInfoUId() fail. err(%s)", fn, errorData.string);
        return;
    }

    mMsg = new (std::nothrow) GssMsg;
    if (mMsg == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : new GssMsg() fail", fn);
        return;
    }
    std::memset(static_cast<void*>(mMsg), 0, sizeof(GssMsg));

    mSyncJob = new (std::nothrow) GenPool(GSS_SYNC_JOB_POOL_SIZE, 0, GSS_SYNC_JOB_POOL_SIZE);
    if (mSyncJob == nullptr || mSyncJob->mIsValid != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : SyncJob= new GenPool(%u) fail. err(%s)", fn,
               static_cast<unsigned>(GSS_SYNC_JOB_POOL_SIZE), errorData.string);
        return;
    }

    // The 100 msec timer serves mReTry and the 10 msec timer serves mStartCommitTimer; both pass
    // the same constants to bkTTmSet.
    bkTTmInit(mWorld, TTM_100Msec);
    bkTTmInit(mWorld, TTM_10Msec);

    gssUtilGetMaxSyncJob(&mMaxSyncJob);

    if (scfgOpen() != scfgRtnSucc) {
        GSSLOG(LOG_MIN, "<%s> : scfgOpen fail ", fn);
        return;
    }
    // Reached only when every step above succeeded.
    mIsValid = uTrue;
    GSSLOG(LOG_MIN, "<%s> : new GssEntit() OK", fn);
}

// The order matters: a closing event raised while the connection is being dropped would run
// mOnClosed, which cleans mSyncJob and arms the retry timer. So the link goes first, the timers
// are cancelled after it, and the pool is deleted last.
GssEntity::~GssEntity() {
    if (mCTCPEntity != nullptr) {
        if (mConn2ZOZU != nullptr)
            bkCTCPRequestDisConn(mCTCPEntity, mConn2ZOZU);
        bkCTCPDestroy(mCTCPEntity);
    }
    // Timers hold this entity as their user pointer: none may outlive it.
    if (mCommitTmId != 0)
        bkTTmCancel(mCommitTmId);
    if (mReTryTmId != 0)
        bkTTmCancel(mReTryTmId);
    delete mInfoUId;
    delete mSyncJob;
    delete mMsg;
    mWorld = nullptr;
    mCTCPEntity = nullptr;
    mConn2ZOZU = nullptr;
    mReTryTmId = 0;
    mZOZUState = bkCTCPStateINIT;
    mInfoUId = nullptr;
    mMsg = nullptr;
    mCommitTmId = 0;
    mSyncJob = nullptr;
    mSyncJobCnt = 0;
    mMaxSyncJob = 0;
    mIsValid = uFalse;
    std::memset(&mLastGenShmChgInfo, 0, sizeof(mLastGenShmChgInfo));
    mStageHead = 0;
    mStageTail = 0;
}

// Drops any connection still held and requests a new one to the configured address. uTrue means
// only that the request was accepted; handleEvent learns the outcome. On failure mConn2ZOZU stays
// null and the caller decides whether to arm a retry.
Boolean GssEntity::mConnWithZOZU() {
    static const char* fn = "mConnWithZOZU";
    GSS_TRACE_BEGIN(fn);
    if (mConn2ZOZU != nullptr) {
        bkCTCPRequestDisConn(mCTCPEntity, mConn2ZOZU);
        GSSLOG(LOG_MIN, "<%s> : already connection to ZOZU. DisConnect", fn);
        mConn2ZOZU = nullptr;
    }
    xui16 port = 0;
    if (gssUtilGetPort(&port) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : GetPort fail", fn);
        return uFalse;
    }
    char host[64];
    std::memset(host, 0, sizeof(host));
    BkIPvMode mode = bkIPvModeAll;
    if (gssUtilGetIP(&mode, host, sizeof(host)) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : GetIP fail", fn);
        return uFalse;
    }
    BkCTCPReqConnOpt opt;
    std::memset(&opt, 0, sizeof(opt));
    GSSLOG(LOG_DEB0, "<%s> : RequestConnection(%s:%u)", fn, host, static_cast<unsigned>(port));
    // Reset before the request rather than after it, so a state reported during the call is not
    // overwritten.
    mZOZUState = bkCTCPStateINIT;
    BkCTCPConn* conn = nullptr;
    // The this pointer given here is what handleEvent gets back from bkCTCPConnGetUserPtr.
    BkRtn r = bkCTCPRequestConnection(mCTCPEntity, mode, host, port, nullptr, 0, this, &opt, &conn);
    if (r != bkRtn_SUCCESS) {
        GSSLOG(LOG_MIN, "<%s> : RequestConnection(%s:%u) fail. err(%u:%s)", fn, host,
               static_cast<unsigned>(port), static_cast<unsigned>(r), bkUtilRtn2Str(r));
        return uFalse;
    }
    mConn2ZOZU = conn;
    GSS_TRACE_END(fn);
    return uTrue;
}

// Both tests are needed: mConn2ZOZU is already set while the request is still pending, and in
// OVERFLOW the connection exists but must not be given more.
Boolean GssEntity::mCanSend() {
    return (mConn2ZOZU != nullptr && mZOZUState == bkCTCPStateCONNECTED) ? uTrue : uFalse;
}

// A table is identified by key and offset together, so one segment can hold several. Registering
// key 5, offset 0 with size 100 and again with size 200 leaves one entry of size 200.
Boolean GssEntity::mAddTblInfo(int shmKey, size_t shmSize, ptrdiff_t tblOffset) {
    static const char* fn = "mAddTblInfo";
    GSS_TRACE_BEGIN(fn);
    if (mInfoUId == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : mInfoUId is null", fn);
        return uFalse;
    }
    xi32 id = 0;
    GssShmInfo* info = nullptr;
    // A table registered again (its segment attached anew) keeps its one
    // registration: ZOZU would otherwise follow it twice, once by a stale
    // size.
    mInfoUId->mRewind();
    while (mInfoUId->mNext(&info, &id) == uTrue) {
        if (info->mTblInfo.mShmKey != shmKey || info->mTblInfo.mTblOffset != tblOffset)
            continue;
        if (info->mTblInfo.mShmSize != shmSize) {
            info->mTblInfo.mShmSize = shmSize;
            // Only a changed size makes a new announcement due; an identical registration costs no
            // traffic.
            mInfoOwed = uTrue;
        }
        GSS_TRACE_END(fn);
        return uTrue;
    }
    // Reached when the walk found no match. mPreSet supplies both the entry and the id that mInit
    // stores in it.
    if (mInfoUId->mPreSet(&id, &info) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : mInfoUId->mPreSet() fail. err(%s)", fn, errorData.string);
        return uFalse;
    }
    info->mInit(static_cast<xui32>(id), shmKey, shmSize, tblOffset);
    mInfoOwed = uTrue;
    GSS_TRACE_END(fn);
    return uTrue;
}

// Forgets every table of the segment, whatever its offset, and returns how many there were; zero
// is a normal answer. The announcement is only marked as owed.
xui32 GssEntity::mDropTblInfo(int shmKey) {
    if (mInfoUId == nullptr)
        return 0;
    // Ids are collected first and reset afterwards, so that the container is not changed while
    // mNext is walking it.
    std::vector<xi32> ids;
    GssShmInfo* info = nullptr;
    xi32 id = 0;
    mInfoUId->mRewind();
    while (mInfoUId->mNext(&info, &id) == uTrue)
        if (info->mTblInfo.mShmKey == shmKey)
            ids.push_back(id);
    for (xi32 i : ids)
        mInfoUId->mReset(i);
    if (!ids.empty())
        mInfoOwed = uTrue;
    return static_cast<xui32>(ids.size());
}

// Announces the complete list, not just what changed, split over as many messages as it needs. If
// one send fails, the messages before it are already gone and the next attempt starts again from
// the first table.
Boolean GssEntity::mSendShmInfo() {
    static const char* fn = "mSendShmInfo";
    GSS_TRACE_BEGIN(fn);
    if (mCanSend() != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : Cannot send", fn);
        return uFalse;
    }
    mMsg->mSetHead(TBL_INFO);
    mInfoUId->mRewind();
    GssShmInfo* info = nullptr;
    xi32 id = 0;
    while (mInfoUId->mNext(&info, &id) == uTrue) {
        // A full message is sent before the current entry is added, so the entry at the boundary
        // opens the next message and is not skipped.
        if (mMsg->mCanAddInfo(0) != uTrue) {
            if (mSendMsg() != uTrue) {
                GSSLOG(LOG_MIN, "<%s> : Send Message fail", fn);
                return uFalse;
            }
            // mSendMsg cleans mMsg on success, so the head has to be set again.
            mMsg->mSetHead(TBL_INFO);
        }
        mMsg->mAddInfo(&info->mTblInfo);
    }
    // Sends the last, partly filled message. When there is no record to send, the call still
    // succeeds.
    if (mMsg->mIsHaveInfo() == uTrue && mSendMsg() != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : Send Message fail", fn);
        return uFalse;
    }
    // Cleared only after every send succeeded; the early returns leave it set, so mCommit repeats
    // the announcement.
    mInfoOwed = uFalse;
    GSS_TRACE_END(fn);
    return uTrue;
}

// Sends mMsg as it stands, with the length its head gives. On success the message is cleaned, so
// the caller must call mSetHead before adding more; on failure it is left as it was.
Boolean GssEntity::mSendMsg() {
    static const char* fn = "mSendMsg";
    GSS_TRACE_BEGIN(fn);
    if (mConn2ZOZU == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : mConn2ZOZU is null", fn);
        return uFalse;
    }
    if (mZOZUState != bkCTCPStateCONNECTED) {
        GSSLOG(LOG_MIN, "<%s> : State(%s) is not CONNECTED", fn,
               bkCTCPState2Str(mZOZUState, nullptr));
        return uFalse;
    }
    xui32 size = mMsg->u.mHead.mSize;
    BkRtn r = bkCTCPConnSend(mConn2ZOZU, mMsg->u.value, size, uTrue);
    if (r != bkRtn_SUCCESS) {
        GSSLOG(LOG_MIN, "<%s> : TCP Send fail. size(%u) err(%s)", fn, size, errorData.string);
        return uFalse;
    }
    // Change notices are frequent, so they are logged at LOG_DEB3 and other messages at LOG_INFO.
    // Testing the level first avoids building the text when it would not be written.
    if (mMsg->u.mHead.mMsgId == CHG_INFO) {
        if (GSS_ON(LOG_DEB3))
            GSSLOG(LOG_DEB3, "<%s> : %s", fn, mMsg->mPrintInfo(uTrue, nullptr, 0));
    } else if (GSS_ON(LOG_INFO)) {
        GSSLOG(LOG_INFO, "<%s> : %s", fn, mMsg->mPrintInfo(uFalse, nullptr, 0));
    }
    mMsg->mClean();
    GSS_TRACE_END(fn);
    return uTrue;
}

// Queues a copy of the notice and may commit at once. uTrue means the notice was queued or dropped
// as a repeat, not that it was sent.
Boolean GssEntity::mSync(GenShmChgInfo* info) {
    static const char* fn = "mSync";
    GSS_TRACE_BEGIN(fn);
    if (info == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", fn, "info");
        return uFalse;
    }
    GenShmChgInfo& last = mLastGenShmChgInfo;
    // Only the immediately preceding notice is compared, and mOp hardly counts: the same table,
    // cluster and index with another operation is dropped too. The exception is a Clean that
    // follows something else, which is queued.
    if (info->mTblId == last.mTblId && info->mClustId == last.mClustId &&
        info->mIndex == last.mIndex &&
        !(info->mOp == genShmOp_Clean && last.mOp != genShmOp_Clean)) {
        GSSLOG(LOG_DEB3,
               "<%s> : GenShmChgInfo is as same as last GenShmChgInfo, so dicasrd new "
               "GenShmChgInfo(%u, %u, %d, %u)",
               fn, info->mTblId, info->mClustId, static_cast<int>(info->mOp), info->mIndex);
        GSS_TRACE_END(fn);
        return uTrue;
    }
    // The array is used only while the pool is empty. mTakeNotices drains the array first, so a
    // new notice placed there while older ones wait in the pool would overtake them.
    if (mStageTail < GSS_SYNC_STAGE_LEN && mSyncJob->mCurPCount == 0) {
        GenShmChgInfo& to = mSyncStage[mStageTail++];
        to.mTblId = info->mTblId;
        to.mClustId = info->mClustId;
        to.mOp = info->mOp;
        to.mIndex = info->mIndex;
    } else if (mSyncJob->mSetPayload(info, sizeof(GenShmChgInfo)) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : mSyncJob->mSetPayload() fail. err(%s)", fn, errorData.string);
        return uFalse;
    }
    mSyncJobCnt++;
    // Remembered only after queuing worked, so a notice that failed can be offered again without
    // being taken for a repeat.
    last = *info;
    // With mMaxSyncJob at 3 the fourth waiting notice triggers the commit. Its answer is ignored
    // because the notice is already queued, and if the link is down it waits for a later commit.
    if (mSyncJobCnt > mMaxSyncJob)
        mCommit();
    GSS_TRACE_END(fn);
    return uTrue;
}

// Moves all waiting notices into as few messages as possible and sends them. Without a connection
// it returns uFalse before touching the queue. An empty queue is a success, though an owed
// announcement is still sent first.
Boolean GssEntity::mCommit() {
    static const char* fn = "mCommit";
    GSS_TRACE_BEGIN(fn);
    if (mCanSend() != uTrue) {
        GSSLOG(LOG_DEB0, "<%s> : Cannot send..", fn);
        return uFalse;
    }
    // Registrations that changed while nothing could go: ZOZU learns the
    // tables before any notice of them.
    if (mInfoOwed == uTrue && mSendShmInfo() != uTrue)
        return uFalse;
    if (mStageHead == mStageTail && mSyncJob->mCurPCount == 0) {
        // The memory of the last notice ends with the queue: once that notice has been sent, the
        // next change at the same place is news and must not be dropped by mSync.
        std::memset(&mLastGenShmChgInfo, 0, sizeof(mLastGenShmChgInfo));
        GSS_TRACE_END(fn);
        return uTrue;
    }
    // Set only now because mSendShmInfo above builds its own messages in the same mMsg.
    mMsg->mSetHead(CHG_INFO);
    for (;;) {
        // A closing event inside a send empties the queue: what waits is
        // looked at again on every turn.
        if (mStageHead == mStageTail && mSyncJob->mCurPCount == 0)
            break;
        // The notices that still fit move in one run: the room test asked
        // once for all of them instead of before each.
        xui32 room = (GSS_MSG_MAX_SIZE - mMsg->u.mHead.mSize) / sizeof(GenShmChgInfo);
        // The division rounds down: with 100 bytes free and notices of 16 bytes, room would be 6
        // and the last 4 bytes stay unused.
        if (room > 0) {
            // The notices are copied straight behind the used part of the message, so size and
            // count in the head must be advanced by hand to match.
            xui32 moved = mTakeNotices(mMsg->u.value + mMsg->u.mHead.mSize, room);
            mMsg->u.mHead.mSize += moved * static_cast<xui32>(sizeof(GenShmChgInfo));
            mMsg->u.mHead.mInfoCnt += moved;
            // The counter is unsigned; the comparison keeps it at zero instead of letting it wrap
            // to a huge value that would make each mSync commit.
            mSyncJobCnt = mSyncJobCnt > moved ? mSyncJobCnt - moved : 0;
            // The pool reported notices but delivered none; without this exit the loop would turn
            // forever.
            if (moved == 0)
                break;
            continue;
        }
        mMsg->mCanAddInfo(0); // full: its line says so
        if (mSendMsg() != uTrue) {
            GSSLOG(LOG_MIN, "<%s> : Send mesage fail", fn);
            return uFalse;
        }
        mMsg->mSetHead(CHG_INFO);
    }
    // The loop sends only full messages, so the remainder goes out here.
    if (mMsg->mIsHaveInfo() == uTrue && mSendMsg() != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : Send Message fail", fn);
        return uFalse;
    }
    std::memset(&mLastGenShmChgInfo, 0, sizeof(mLastGenShmChgInfo));
    GSS_TRACE_END(fn);
    return uTrue;
}

// Copies up to room notices to at, which must have space for that many, and returns the number
// moved. One call takes from the array or from the pool, not both; the loop in mCommit calls again
// for the rest. With 5 staged and room for 3, the first call moves 3 and the next moves 2.
xui32 GssEntity::mTakeNotices(xc8* at, xui32 room) {
    xui32 moved = mStageTail - mStageHead;
    if (moved > room)
        moved = room;
    if (moved > 0) {
        std::memcpy(at, &mSyncStage[mStageHead], moved * sizeof(GenShmChgInfo));
        mStageHead += moved;
        // Once drained, both indexes return to the start, which makes the whole array usable
        // again; mStageTail otherwise only grows.
        if (mStageHead == mStageTail)
            mStageHead = mStageTail = 0;
        return moved;
    }
    // The array is empty: the pool's notices, in the order they came.
    for (; moved < room && mSyncJob->mCurPCount > 0; moved++) {
        void* payload = nullptr;
        xui16 len = 0;
        // The pool's order is kept. A failed read ends the run, and the notices copied so far
        // still count.
        if (mSyncJob->mGetPayload(&payload, &len) != uTrue)
            break;
        std::memcpy(at, payload, sizeof(GenShmChgInfo));
        at += sizeof(GenShmChgInfo);
    }
    return moved;
}

// Replaces the running timer, so at most one id is tracked. An interval of 0 means the configured
// one, fetched through gssUtilGetCommitIntv.
Boolean GssEntity::mStartCommitTimer(xi64 intv) {
    static const char* fn = "mStartCommitTimer";
    GSS_TRACE_BEGIN(fn);
    if (mCommitTmId != 0) {
        if (bkTTmCancel(mCommitTmId) == bkRtn_SUCCESS)
            GSSLOG(LOG_MIN, "<%s> : CommitTimer(%u) is canceled", fn, mCommitTmId);
        else
            GSSLOG(LOG_MIN, "<%s> : CommitTimer(%u) cancel fail", fn, mCommitTmId);
        // The id is forgotten even if the cancel failed, as bkTTmSet is about to store a new one.
        mCommitTmId = 0;
    }
    if (intv == 0)
        gssUtilGetCommitIntv(&intv);
    BkRtn r = bkTTmSet(intv, 0, commitHandle, this, &mCommitTmId, nullptr, 0, TTM_10Msec, 0);
    if (r != bkRtn_SUCCESS) {
        mCommitTmId = 0;
        GSSLOG(LOG_MIN, "<%s> : CommitTimer set fail. intv(%u msec)", fn,
               static_cast<unsigned>(intv));
        return uFalse;
    }
    GSSLOG(LOG_MIN, "<%s> : CommitTimer(%u) Set OK. intv(%u msec)", fn, mCommitTmId,
           static_cast<unsigned>(intv));
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean GssEntity::mChgCommitTimerIntv(xi64 intv) {
    static const char* fn = "mChgCommitTimerIntv";
    GSS_TRACE_BEGIN(fn);
    // Zero must be refused here, since mStartCommitTimer would read it as a request for the
    // configured interval. An accepted value lasts until the next successful connection, when
    // handleEvent starts the timer with 0 again.
    if (intv < 1) {
        GSSLOG(LOG_MIN, "%s >> Invalid parameter (%u)", fn, static_cast<unsigned>(intv));
        return uFalse;
    }
    Boolean ok = mStartCommitTimer(intv);
    if (ok == uTrue)
        GSS_TRACE_END(fn);
    return ok;
}

// Having no timer is a success, so it can be called repeatedly.
Boolean GssEntity::mCancelCommitTm() {
    static const char* fn = "mCancelCommitTm";
    GSS_TRACE_BEGIN(fn);
    if (mCommitTmId != 0) {
        xui32 id = mCommitTmId;
        // Cleared before the cancel, so a failure does not leave an old id behind to be cancelled
        // again.
        mCommitTmId = 0;
        if (bkTTmCancel(id) != bkRtn_SUCCESS) {
            GSSLOG(LOG_MIN, "<%s> : mCommitTmId(%u) Cancel Fail", fn, id);
            return uFalse;
        }
        GSSLOG(LOG_MIN, "<%s> : mCommitTmId(%u) Cancel OK", fn, id);
    }
    GSS_TRACE_END(fn);
    return uTrue;
}

// Discards all waiting notices. The pool is cleaned first; if that fails, the array indexes and
// the counter keep their values.
Boolean GssEntity::mCleanSyncJob() {
    static const char* fn = "mCleanSyncJob";
    GSS_TRACE_BEGIN(fn);
    if (mSyncJob == nullptr) {
        GSSLOG(LOG_MIN, "%s >> mSyncJob is NULL", fn);
        return uFalse;
    }
    if (mSyncJob->mClean() != uTrue) {
        GSSLOG(LOG_MIN, "%s >> mSyncJob->mClean() fail", fn);
        return uFalse;
    }
    mStageHead = 0;
    mStageTail = 0;
    mSyncJobCnt = 0;
    GSS_TRACE_END(fn);
    return uTrue;
}

// Arms the timer that requests a new connection, replacing one already pending so that two
// requests never compete. If the timer cannot be set, uFalse is returned and no retry is pending.
Boolean GssEntity::mReTry() {
    static const char* fn = "mReTry";
    GSS_TRACE_BEGIN(fn);
    if (mReTryTmId != 0) {
        if (bkTTmCancel(mReTryTmId) == bkRtn_SUCCESS)
            GSSLOG(LOG_INFO, "<%s> : ReTryTmId(%u) Cancel OK", fn, mReTryTmId);
        else
            GSSLOG(LOG_MIN, "<%s> : ReTryTmId(%u) Cancel Fail", fn, mReTryTmId);
        mReTryTmId = 0;
    }
    // The default is in place before the lookup, so intv has a value even if the lookup leaves it
    // alone.
    xi64 intv = GSS_RETRY_INTV_DEF;
    gssUtilGetReTryIntv(&intv);
    BkRtn r = bkTTmSet(intv, 1, retryTTmHandle, this, &mReTryTmId, nullptr, 0, TTM_100Msec, 0);
    if (r != bkRtn_SUCCESS) {
        mReTryTmId = 0;
        GSSLOG(LOG_MIN, "<%s> : ReTry timer set fail. intv(%u msec). err(%u:%s)", fn,
               static_cast<unsigned>(intv), static_cast<unsigned>(r), bkUtilRtn2Str(r));
        return uFalse;
    }
    GSSLOG(LOG_INFO, "<%s> : ReTry timer(%u) set OK. intv(%u msec)", fn, mReTryTmId,
           static_cast<unsigned>(intv));
    GSS_TRACE_END(fn);
    return uTrue;
}

// Only stores the limit; it takes effect when mSync next queues a notice. Lowering it to 10 with
// 50 waiting makes that notice the 51st and triggers a commit.
Boolean GssEntity::mSetMaxSyncJob(xui32 maxSyncJob) {
    static const char* fn = "mSetMaxSyncJob";
    GSS_TRACE_BEGIN(fn);
    if (maxSyncJob == 0) {
        GSSLOG(LOG_MIN, "%s >> Invalid parameter (%u)", fn, maxSyncJob);
        return uFalse;
    }
    mMaxSyncJob = maxSyncJob;
    GSS_TRACE_END(fn);
    return uTrue;
}

void GssEntity::handleRead(BkCTCPEntity* pEntity, BkCTCPConn* pConn, char* readBuff,
                           xui32 readPktLen) {
    (void)pEntity;
    // Incoming data is not acted on, only dumped to the log at debug level, so an empty read needs
    // no answer.
    if (pConn == nullptr || readBuff == nullptr || readPktLen == 0)
        return;
    if (GSS_ON(LOG_DEB0))
        GSSLOG(LOG_DEB0, "<%s> : Conn(%s) RECV MSG %s", "handleRead",
               bkCTCPConnPrintInfo(pConn, nullptr, 0),
               genUtilGetHexDump(reinterpret_cast<const xuc8*>(readBuff), readPktLen, uTrue));
}

// Receives every state change of the connection. Being static, it finds its entity through the
// connection's user pointer and can do nothing but log if there is none.
void GssEntity::handleEvent(BkCTCPEntity* pEntity, BkCTCPConn* pConn, BkCTCPState state) {
    static const char* fn = "handleEvent";
    (void)pEntity;
    if (GSS_ON(LOG_MIN)) {
        GSSLOG(LOG_MIN, "<%s> ###################################################", fn);
        GSSLOG(LOG_MIN, "<%s> : Conn[%s] EVENT[%s]", fn, bkCTCPConnPrintInfo(pConn, nullptr, 0),
               bkCTCPState2Str(state, nullptr));
        GSSLOG(LOG_MIN, "<%s> ###################################################", fn);
    }
    void* user = nullptr;
    BkRtn r = bkCTCPConnGetUserPtr(pConn, &user);
    GssEntity* self = static_cast<GssEntity*>(user);
    if (r != bkRtn_SUCCESS || self == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : getConnUserPtr fail. %s pGssEntity(%p)", fn, bkUtilRtn2Str(r),
               user);
        return;
    }
    // Stored before anything else because mSendShmInfo asks mCanSend, which reads this state.
    self->mZOZUState = state;
    if (state == bkCTCPStateCONNECTED) {
        // The tables are announced before the commit timer starts, so no timed commit can send
        // notices ahead of them.
        if (self->mSendShmInfo() == uTrue) {
            self->mStartCommitTimer(0);
            return;
        }
        // A closing event reported from inside the announcement's send has
        // already armed the retry: a second request now would only be torn
        // down by that retry.
        if (self->mReTryTmId != 0 && self->mConn2ZOZU == nullptr)
            return;
        // A failed announcement leaves a link ZOZU cannot use, so it is replaced at once; the
        // timer is the fallback when even the request fails.
        if (self->mConnWithZOZU() != uTrue)
            self->mReTry();
        return;
    }
    // INIT, LISTEN and OVERFLOW need no more than the stored state. In OVERFLOW mCanSend then
    // refuses, and new notices collect in the queue.
    if (!isClosing(state))
        return;
    self->mOnClosed(pConn);
}

// The lost link: queue emptied, commit timer stopped, a new request a
// second later. The retry is armed whatever the first two steps answer, so
// the link never stays down for want of a request.
void GssEntity::mOnClosed(BkCTCPConn* pConn) {
    static const char* fn = "handleEvent";
    if (mCleanSyncJob() != uTrue)
        GSSLOG(LOG_MIN, "<%s> : pGssEntity->mCleanSyncJob() fail", fn);
    if (mCancelCommitTm() != uTrue)
        GSSLOG(LOG_MIN, "<%s> : pGssEntity->mCancelCommitTm() fail", fn);
    // The service cleans the record when this event returns: forget it.
    if (pConn == mConn2ZOZU)
        mConn2ZOZU = nullptr;
    mReTry();
}

// Ends an OVERFLOW by polling: commitHandle calls it on each tick, and it does nothing in any
// other state. If either query fails, the state is kept and the next tick asks again.
void GssEntity::mCheckOverflow() {
    if (mZOZUState != bkCTCPStateOVERFLOW || mConn2ZOZU == nullptr)
        return;
    xui32 rem = 0;
    xui32 cnt = 0;
    if (bkCTCPConnGetRemSpace(mConn2ZOZU, &rem) != bkRtn_SUCCESS ||
        bkCTCPConnGetMsgCount(mConn2ZOZU, &cnt) != bkRtn_SUCCESS)
        return;
    // An empty send queue is enough by itself; otherwise room for one whole message is required,
    // so that the next send does not overflow straight away.
    if (cnt != 0 && rem < kLinkRoom)
        return;
    mZOZUState = bkCTCPStateCONNECTED;
    GSSLOG(LOG_INFO, "<%s> : send queue has room again. remSpace(%u) msgCount(%u). CONNECTED",
           "commitHandle", rem, cnt);
}

Boolean GssEntity::commitHandle(BkTTm* pTTm) {
    if (pTTm == nullptr || pTTm->mUserPtr == nullptr)
        return uTrue;
    GssEntity* self = static_cast<GssEntity*>(pTTm->mUserPtr);
    // Checked before the commit, so a link that has recovered sends its waiting notices on this
    // same tick.
    self->mCheckOverflow();
    // A failure needs no handling here: while the link cannot send, the queue is kept and the next
    // tick tries again.
    self->mCommit();
    return uTrue;
}

Boolean GssEntity::retryTTmHandle(BkTTm* pTTm) {
    static const char* fn = "retryTTmHandle";
    if (pTTm == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", fn, "pTTm");
        return uFalse;
    }
    GssEntity* self = static_cast<GssEntity*>(pTTm->mUserPtr);
    if (self == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : %s is null", fn, "pEntity");
        return uFalse;
    }
    // This timer has fired, so its id is dropped first. Otherwise mReTry would try to cancel it,
    // and handleEvent would take it for a retry still pending.
    self->mReTryTmId = 0;
    // Each failed request arms the next retry, which keeps the attempts going until a request is
    // accepted.
    if (self->mConnWithZOZU() != uTrue)
        self->mReTry();
    return uTrue;
}
