// Table control of the messaging object (SldComm owns one): the location
// requests on their way between the user link and the worker's link, and
// what makes them wait.
//
// In the hub it keeps each user's requests in order (the per-user queues),
// lets at most a window of them go to the worker at once under stamps of its
// own, takes each stamp out of the answer again, answers from the tables
// what a lost worker link owed, and moves table control between the hub and
// a worker (hand-over, hand-back, worker links let go). Without a worker it
// executes the requests itself. In the worker it executes what the hub
// forwards, and keeps what it read until its first location reconciliation
// pass starts; nothing that came on a link the hub has ended runs there any
// more.
// Whether table control waits is decided in one place (mHoldRequests) and
// applied in one (mReviewHold): SldTblCtrlHold.cpp. The requests' own path
// is SldTblCtrl.cpp.
//
// SldComm's handlers call it: hCtrlTbl hands it each request, the spoke
// link's relay each answer of the worker, the identification and the events
// of the spoke port what happens to the worker's link (SldComm sets and
// clears the link, mGetXdiConn, and then tells it). Of its owner it uses the
// public doors only: the role, the worker's link and what the worker knows
// of it (SldHubLink: taken, ended), the user table, the two
// services (to close a link or a user), the sends (mSendZurOra2Xdi,
// mSendZurOra2User) and the send buffer its answers are built in. What
// else it works with is given at construction (SldTblCtrlEnv).
#ifndef VORM_SLDTBLCTRL_H
#define VORM_SLDTBLCTRL_H

#include "BkLogGate.h"
#include "SldType.h"
#include "ZurOra.h"

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class BkWorld;
class DhEntity;
class SldComm;
struct BkTTm;

// What table control works with besides its owner, given at construction;
// every member is set (SldApp::sTblCtrlEnv builds it for SldComm's
// constructor). The reconciliation is asked for through functions: it is
// made after table control and may go before it.
struct SldTblCtrlEnv {
    // The world whose timers write the gated lines' counts (nullptr: none).
    BkWorld* mWorld = nullptr;
    // The data house: it executes every change, reports and mirrors it
    // (nullptr: no tables, requests answered as failed).
    DhEntity* mDh = nullptr;
    // The location reconciliation: whether it holds table-control requests
    // now; a running pass dropped (SldLocRecon::mCancel); a pass due now
    // (SldLocRecon::mRequest). Without one: holds nothing, does nothing.
    std::function<Boolean()> mReconHolds;
    std::function<void(const xc8* why, Boolean keepDue)> mReconCancel;
    std::function<void(const xc8* why, Boolean followUp)> mReconRequest;
    // A request is about to run in this process: a pass the tables need
    // first starts now (SldLocRecon::mBeforeRequest); may be empty.
    std::function<void()> mReconBeforeRequest;
    // Hub: the segment's mark that passes may run brought in line with the
    // state, table control moving or not (SldApp::mPublishComplete).
    std::function<void()> mPublishComplete;
};

// Table-control requests the worker keeps, read, while they may not run yet
// (past this it stops reading its link to the hub), and the hub's bound on
// those that came on the spoke port without a user.
#define SLD_HELD_MAX 4096
// The hub keeps each user's table-control requests, in order, while table
// control waits; past SLD_USER_HELD_MAX it stops reading that user alone
// until they have drained. At most SLD_USER_INFLIGHT_MAX of a user's
// requests are with the worker at once: the answers a release brings come
// back at the worker's pace, a window at a time, never as one burst into the
// user's send queue.
#define SLD_USER_HELD_MAX 512
// The same bound in bytes, for requests a peer pads far past their record:
// 512 requests of the usual size stay under it.
#define SLD_USER_HELD_BYTES (2u * 1024u * 1024u)
// And for those of the spoke port, whose requests past it are dropped.
#define SLD_HELD_BYTES (16u * 1024u * 1024u)
#define SLD_USER_INFLIGHT_MAX 64
// A user's requests go on only while fewer than SLD_USER_RELEASE_QUEUE bytes
// of answers wait unread for it: answers go out at the pace it reads. One
// that reads nothing of them for SLD_USER_READ_STALL_MS while requests of
// it are kept has stopped reading, and is closed (as the send queue's bound
// closes one that stops reading anything else).
#define SLD_USER_RELEASE_QUEUE (1024u * 1024u)
#define SLD_USER_READ_STALL_MS 10000
// Kept requests run or go to the worker at most this many in one turn of
// the loop; the hold's look goes on with the rest.
#define SLD_RELEASE_TURN 256

