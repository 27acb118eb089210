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
#include "SldHubLink.h"
#include "SldTblCtrl.h"
#include "SldType.h"
#include "SldUserPID.h"
#include "SldUserUID.h"
#include "ZurOra.h"

#include <ctime>
#include <string>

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

// The road of a table-control request, a location insert say, from the
// user's socket down to its row in the database, and of its answer back;
// each file named tells its own step in its head:
//   hub: user link  the stream layer cuts the message by its head
//                   (sHandleUserHead, SldCommWire.cpp); sHandleUserRead
//                   (SldCommUser.cpp) checks it and calls hCtrlTbl
//                   (SldCommCtrl.cpp), which hands it to table control;
//   table control   mTakeCtrl runs it now, or keeps it in its user's queue
//                   behind what waits (mKeepCtrl); what waits goes in
//                   order (mReleaseQueue) as the hold lets it; mRunCtrlTbl
//                   hands it to mForwardCtrl, which writes a stamp of its
//                   own into its mUserIdx and notes the request under it
//                   (mSentBy): all in SldTblCtrl.cpp, and whether the hold
//                   lets it (mHoldRequests) in SldTblCtrlHold.cpp;
//   spoke link      mSendZurOra2Xdi (SldCommSpoke.cpp) sends it on the
//                   worker's link;
//   worker          its sHandleSpokeRead (SldCommSpoke.cpp) calls hCtrlTbl
//                   (SldCommCtrl.cpp); mTakeForwarded (SldTblCtrl.cpp)
//                   leaves it to the hub where the hub has ended the link
//                   it came on (the hub answers it), runs it, or keeps it
//                   while the reconciliation holds; and
//                   mRunCtrlTbl executes it: DhEntity::mSearchLoc looks the
//                   key up first (an entry that names the location asked
//                   already is answered as done, nothing written), then
//                   DhEntity::mInsertLoc writes it, over the entry found if
//                   there is one (DhEntity.h, DhLoc.cpp);
//   data house      mInsertLoc hands the change to the mirror's one entry,
//                   DhLocMirror::mMirrorChange (DhLocMirror.cpp), which
//                   first has the entry go into the segment's identity
//                   table, whose change notice (GenShmHash2.cpp, bound in
//                   DhEntity.cpp) reaches ZOZU through the synchronisation
//                   client (GssApi.h); then, as the load state says, the
//                   row goes to DBRM as a shadow request:
//                   SLD_SIPMSG_LDINFO_TBL::mInsertShadow (T_SIPMSGLD.h),
//                   the row engine (xdiRowInsertShadow, XdiRowTable.cpp),
//                   xdiInsertShadow (XdiApp.cpp), sent by ipcDirectSend
//                   (IpcDirect.cpp) on the direct IPC link to DBRM that the
//                   program's connection monitor keeps (VormHandlers.cpp).
//                   No statement runs before the answer: a key that may
//                   have a row parked past the entries is left to the
//                   parked moves (DhLocParkedMoves.h), which give that row
//                   the entry by its key on the reconciliation's ticks; a
//                   change the link does not take, or that DBRM is not
//                   seen to apply, is kept in the record of changes not
//                   mirrored (DhLocUnmirrored.h), which the same ticks
//                   write by key (DhLocMirror::mReplayStep, SldLocRecon.h);
//   DBRM            applies it to its database: on the local platform the
//                   stand-in takes it in (IpcPeer::handle, IpcPeer.cpp) and,
//                   when due (IpcPeer::applyDue), IpcPeerDbrm::applyBatch
//                   (platform/ipc/IpcPeerDbrm.cpp) reads it and writes the
//                   row into its database file (DbFile.cpp);
//   worker -> hub   mRunCtrlTbl answers on the hub's link
//                   (mSendZurOra2Xdi), the stamp echoed in the answer's
//                   head (mMkZurOraHeaderFor, SldCommWire.cpp);
//   hub -> user     the hub's sHandleSpokeRead (SldCommSpoke.cpp) gives the
//                   answer to mUnstamp (SldTblCtrl.cpp), which puts the
//                   user's mUserIdx back and opens its window by one;
//                   mBypassSpoke2User (SldCommSpoke.cpp) finds the DOZOR
//                   user by the answer's destination and sends it
//                   (mSendZurOra2User, SldCommUser.cpp); mAnswered
//                   (SldTblCtrl.cpp) lets what that user kept follow.
// Without a worker, or while its activation load waits for the database,
// the hub's mRunCtrlTbl executes the request itself and answers the user at
// once; its data house keeps changes off the mirror while the segment's
// load mark is set. Heads, versions and what each port reads are in
// SldCommWire.cpp. Each group below names the role that runs it: the hub
// runs all but hXdiConnConnected and mDropHubLink; the worker runs the wire,
// the spoke service (its link), hCtrlTbl, its table control (mTblCtrl) and
// what it knows of its link (mHubLink).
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
    // mMkZurOraHeader for the answer to req (empty: nothing to echo).
    void mMkZurOraHeaderFor(ZurOraType type, const ZurOraHeader* req, ZurOra* msg = nullptr);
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
    // This process is the hub (instance 0), not the database worker.
    Boolean mIsHub() const;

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
    // The worker introduces itself to the hub (worker only), once it works
    // on the segment the hub serves (SldHubLink::mSegReady).
    void hXdiConnConnected();
    // The hub forwards on the worker's link, the worker answers on it.
    Boolean mSendZurOra2Xdi(ZurOra* msg = nullptr);
    // Worker: ends the link to the hub from this side (no closing event
    // comes for it).
    void mDropHubLink();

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
    // How many connections of the user port, or of the spoke port, wait for
    // their PrcInfo now (those gone since the last look not counted).
    xui32 mUserPendingNum();
    xui32 mSpokePendingNum();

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

    // ---- What the others use of its state ----------------------------------
    // Table control (the application, the reconciliation and tests reach it
    // here).
    SldTblCtrl& mGetTblCtrl() { return mTblCtrl; }
    const SldTblCtrl& mGetTblCtrl() const { return mTblCtrl; }
    // The worker's side of its link to the hub (table control and the link's
    // own callbacks reach it here).
    SldHubLink& mGetHubLink() { return mHubLink; }
    // The application (nullptr: none).
    SldApp* mGetApp() const { return mSldApp; }
    // The worker's link: in the hub the worker's connection on the spoke
    // port, in the worker its connection to the hub; nullptr: none.
    BkCTCPConn* mGetXdiConn() const { return mXdiConn; }
    // The services of the two ports and their listeners (nullptr: none).
    BkCTCPEntity* mGetSpokeComm() const { return mSpokeComm; }
    BkCTCPConn* mGetSpokeServer() const { return mSpokeServer; }
    BkDPassEntity* mGetSpokeDpComm() const { return mSpokeDpComm; }
    BkDPassConn* mGetSpokeDpServer() const { return mSpokeDpServer; }
    BkCTCPEntity* mGetUserComm() const { return mUserComm; }
    BkCTCPConn* mGetUserServer() const { return mUserServer; }
    // A spoke's slot (nullptr past the last), and how many are valid.
    const SldSpokeInfo* mGetSpoke(xui32 inst) const {
        return inst < SLD_MAX_SPOKE ? &mSpoke[inst] : nullptr;
    }
    xui32 mGetNumSpoke() const { return mNumSpoke; }
    // The user tables (by id, by process key) and the error handler.
    SldUserUID* mGetUserUid() const { return mUserUid; }
    SldUserPID* mGetUserPid() const { return mUserPid; }
    SldUserInfo* mGetEhUser() const { return mEhUser; }
    // The watchdog's timer (0: none armed).
    xui32 mGetWdogTmid() const { return mWdogTmid; }
    // The message being handled (nullptr outside a read callback), and the
    // buffer every message the process makes is assembled in.
    const ZurOraHeader* mGetZurOraHead() const { return mZurOraHead; }
    ZurOra* mGetZurOraBuff() { return &mZurOraBuff; }
    // External connections no spoke could take, for the life of the process.
    xui32 mGetDpRefused() const { return mDpRefused; }

  private:
    // Tests and fuzz targets do here what the system never does: build one
    // without services and wire in their own, hand a handler a message
    // outside a read, take the watchdog's ticks, fake a slot
    // (tests/support/Sld/SldCommTestDoor.h).
    friend struct SldCommTestDoor;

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
    // Requests and answers dropped on the spoke port because their peer is
    // neither the worker's link nor an identified spoke.
    BkLogGate mStrangerGate;
    // External connections no spoke could take because every descriptor
    // queue tried was full (OVERFLOW); counted for the life of the process.
    xui32 mDpRefused;
    BkLogGate mDpRefusedGate;
    Boolean mDpOverflow;
    // Table control: the requests between the user link and the worker's
    // link, their stamps and answers, and what makes them wait.
    SldTblCtrl mTblCtrl;
    // Worker: what it knows of its link to the hub (its segment, taken,
    // ended, what the link brings for users).
    SldHubLink mHubLink;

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

    // Table-control answers from spokes, which have none to give (a gated
    // line, BkLogGate.h).
    BkLogGate mSpokeAnswerGate;
    static void sCountSpokeAnswers(void* arg, const BkLogGateCount& c);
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
    // What sHandleSpokeRead reads, by type: a table-control request, and an
    // answer for a user (mZurOraHead heads it, msg and len as read).
    void mReadCtrlTbl(BkCTCPConn* conn, const xc8* msg, xui32 len);
    void mReadAnswer(BkCTCPConn* conn, xc8* msg);
    // The hub's answer to the PrcInfo that req heads, in mZurOraBuff: a
    // user's, and the worker's once the hub has taken its link.
    void mMkPrcInfoRes(const ZurOraHeader* req);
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
