// The messaging object of the process. In the hub it serves the spoke port
// (spokes and the database worker, ZurOra with a 24-byte head), a
// descriptor-passing listener through which accepted external connections
// go to the spokes, sixteen spoke slots, the user port and the user tables.
// In the database worker it holds one connection to the hub's spoke port.
//
// Everything runs on the event world's one thread. Every message the
// process makes is assembled in mZurOraBuff (relays send on what arrived, as
// it arrived); mZurOraHead names the message being handled and is valid only
// inside the read callback that set it. The handlers read it; the private
// helpers they call take it as a parameter (head).
#ifndef VORM_SLDCOMM_H
#define VORM_SLDCOMM_H

#include "BkCTCP.h"
#include "BkDPass.h"
#include "BkLogGate.h"
#include "GenPendingTable.h"
#include "SldType.h"
#include "SldUserPID.h"
#include "SldUserUID.h"
#include "ZurOra.h"

#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

class SldApp;
struct BkTTm;

// Accepted connections of the user port and of the spoke port that have
// not sent their PrcInfo yet are bounded: at most SLD_PENDING_MAX per port
// at once (one more closes the one that has waited longest), and on the user
// port one that stays silent for SLD_USER_PENDING_TICKS watchdog ticks is
// closed, as a silent registered user is removed; so peers that connect and
// stay silent cannot take every descriptor the hub's event loop can watch.
#define SLD_PENDING_MAX 64
#define SLD_USER_PENDING_TICKS 4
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
#define SLD_HOLD_POLL_MS 10
#define SLD_DBRM_STALL_MS 30000
// Table control moves between the hub and a worker only after a hand-back:
// once a worker's link is gone, nobody executes table control for
// SLD_HANDBACK_MS (what the worker sent may still be on its way to DBRM; a
// worker that lives on links again meanwhile and gets control after it). A
// worker link the hub lets go itself (another worker took over, or its
// PrcInfo did not fit) is half-closed and read on: its answers still reach
// the users, and the requests it took are answered from the tables only
// once it has closed its side, or after SLD_RETIRE_MS when it does not.
#define SLD_HANDBACK_MS 1000
#define SLD_RETIRE_MS 5000

struct SldPendingConn {
    BkCTCPConn* mConn; // nullptr: a free entry
    BkCTCPMagicKey mKey;
    xui32 mSeq; // arrival order
    xui32 mTicks;
};

typedef GenPendingTable<SldPendingConn, SLD_PENDING_MAX> SldPendingTable;

// The stream layer sends at most this many bytes at once: a message longer
// than this cannot be relayed, and is refused before any link is touched.
#define SLD_RELAY_MAX 65535u
// A user that does not read may have this much waiting for it; past it the
// user is closed. Its queue goes back to its first size when the slot is
// released.
#define SLD_USER_QUEUE_MAX (4u * 1024u * 1024u)
// Hand-offs that may wait on one spoke's descriptor link while the spoke
// catches up with a burst of external connections (each waits with its own
// duplicate descriptor and the connection record).
#define SLD_DPASS_QUEUE_FDS 512u

