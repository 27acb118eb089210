// The synchronisation entity: the client side of the link to the local ZOZU
// server. It keeps a registry of the shared tables ZOZU follows, a queue of
// change notices, one message buffer and one head-framed TCP connection.
//
// Each time the link comes up every registered table is announced (TBL_INFO)
// before anything else; so is every change of the registrations while it is
// up, and one that could not go (the link down or overflowed) goes before
// the next notices. Then a commit timer (100 ms) sends the waiting
// notices as CHG_INFO messages of at most 4030 records; more than
// mMaxSyncJob waiting notices force a commit at once. A notice for the same
// table, cluster and index as the one queued last is dropped, unless it is a
// Clean after a notice that was not. When the link drops the queue is
// emptied, the commit timer stopped and a new connection requested a second
// later. After an OVERFLOW of the connection's send queue each commit tick
// looks at that queue and takes the link back once there is room.
//
// The change queue is a plain array of one message's worth of notices in
// front of the payload pool mSyncJob: a notice is written into the array
// while it has room and the pool is empty, and into the pool otherwise, so
// the array always holds the older notices. A commit takes the array first,
// in one copy, then the pool. While the link is up (a commit at the latest
// every 1001 notices) the pool is not used at all.
//
// Everything runs on the event world's thread. The connection service may
// call handleEvent from inside a send, so a commit can find the queue
// emptied and the retry armed when its send returns.
#ifndef VORM_GSSENTITY_H
#define VORM_GSSENTITY_H

#include "BkCTCP.h"
#include "BkTTm.h"
#include "GenPool.h"
#include "GenShmType.h"
#include "GenUId.h"
#include "GssMsg.h"

#define GSS_SYNC_JOB_POOL_SIZE 1048576 // change queue ring, and its growth step
#define GSS_LINK_QUEUE_LEN 1048576     // connection send queue, and its growth step
// Notices the array in front of the change queue holds: a full CHG_INFO message.
#define GSS_SYNC_STAGE_LEN ((GSS_MSG_MAX_SIZE - GSS_MSG_HEAD_SIZE) / sizeof(GenShmChgInfo))

// One registered table: exactly the record announced in TBL_INFO.
class GssShmInfo {
  public:
    GssShmInfo() : mID(0), mTblInfo() {}
    void mInit(xui32 idx, int shmKey, size_t shmSize, ptrdiff_t tblOffset);

    xui32 mID;
    GssMsgTblInfo mTblInfo;
};

GEN_UID_DECLARE(GssShmInfoUId, GssShmInfo);

class GssEntity {
  public:
    explicit GssEntity(BkWorld* pWorld);
    // The same with the connection's send queue given: its size and growth
    // step in bytes (0: fixed size).
    GssEntity(BkWorld* pWorld, xui32 linkQueueLen, xui32 linkQueueGrow);
    ~GssEntity();
    GssEntity(const GssEntity&) = delete;
    GssEntity& operator=(const GssEntity&) = delete;

    Boolean mConnWithZOZU();
    Boolean mCanSend();
    // A table of segment shmKey at tblOffset: registered once, a second
    // registration of the same key and offset only takes the new size.
    Boolean mAddTblInfo(int shmKey, size_t shmSize, ptrdiff_t tblOffset);
    // The registrations of segment shmKey forgotten (a segment made anew
    // registers its own tables); the count dropped.
    xui32 mDropTblInfo(int shmKey);
    // Announces every registration (TBL_INFO). One that changed while it
    // could not go is owed (mInfoOwed) and goes before the next notices.
    Boolean mSendShmInfo();
    Boolean mSync(GenShmChgInfo* info);
    Boolean mCommit();
    Boolean mSendMsg();
    Boolean mStartCommitTimer(xi64 intv);
    Boolean mChgCommitTimerIntv(xi64 intv);
    Boolean mCancelCommitTm();
    Boolean mCleanSyncJob();
    Boolean mReTry();
    Boolean mSetMaxSyncJob(xui32 maxSyncJob);

    static void handleRead(BkCTCPEntity* pEntity, BkCTCPConn* pConn, char* readBuff,
                           xui32 readPktLen);
    static void handleEvent(BkCTCPEntity* pEntity, BkCTCPConn* pConn, BkCTCPState state);
    static Boolean commitHandle(BkTTm* pTTm);
    static Boolean retryTTmHandle(BkTTm* pTTm);

    BkWorld* mWorld;
    BkCTCPEntity* mCTCPEntity;
    BkCTCPConn* mConn2ZOZU;
    xui32 mReTryTmId;
    BkCTCPState mZOZUState;
    GssShmInfoUId* mInfoUId;
    GssMsg* mMsg;
    xui32 mCommitTmId;
    GenPool* mSyncJob;
    xui32 mSyncJobCnt;
    xui32 mMaxSyncJob;
    Boolean mIsValid;
    GenShmChgInfo mLastGenShmChgInfo;
    // The registrations changed since ZOZU last had them all.
    Boolean mInfoOwed;

    // The notices waiting in front of the change queue: mSyncStage[mStageHead]
    // up to mStageTail, oldest first.
    xui32 mStageHead;
    xui32 mStageTail;
    GenShmChgInfo mSyncStage[GSS_SYNC_STAGE_LEN];

  private:
    void mBuild(BkWorld* pWorld, xui32 linkQueueLen, xui32 linkQueueGrow);
    // Moves up to `room` waiting notices, oldest first, to `at`; the count
    // moved.
    xui32 mTakeNotices(xc8* at, xui32 room);
    void mOnClosed(BkCTCPConn* pConn);
    // After OVERFLOW: takes the link back when its send queue has room.
    void mCheckOverflow();
};

#endif