// Back-pressure. Table control waits while the queue that takes what it
// causes is long: the worker stops reading its link to the hub while its
// queue to DBRM holds more than SLD_WORKER_HOLD_HIGH bytes and reads again
// below SLD_WORKER_HOLD_LOW; the hub keeps its users' table-control requests
// (and goes on reading and relaying everything else) while its queue to the
// worker, or to DBRM when it executes table control itself, holds more than
// SLD_HUB_HOLD_HIGH, until it is below SLD_HUB_HOLD_LOW. While table control
// waits the state is looked at every SLD_HOLD_POLL_MS; a DBRM that takes
// nothing for SLD_DBRM_STALL_MS while requests wait on it loses its link.
#define SLD_WORKER_HOLD_HIGH (512u * 1024u)
#define SLD_WORKER_HOLD_LOW (128u * 1024u)
#define SLD_HUB_HOLD_HIGH (1024u * 1024u)
#define SLD_HUB_HOLD_LOW (256u * 1024u)
//
// The record of location changes not mirrored (DhLocUnmirrored.h) holds
// what only the segment has until it is written by key: where table control
// executes, it waits while the record and its replay hold
// DhLocUnmirrored::kMaxKeys keys, until fewer than 3/4 of that are left (a
// key changed again costs nothing; requests read by then still run). Where
// no database host takes a write of it for SLD_DBRM_STALL_MS of that wait,
// the record is given up (the pass after DBRM's return does the work) and
// table control goes on; it waits for it again once a host has taken a
// write.
#define SLD_HOLD_POLL_MS 10
#define SLD_DBRM_STALL_MS 30000
// Table control moves between the hub and a worker only after a hand-back:
// once a worker's link is gone, nobody executes table control for
// SLD_HANDBACK_MS (what the worker sent may still be on its way to DBRM; a
// worker that lives on links again meanwhile and gets control after it). A
// worker link the hub lets go itself (another worker took over, or its
// PrcInfo did not fit) is half-closed and read on: its answers still reach
// the users, and the requests it took are answered from the tables only
// once it has closed its side, or after SLD_RETIRE_MS when it does not (the
// hub then resets the link first). A worker executes nothing that came on a
// link the hub has half-closed or reset: what it still held there is what
// the hub answers from the tables.
#define SLD_HANDBACK_MS 1000
#define SLD_RETIRE_MS 5000
// The keys of changes a worker answered are remembered this long: a worker
// that goes may not have written them yet (DBRM's link away, its record
// lost with it), and the hub writes them by key from the segment. Table
// control goes to a worker only once the hub has written what it holds so,
// SLD_RECORD_WAIT_MS at most (then the pass after DBRM's return does).
#define SLD_RECENT_MS 2000
#define SLD_RECORD_WAIT_MS 3000
// A worker whose hub never answers its PrcInfo (a hub that sends no
// PrcInfoRes) counts as taken this long after its link came up: by then the
// hub has let any worker before it go (SLD_RETIRE_MS at most) and what that
// one had sent DBRM has landed, so its writes can no longer cross a pass.
#define SLD_HUB_TAKE_MS (4 * SLD_RETIRE_MS)
// The worker looks at its hub link's state (a system call) when it lets
// kept requests go, and otherwise only when its last look is
// SLD_HUB_LOOK_MS old: an end that comes later was sent after that look,
// SLD_RETIRE_MS before the hub answers from the tables; also a worker
// stopped in the middle of what it read looks again when it goes on.
#define SLD_HUB_LOOK_MS 1

