// The messaging object of the process. In the hub it serves the spoke port
// (spokes and the database worker, ZurOra with a 24-byte head), a
// descriptor-passing listener through which accepted external connections
// go to the spokes, sixteen spoke slots, the user port and the user tables.
// In the database worker it holds one connection to the hub's spoke port.
//
// Everything runs on the event world's one thread. Every outgoing message
// is built in mZurOraBuff; mZurOraHead names the message being handled and
// is valid only inside the read callback that set it.
#ifndef VORM_SLDCOMM_H
#define VORM_SLDCOMM_H

#include "BkCTCP.h"
#include "BkDPass.h"
#include "SldType.h"
#include "SldUserPID.h"
#include "SldUserUID.h"
#include "ZurOra.h"

#include <deque>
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

struct SldPendingConn {
    BkCTCPConn* mConn; // nullptr: a free entry
    BkCTCPMagicKey mKey;
    xui32 mSeq; // arrival order
    xui32 mTicks;
};

struct SldPendingTable {
    SldPendingConn mEntry[SLD_PENDING_MAX];
    xui32 mSeq;
};

class SldComm {
  public:
    explicit SldComm(SldApp* app);
    ~SldComm();
    SldComm(const SldComm&) = delete;
    SldComm& operator=(const SldComm&) = delete;

    // ---- Protocol ----------------------------------------------------------
    static void sMkZurOraVersion(ZurOraVersion* ver);
    static Boolean sChkZurOraVersion(ZurOraVersion* ver);
    // The head of a message the process sends (msg empty: mZurOraBuff), by
    // the own-message or the answer rule of its type.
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

    // ---- Spoke side --------------------------------------------------------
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
    void hXdiConnConnected();
    Boolean mSendZurOra2Xdi(ZurOra* msg = nullptr);

    // ---- User side ----------------------------------------------------------
    // The user link defines the port, registration, watchdog and relay to
    // spokes; sHandleUserRead here only checks and drops until it does.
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

    // ---- Control requests ---------------------------------------------------
    // hCtrlTbl here hands requests to the database worker; the control
    // handlers define its execution and the others.
    void hCtrlTbl(SldUserInfo* user, SldCtrlTbl* body);
    void hSetDomain(SldUserInfo* user, SldSetDomain* body);
    void hCtrlLocExtTp(SldUserInfo* user, SldCtrlLocExtTp* body);
    void hCtrlAllowIP(SldUserInfo* user, SldCtrlAllowIP* body);
    void hCtrlExtTCPTp(SldUserInfo* user, SldCtrlExtTCPTp* body);
    void hCtrlThreshold(SldUserInfo* user, SldCtrlThreshold* body);
    void hGetExtTpStats(SldUserInfo* user, SldGetExtTpStats* body);
    void hSetLdParams(SldUserInfo* user, SldSetLdParams* body);
    void hCongStatus(Boolean isREGISTER, Boolean isCongestion, timeval time);

    // ---- Held requests ------------------------------------------------------
    // Table-control requests wait while this holds (the location
    // reconciliation runs): the worker stops reading its link to the hub,
    // and a request already read is kept, in order, with those after it.
    Boolean mHoldRequests();
    // The hold may have changed: applies it to the worker's link and, once
    // it is lifted, executes (or, in the hub, hands over) what was kept.
    void mHoldChanged();
    xui32 mHeldNum() const { return (xui32)mHeld.size(); }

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

  private:
    struct SldHeldReq {
        bool mHasUser;
        xui32 mUid;
        xui64 mConnKey; // the user's connection then: a new one is another user
        std::vector<xc8> mMsg;
    };
    void mKeepRequest(SldUserInfo* user);
    void mRunCtrlTbl(SldUserInfo* user, SldCtrlTbl* body);
    std::deque<SldHeldReq> mHeld;
    bool mReleasing = false;
    BkCTCPConn* mPausedConn = nullptr; // the worker's link while it is not read
    xui64 mPausedKey = 0;

    Boolean mIsHub() const;
    SldSpokeInfo* mSlotOf(BkCTCPConn* conn);
    // A spoke connection lost or closed by the hub: the slot loses it.
    void mDropSpokeConn(SldSpokeInfo* slot, Boolean close);
    void mDropSpokeDpass(SldSpokeInfo* slot, Boolean close);
    void mSetSlotValid(SldSpokeInfo* slot, Boolean valid);
    void mIdentify(BkCTCPConn* conn, const xc8* msg, xui32 len);
    Boolean mIsOwnHostAddr(BkCTCPConn* conn, xc8* peerText, xui32 textLen);
    Boolean mSendToSpoke(SldSpokeInfo* slot, const ZurOra* msg);
    BkCTCPEntity* mPendingPort(const SldPendingTable* t) const;
    Boolean mPendingWaits(const SldPendingTable* t, const SldPendingConn* p);
    void mClosePending(SldPendingTable* t, SldPendingConn* p, const xc8* why);
};

// Texts of log lines: enumerator names, empty for values out of range.
const xc8* zurOraType2Str(xui32 type);
const xc8* sldPrcType2Str(xui32 type);
const xc8* sldIPvMode2Str(xui32 mode);

#endif