// The road of a table-control request, a location insert say, down to its
// row in the database; each file named tells its own step in its head:
//   user -> hub     sHandleUserRead (SldCommUser.cpp) checks it and calls
//                   hCtrlTbl (SldCommCtrl.cpp); while table control waits
//                   (SldCommHold.cpp) the request is kept first, with the
//                   user's others; mRunCtrlTbl forwards it unchanged on the
//                   worker's link (mSendZurOra2Xdi, SldCommSpoke.cpp);
//   hub -> worker   the worker's sHandleSpokeRead calls hCtrlTbl, and
//                   mRunCtrlTbl executes it: DhEntity::mInsertLoc
//                   (DhEntity.h, DhLoc.cpp);
//   data house      the entry goes into the segment's identity table, whose
//                   change notice (GenShmHash2.cpp, bound in DhEntity.cpp)
//                   reaches ZOZU through the synchronisation client
//                   (GssApi.h); the row goes to DBRM as a shadow request:
//                   SLD_SIPMSG_LDINFO_TBL::mInsertShadow (T_SIPMSGLD.h),
//                   the row engine (XdiRowTable.h), xdiInsertShadow
//                   (XdiApp.h), sent on the direct IPC link to DBRM that the
//                   program's connection monitor keeps (VormHandlers.h);
//   DBRM            applies it to its database: on the local platform the
//                   stand-in (platform/ipc/IpcPeer.h) writes the row
//                   (IpcPeerDbrm.h);
//   worker -> hub   mRunCtrlTbl sends the answer back on the hub's link; the
//     -> user       hub's sHandleSpokeRead hands it to mBypassSpoke2User,
//                   which finds the DOZOR user by the answer's destination
//                   and sends it (mSendZurOra2User).
// Without a worker, or while its activation load waits for the database,
// the hub executes the request and answers at once; its data house keeps
// changes off the mirror while the segment's load mark is set. Heads,
// versions and what each port reads are in SldCommWire.cpp. Each group
// below names the role that runs it: the hub runs all but
// hXdiConnConnected; the worker runs the wire, the spoke service (its
// link), hCtrlTbl, the hold and the held requests.
class SldComm {
  public:
    explicit SldComm(SldApp* app);
    ~SldComm();
    SldComm(const SldComm&) = delete;
    SldComm& operator=(const SldComm&) = delete;

    // ---- Wire (both roles) --------------------------------------------------
    static void sMkZurOraVersion(ZurOraVersion* ver);
    static Boolean sChkZurOraVersion(ZurOraVersion* ver);
    // The head of a message the process sends (msg empty: mZurOraBuff), by
    // the own-message or the answer rule of its type; an answer echoes
    // mZurOraHead.
    void mMkZurOraHeader(ZurOraType type, ZurOra* msg = nullptr);
    static xui32 sHandleSpokeHead(xc8* head);
    static xui32 sHandleUserHead(xc8* head);
    // Which types each port reads; others are logged and dropped.
    static Boolean sIsSpokePortType(xui32 type);
    static Boolean sIsUserPortType(xui32 type, Boolean registered);
    // The body of a received message copied into rec (recSize bytes): bytes
    // past the body the peer sent read as zero. Returns the bytes copied.
    static xui32 sGetBody(const xc8* msg, xui32 msgLen, void* rec, xui32 recSize);
    // uTrue when a peer's socket address is the address in text, an IPv4
    // address and its IPv4-mapped IPv6 form counting as the same.
    static Boolean sSameAddr(const sockaddr* peer, const xc8* text);

    // ---- Spoke side (hub) ---------------------------------------------------
    // The service and its callbacks run in both roles: the worker's one
    // connection on it is its link to the hub.
    Boolean mActSpokeComm();
    static void sHandleSpokeRead(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* msg, xui32 len);
    static void sHandleSpokeEvent(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPState state);
    static void sHandleDpRead(BkDPassEntity* ent, BkDPassConn* conn, xi32 fd, void* arg,
                              xi32 argLen);
    static void sHandleDpEvent(BkDPassEntity* ent, BkDPassConn* conn, BkDPassState state);
    void hSpokeConnected(xui16 inst);
    void hExtTCPStatus(ZurOra* msg);
    Boolean mBypassSpoke2User(ZurOra* msg);
    void hRegDereg(ZurOra* msg);
    Boolean mBypassTcpFd(BkCTCPConn* conn);
    // The worker introduces itself to the hub (worker only).
    void hXdiConnConnected();
    // The hub forwards on the worker's link, the worker answers on it.
    Boolean mSendZurOra2Xdi(ZurOra* msg = nullptr);
    // The worker's link to the hub is gone (worker only).
    void mLostHub();