class SldTblCtrl {
  public:
    // comm: the owner, whose public doors it uses.
    SldTblCtrl(SldComm* comm, SldTblCtrlEnv env);
    // Cancels the hold's timer, which carries this object.
    ~SldTblCtrl();
    SldTblCtrl(const SldTblCtrl&) = delete;
    SldTblCtrl& operator=(const SldTblCtrl&) = delete;

    // ---- Requests and answers ---------------------------------------------
    // head: the request as received (valid for the call), body copied out.
    // Hub: a user's request (none: from the spoke port) now, or kept behind
    // what waits.
    void mTakeCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body);
    // Worker: a request the hub forwarded, executed and answered on the link
    // at once, or kept while its reconciliation holds (or others wait).
    void mTakeForwarded(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body);
    // Hub: an answer of the worker on its link from: its stamp taken out (the
    // user's value back in its place) and the window of whoever asked opened
    // by one; *asker: the id of that user (0: the spoke port). uFalse when
    // the stamp names no request sent on that link (a repeated or stale
    // answer).
    Boolean mUnstamp(ZurOraHeader* answer, BkCTCPConn* from, xui32* asker);
    // Hub: the unstamped answer has gone on to its user: what asker kept may
    // follow it into the window it opened.
    void mAnswered(xui32 asker);
    // Hub: a user removed or replaced: what it had kept goes with it.
    void mForgetCtrl(SldUserInfo* user);
    // Hub: gives the allocator's free pages back after a user's kept
    // requests went with it.
    void mTrimHeap();

    // ---- The worker's link ------------------------------------------------
    // Hub: a worker's link now set in SldComm (mGetXdiConn; first: no
    // other worker link was there): the worker executes table control and
    // reconciles from now on; what the hub kept goes to it once the hub's
    // own mirror requests are all with DBRM.
    void mWorkerLinked(bool first);
    // Hub: the worker's link (conn, no longer SldComm's) is gone from its
    // side (closed, or no longer the worker's): the answers it owed are
    // given from the tables as they are, and table control moves after the
    // hand-back.
    void mWorkerGone(BkCTCPConn* conn, const xc8* why);
    // Hub: the hub lets a worker link go (conn, no longer SldComm's):
    // half-closed, read on until it closes its side or SLD_RETIRE_MS pass.
    void mRetireWorker(BkCTCPConn* conn, const xc8* why);
    // Hub: a connection of the spoke port closed; if it is a worker link let
    // go, what it owed is answered and the hand-back follows.
    void mRetiringClosed(BkCTCPConn* conn);
    bool mIsRetiring(BkCTCPConn* conn) const;
    // Worker: its link to the hub is lost (with one line for what was
    // dropped because the hub had ended it).
    void mHubLost();
    // Worker: the hub has taken this worker on its present link
    // (SldHubLink::mTaken).
    Boolean mTakenByHub() const;

    // ---- Back-pressure and hand-over (both roles) -------------------------
    // Whether table control waits now: the one decision; mReviewHold brings
    // the state in line with it.
    Boolean mHoldRequests();
    // Looks at the queues, the hand-over and DBRM's progress, then sets
    // mHolding as mHoldRequests says (the worker pauses or resumes its link
    // to the hub with it; the hub keeps requests instead).
    void mReviewHold();
    // Worker: its link to the hub (conn) reads or pauses as mHolding says.
    void mApplyHold(BkCTCPConn* conn);
    // Hub: whether the hub owes the user answers (requests of it kept, or
    // with the worker); its silence then does not count for the watchdog.
    Boolean mOwes(const SldUserInfo* user) const;
    // Hub: table control is moving between the hub and a worker (a worker
    // link let go and not closed yet, the hand-back, or the hub's own mirror
    // requests not yet all sent to a worker that linked): nobody may send a
    // mirror request or run a pass.
    Boolean mControlMoving() const;
    // Hub: worker links let go and not yet closed.
    size_t mRetiringNum() const { return mRetiring.size(); }

    // ---- Held requests (both roles) ---------------------------------------
    // The worker keeps a table-control request already read until its first
    // location reconciliation pass starts, in order, with those after it
    // (past SLD_HELD_MAX it stops reading its link). The hub keeps a user's
    // requests whenever table control waits, or the user has requests kept
    // or a full window with the worker.

    // The hold may have changed: mReviewHold, then executes (or, in the hub,
    // hands to the worker) what was kept and may go now.
    void mHoldChanged();
    // Requests kept: the worker's, or all the hub keeps for its users.
    xui32 mHeldNum() const;
    // Requests executed here so far (a pass running beside them leaves them
    // more of the loop while they come: SldLocRecon.h).
    xui64 mExecutedNum() const { return mExecuted; }
    // Hub: requests kept for one user (0: none), and whether its reads are
    // paused for its bound.
    xui32 mHeldOf(const SldUserInfo* user) const;
    Boolean mPausedFor(const SldUserInfo* user) const;

    // Back-pressure and hand-over state (mReviewHold).
    Boolean mHolding;       // reads of requests paused
    Boolean mQueueOverMark; // the watched queue passed its high mark, not yet below the low
    Boolean mHandOver;      // hub: a worker linked, own mirror requests or record not yet written
    xi64 mHandBackUntil;    // hub: ms (monotonic) until which a lost worker may link again
    xui32 mHoldTmid;
    xi64 mDbrmSince; // ms (monotonic) since requests wait on DBRM, 0 while they do not

  private:
    // The queue this side watches for its marks, in bytes; and whether it
    // is over its high mark now (what was kept then waits for the hold's
    // next look instead of filling it further).
    xui32 mWatchedQueue();
    bool mOverMark();
    // The record of changes not mirrored at its bound where table control
    // executes here (what was kept then waits too); and its wait looked at.
    bool mRecordAtBound();
    void mReviewRecord(bool here, xi64 now);
    // Hub: table control runs here (no worker linked, or the activation
    // load still waits: rows it has not read yet carry row ids of an earlier
    // segment, and only the hub keeps the changes meanwhile off the mirror
    // without a second writer).
    Boolean mExecutesHere();
    // The location reconciliation holds the requests now.
    Boolean mReconHolds();
    // The hub's activation load has not completed (it waits for its retry).
    Boolean mLoadPending();
    struct SldHeldReq {
        bool mHasUser;
        xui32 mUid;
        xui64 mConnKey; // the user's connection then: a new one is another user
        std::vector<xc8> mMsg;
    };
    // The hub's table control of one requester (a user by its id; 0: the
    // spoke port): the requests kept, in order, and those with the worker.
    // Requests kept, one after another in one buffer as they came: one
    // allocation a user rather than one a request, given back whole once
    // they have gone.
    class SldKept {
      public:
        bool empty() const { return mNum == 0; }
        size_t size() const { return mNum; }
        size_t bytes() const { return mBytes.size() - mAt; }
        void push(const ZurOraHeader* head);
        // The oldest, taken out into out.
        void pop(std::vector<xc8>* out);

      private:
        std::string mBytes;
        size_t mAt = 0; // where the oldest starts
        size_t mNum = 0;
    };
    struct SldCtrlQueue {
        xui64 mConnKey = 0; // the user's connection: a new one is another user
        SldKept mWait;
        xui32 mSent = 0;      // with the worker, not answered yet
        bool mPaused = false; // its reads paused for SLD_USER_HELD_MAX
        xi64 mStallMs = 0;    // since when its unread answers hold it back
        xui32 mStallBytes = 0;
    };
    // A request with the worker: the hub sends it with a stamp of its own
    // in the user-index field, which the worker's answer echoes; the stamp
    // names who asked (whatever user the answer's address then reaches),
    // and the user's own value goes back into the answer.
    struct SldSentReq {
        xui32 mUid;
        xui64 mConnKey;
        xui64 mLink;           // the worker link it went on (its magic key)
        std::vector<xc8> mMsg; // as the user sent it
    };
    // A worker link the hub has let go, read on until it closes.
    struct SldRetiring {
        BkCTCPConn* mConn;
        xui64 mKey;
        xi64 mUntilMs;
    };
    // How a request is answered: executed; or after the worker took it and
    // went without answering (a search runs, an insert is a success only if
    // the tables hold the key with the location asked, a delete is refused).
    enum SldCtrlMode { sldCtrlRun, sldCtrlLost };
    static Boolean sHoldTick(BkTTm* tm);
    // Worker: n requests in hand and every one kept are dropped unexecuted
    // because the link they came on has ended; counted (SldHubLink::mDropped)
    // for the line that mHubLost writes.
    void mDropEnded(xui32 n);
    // head: the request as received, or as kept; answers echo it.
    void mKeepRequest(SldUserInfo* user, const ZurOraHeader* head);
    void mRunCtrlTbl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body,
                     SldCtrlMode mode = sldCtrlRun);
    // Hub: sends the request to the worker under a stamp; uFalse when it
    // could not be sent (the request is then answered as lost).
    Boolean mForwardCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body);
    void mReleaseHeld();
    void mKeepCtrl(SldCtrlQueue* q, SldUserInfo* user, const ZurOraHeader* head);
    // Hub: what may go of each queue, and of one (uid).
    void mReleaseCtrl();
    void mReleaseQueue(xui32 uid);
    // Hub: a link let go is over (how: for the line); close: the hub
    // closes it itself. Either way the link is reset before what it owed is
    // answered from the tables.
    void mRetired(size_t i, const xc8* how, bool close);
    // Hub: the pass-end hook that answers what the links in mClosedLinks
    // owed, once the stream layer has closed them.
    static void sAnswerClosed(BkWorld* world, void* arg);
    // Hub: the requests sent on a link (its key) answered from the tables
    // as they are, in the order they were sent; the keys of what it took
    // and of what it answered lately go into the hub's record first.
    void mAnswerLost(xui64 link);
    void mKeepWorkerKeys(xui64 link);
    bool mRecordHeld() const;
    static xui64 sLinkKey(BkCTCPConn* conn);
    // Hub: a user that reads nothing of its answers is closed.
    void mCheckStalled(SldCtrlQueue* q, SldUserInfo* user, xui32 queued);

    SldComm* mComm;
    SldTblCtrlEnv mEnv;
    std::deque<SldHeldReq> mHeld;
    std::unordered_map<xui32, SldCtrlQueue> mCtrlQ;
    std::unordered_map<xui32, SldSentReq> mSentBy; // by stamp
    // Keys of changes the worker answered, within SLD_RECENT_MS.
    struct SldRecent {
        xi64 mMs;
        xui64 mLink;
        bool mWc;
        std::string mKey;
        bool mDelete; // the change was a delete
    };
    std::deque<SldRecent> mRecent;
    xi64 mHandOverSince = 0; // ms (monotonic) the hand-over began to wait for the record
    // Table control waits for the record of changes not mirrored, since
    // (world ms) that wait began.
    bool mRecordOverMark = false;
    xi64 mRecordSince = 0;
    std::vector<SldRetiring> mRetiring;
    std::vector<xui64> mClosedLinks; // let go, closed, their answers due at the pass's end
    xui32 mNextStamp = 1;
    xui64 mExecuted = 0;
    bool mReleasing = false;
    // Kept requests wait for a turn of their own (the turn's share, a queue
    // over its mark, a user's unread answers): the hold's look goes on.
    bool mReleasePending = false;
    bool mTrimDue = false; // a user's kept requests went: the heap is trimmed
    // Hub: it executes table control now (after its looks): when it starts
    // to, the data house learns that it is the tables' one writer again.
    bool mWritesHere = false;
    xui32 mReleasedThisTurn = 0;

    // Lines a peer can repeat at will (BkLogGate.h): the first of a burst
    // carries "unlogged=0", each count line the lines left out since the
    // last line.
    BkLogGate mPauseGate;
    BkLogGate mSpokeHeldGate;
    BkLogGate mStrayAnswerGate;
    static void sCountPaused(void* arg, const BkLogGateCount& c);
    static void sCountSpokeHeld(void* arg, const BkLogGateCount& c);
    static void sCountStrayAnswers(void* arg, const BkLogGateCount& c);
};

#endif