    // ---- User side (hub only) -----------------------------------------------
    Boolean mActUserComm(Boolean enable);
    static Boolean sHandleWdog(BkTTm* tm);
    void hPrcInfo(BkCTCPConn* conn, SldPrcInfo* body);
    Boolean mChkIMSEntityType(SldIMSEntityType type);
    void hWatchdog(SldUserInfo* user);
    Boolean mBypassUser2Spoke(ZurOra* msg);
    static void sHandleUserRead(BkCTCPEntity* ent, BkCTCPConn* conn, xc8* msg, xui32 len);
    static void sHandleUserEvent(BkCTCPEntity* ent, BkCTCPConn* conn, BkCTCPState state);
    Boolean mMkUserInfo(BkCTCPConn* conn, xui8 inst, SldPrcInfo* info);
    void mRmUserInfo(SldUserInfo* user);
    Boolean mSendZurOra2User(SldUserInfo* user, ZurOra* msg = nullptr);

    // ---- Unregistered connections (hub, both ports) -------------------------
    // Unregistered connections of a port (mUserPending, mSpokePending):
    // taken in when accepted, let go once registered or gone, aged by each
    // watchdog tick (tick: uTrue) unless a message came (touch), closed when
    // silent too long; all closed when the port closes.
    void mAddPending(SldPendingTable* t, BkCTCPConn* conn);
    void mTouchPending(SldPendingTable* t, BkCTCPConn* conn);
    void mForgetPending(SldPendingTable* t, BkCTCPConn* conn);
    void mSweepPending(SldPendingTable* t, Boolean tick);
    void mCloseAllPending(SldPendingTable* t);
    xui32 mPendingNum(SldPendingTable* t);

    // ---- Back-pressure and hand-over (both roles) ---------------------------
    // Whether table control waits now: the one decision; mReviewHold brings
    // the state in line with it.
    Boolean mHoldRequests();
    // Looks at the queues, the hand-over and DBRM's progress, then sets
    // mHolding as mHoldRequests says (the worker pauses or resumes its link
    // to the hub with it; the hub keeps requests instead).
    void mReviewHold();
    static Boolean sHoldTick(BkTTm* tm);
    // The queue this side watches for its marks, in bytes.
    xui32 mWatchedQueue();
    static xi64 sNowMs();
    void mApplyHold(BkCTCPConn* conn);
    // Hub: table control runs here (no worker linked, or the activation
    // load still waits: rows it has not read yet carry row ids of an earlier
    // segment, and only the hub keeps the changes meanwhile off the mirror
    // without a second writer).
    Boolean mExecutesHere();
    // Hub: whether the hub owes the user answers (requests of it kept, or
    // with the worker); its silence then does not count for the watchdog.
    Boolean mOwes(const SldUserInfo* user) const;
    // Hub: table control is moving between the hub and a worker (a worker
    // link let go and not closed yet, the hand-back, or the hub's own mirror
    // requests not yet all sent to a worker that linked): nobody may send a
    // mirror request or run a pass.
    Boolean mControlMoving() const;

    // ---- Control requests (hub; hCtrlTbl in both roles) ---------------------
    // Each handles the request that mZurOraHead heads, its body copied out.
    void hCtrlTbl(SldUserInfo* user, SldCtrlTbl* body);
    void hSetDomain(SldUserInfo* user, SldSetDomain* body);
    void hCtrlLocExtTp(SldUserInfo* user, SldCtrlLocExtTp* body);
    void hCtrlAllowIP(SldUserInfo* user, SldCtrlAllowIP* body);
    void hCtrlExtTCPTp(SldUserInfo* user, SldCtrlExtTCPTp* body);
    void hCtrlThreshold(SldUserInfo* user, SldCtrlThreshold* body);
    void hGetExtTpStats(SldUserInfo* user, SldGetExtTpStats* body);
    void hSetLdParams(SldUserInfo* user, SldSetLdParams* body);
    // Called by the traffic audit, outside any read: tells the application
    // users.
    void hCongStatus(Boolean isREGISTER, Boolean isCongestion, timeval time);

    // ---- Held requests (both roles) -----------------------------------------
    // The worker keeps a table-control request already read while its
    // location reconciliation runs, in order, with those after it (past
    // SLD_HELD_MAX it stops reading its link). The hub keeps a user's
    // requests whenever table control waits, or the user has requests kept
    // or a full window with the worker.
    Boolean mReconHolds();
    // The hub's activation load has not completed (it waits for its retry).
    Boolean mLoadPending();
    // The hold may have changed: mReviewHold, then executes (or, in the hub,
    // hands to the worker) what was kept and may go now.
    void mHoldChanged();
    // Requests kept: the worker's, or all the hub keeps for its users.
    xui32 mHeldNum() const;
    // Hub: requests kept for one user (0: none), and whether its reads are
    // paused for its bound.
    xui32 mHeldOf(const SldUserInfo* user) const;
    Boolean mPausedFor(const SldUserInfo* user) const;

    SldApp* mSldApp;
    BkCTCPEntity* mSpokeComm;
    BkCTCPConn* mSpokeServer;
    BkCTCPConn* mXdiConn;
    BkDPassEntity* mSpokeDpComm;
    BkDPassConn* mSpokeDpServer;
    SldSpokeInfo mSpoke[SLD_MAX_SPOKE];
    xui32 mNumSpoke;
    BkCTCPEntity* mUserComm;
    BkCTCPConn* mUserServer;
    xui32 mWdogTmid;
    SldUserUID* mUserUid;
    SldUserPID* mUserPid;
    SldUserInfo* mEhUser;
    ZurOraHeader* mZurOraHead;
    ZurOra mZurOraBuff;
    // Round-robin position of the descriptor hand-off, 0 to 15.
    xui32 mFdDistInst;
    SldPendingTable mUserPending;
    SldPendingTable mSpokePending;
    // Back-pressure and hand-over state (mReviewHold).
    Boolean mHolding;       // reads of requests paused
    Boolean mQueueOverMark; // the watched queue passed its high mark, not yet below the low
    Boolean mHandOver;      // hub: a worker linked, own mirror requests not yet all sent
    xi64 mHandBackUntil;    // hub: ms (monotonic) until which a lost worker may link again
    xui32 mHoldTmid;
    xi64 mDbrmSince; // ms (monotonic) since requests wait on DBRM, 0 while they do not
    // Requests and answers dropped on the spoke port because their peer is
    // neither the worker's link nor an identified spoke.
    BkLogGate mStrangerGate;
    // External connections no spoke could take because every descriptor
    // queue tried was full (OVERFLOW); counted for the life of the process.
    xui32 mDpRefused;
    BkLogGate mDpRefusedGate;
    Boolean mDpOverflow;

  private:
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
    // head: the request as received, or as kept; answers echo it.
    void mKeepRequest(SldUserInfo* user, const ZurOraHeader* head);
    void mRunCtrlTbl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body,
                     SldCtrlMode mode = sldCtrlRun);
    // Hub: sends the request to the worker under a stamp; uFalse when it
    // could not be sent (the request is then answered as lost).
    Boolean mForwardCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body);
    // mMkZurOraHeader for the answer to req (empty: nothing to echo).
    void mMkZurOraHeaderFor(ZurOraType type, const ZurOraHeader* req, ZurOra* msg = nullptr);
    void mReleaseHeld();
    // Hub: a user's request now, or kept behind what waits.
    void mTakeCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body);
    void mKeepCtrl(SldCtrlQueue* q, SldUserInfo* user, const ZurOraHeader* head);
    // Hub: what may go of each queue, and of one (uid).
    void mReleaseCtrl();
    void mReleaseQueue(xui32 uid);
    // Hub: an answer of the worker on its link from: its stamp taken out (the
    // user's value back in its place) and the window of whoever asked opened
    // by one; *asker: the id of that user (0: the spoke port). uFalse when
    // the stamp names no request sent on that link (a repeated or stale
    // answer).
    Boolean mUnstamp(ZurOraHeader* answer, BkCTCPConn* from, xui32* asker);
    // Hub: a user removed or replaced: what it had kept goes with it.
    void mForgetCtrl(SldUserInfo* user);
    // Hub: the worker's link is gone from its side (closed, or no longer the
    // worker's): the answers it owed are given from the tables as they are,
    // and table control moves after the hand-back.
    void mWorkerGone(const xc8* why);
    // Hub: the hub lets a worker link go: half-closed, read on until it
    // closes its side or SLD_RETIRE_MS pass.
    void mRetireWorker(BkCTCPConn* conn, const xc8* why);
    // Hub: a link let go is over (how: for the line); close: the hub
    // closes it itself.
    void mRetired(size_t i, const xc8* how, bool close);
    bool mIsRetiring(BkCTCPConn* conn) const;
    // Hub: the requests sent on a link (its key) answered from the tables
    // as they are, in the order they were sent.
    void mAnswerLost(xui64 link);
    static xui64 sLinkKey(BkCTCPConn* conn);
    // Hub: gives the allocator's free pages back after a user's kept
    // requests went with it.
    void mTrimHeap();
    // Hub: a user that reads nothing of its answers is closed.
    void mCheckStalled(SldCtrlQueue* q, SldUserInfo* user, xui32 queued);
    std::deque<SldHeldReq> mHeld;
    std::unordered_map<xui32, SldCtrlQueue> mCtrlQ;
    std::unordered_map<xui32, SldSentReq> mSentBy; // by stamp
    std::vector<SldRetiring> mRetiring;
    xui32 mNextStamp = 1;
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
    BkLogGate mSpokeAnswerGate;
    static void sCountPaused(void* arg, const BkLogGateCount& c);
    static void sCountSpokeHeld(void* arg, const BkLogGateCount& c);
    static void sCountStrayAnswers(void* arg, const BkLogGateCount& c);
    static void sCountSpokeAnswers(void* arg, const BkLogGateCount& c);

    Boolean mIsHub() const;
    // The user that owns this connection, or none.
    static SldUserInfo* sUserOf(BkCTCPConn* conn);
    // Closes a connection the hub refuses, leaving it no user.
    static void sRefuse(BkCTCPEntity* ent, BkCTCPConn* conn);
    SldSpokeInfo* mSlotOf(BkCTCPConn* conn);
    // A spoke connection lost or closed by the hub: the slot loses it.
    void mDropSpokeConn(SldSpokeInfo* slot, Boolean close);
    void mDropSpokeDpass(SldSpokeInfo* slot, Boolean close);
    void mSetSlotValid(SldSpokeInfo* slot, Boolean valid);
    void mIdentify(BkCTCPConn* conn, const xc8* msg, xui32 len);
    Boolean mIsOwnHostAddr(BkCTCPConn* conn, xc8* peerText, xui32 textLen);
    Boolean mSendToSpoke(SldSpokeInfo* slot, const ZurOra* msg);
    // uTrue when the message fits one send of the stream layer; else the
    // refusal line (what: where it was going).
    Boolean mRelayable(const ZurOra* msg, const xc8* what);
    // uTrue when a request or answer on the spoke port comes from the
    // worker's link or an identified spoke; else a gated line.
    Boolean mFromKnownPeer(BkCTCPConn* conn, const ZurOraHeader* h);
    void mNoteDpRefused();
    static void sCountStrangers(void* arg, const BkLogGateCount& c);
    static void sCountDpRefused(void* arg, const BkLogGateCount& c);
    BkCTCPEntity* mPendingPort(const SldPendingTable* t) const;
    Boolean mPendingWaits(const SldPendingTable* t, const SldPendingConn* p);
    void mClosePending(SldPendingTable* t, SldPendingConn* p, const xc8* why);
};

// Texts of log lines: enumerator names, empty for values out of range.
const xc8* zurOraType2Str(xui32 type);
const xc8* sldPrcType2Str(xui32 type);
const xc8* sldIPvMode2Str(xui32 mode);

#endif
