// The IPC entity: the process's place in the platform's IPC network. It
// knows its own address, opens the IPC segment, listens for direct peers,
// connects to the host's manager (IPCSM) and relays (IPCRDM), keeps its
// connections in arrays, follows its readiness and tells the application
// once everything is up. One record serves the application, manager and
// relay kinds; this system runs the application kind.
#ifndef VORM_IPCENTITY_H
#define VORM_IPCENTITY_H

#include "BkCTCP.h"
#include "BkLogGate.h"
#include "BkTTm.h"
#include "GenArray.h"
#include "GenPendingTable.h"
#include "IpcAccess.h"
#include "IpcApp.h"
#include "IpcConn.h"
#include "IpcShm.h"
#include "IpcType.h"

GEN_ARRAY_DECLARE(IpcMsgHandlerArray, IpcMsgHandler);

#define IPC_STAT_REPORT_MSEC 60000
#define IPC_MAX_RDM_CONN 15
// Relay-channel registrations of one channel waiting for the manager's
// answer, each with its own resend timer. Only a manager that stays linked
// and never answers fills them: the next registration then ends the
// channel's oldest (one line until the channel is answered again).
#define IPC_RDM_REG_PENDING_MAX 8
// Room of a forwarding decision's result array.
#define IPC_CTRL_CONN_MAX 256
// Accepted links that have not completed their handshake: at most this many
// wait (one more closes the one that has waited longest), each at most
// IPC_AUTH_WAIT_MSEC. Every accepted link holds a slot with its buffers, so
// silent connects must not pile up.
#define IPC_AUTH_PENDING_MAX 64
#define IPC_AUTH_WAIT_MSEC 5000

struct IpcAuthPending {
    IpcConn* mConn; // nullptr: a free entry
    xui32 mSeq;     // arrival order, never 0
};
typedef GenPendingTable<IpcAuthPending, IPC_AUTH_PENDING_MAX> IpcAuthPendingTable;

// A peer refused by the address check is closed without an answer and
// connects again every few seconds: by the address it comes from, its first
// refusal is written and the later ones are counted, one count line at most
// every IPC_PEER_REFUSED_MSEC (BkLogGate.h). IPC_PEER_REFUSED_MAX addresses
// are followed at once. An address takes a place that is free or whose
// peer's burst is over (a period without a refusal), never one whose peer
// still tries: a place handed on while its peer comes back would write that
// peer's first line again at every try. The refusals of every address not
// followed share one more gate: the first of its burst gets its line, the
// others a count line a period. However many peers there are, the lines
// stay at IPC_PEER_REFUSED_MAX + 1 a period after the first ones, and the
// memory at these records.
#define IPC_PEER_REFUSED_MAX 16
#define IPC_PEER_REFUSED_MSEC 60000

struct IpcRefusedPeer {
    IpcRefusedPeer(); // a followed address
    explicit IpcRefusedPeer(BkLogGateCountFn fn);
    xc8 mAddr[BK_UTIL_SOCKADDR_STR_LEN]; // "": a free entry (the shared one: the last address)
    IpcPhysicalID mClaim;                // what it claimed last
    xui32 mSeq;                          // order of the last refusal
    // Last: its count function reads the fields above, and a gate writes
    // its pending count when it goes (members go in reverse order).
    BkLogGate mGate;
};
struct IpcRefusedPeers {
    IpcRefusedPeers();
    IpcRefusedPeer mPeer[IPC_PEER_REFUSED_MAX];
    IpcRefusedPeer mOthers; // the addresses not followed
    xui32 mSeq = 0;
};

// Relay-channel registration answers (-7) that are dropped: one that came on
// a link other than IPCSM's, one whose channel is not the one its timer was
// registered for, one naming no pending registration. A peer can repeat
// them at will: the first of a burst gets its line, the rest are counted,
// one count line a kind every IPC_REG_ANSWER_GATE_MSEC at most.
#define IPC_REG_ANSWER_GATE_MSEC 60000

struct IpcRegAnswerGates {
    explicit IpcRegAnswerGates(BkWorld* world);
    xi32 mLastTmr;   // the last dropped answer's timer id
    xi32 mLastCh;    // its channel
    xi32 mLastRegCh; // the channel its timer was registered for
    xc8 mLastFrom[80];
    // Last: their count functions read the fields above.
    BkLogGate mForeign;
    BkLogGate mOtherCh;
    BkLogGate mNoTimer;
};

class IpcEntity {
  public:
    IpcEntity(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
              void* userPtr, EnumIpcEntityChoice choice, Boolean initSvConnLater, xui32 connQLen,
              xui32 interConnNum, xui32 intraConnNum, xui32 oprcvNum, xui32 loopConnQLen,
              xui32 outBuffSize);
    ~IpcEntity();
    IpcEntity(const IpcEntity&) = delete;
    IpcEntity& operator=(const IpcEntity&) = delete;

    Boolean mInitAfterShm(Boolean initSvConnLater);
    Boolean mInitSvConns();
    Boolean mInitLocalSvConn();
    Boolean mInitRemoteSvConn();
    Boolean mInitLoopConn();
    Boolean mInitConnWithIPCSM();
    Boolean mInitConnWithLocalIPCRDM();
    Boolean mInitConnWithEachLocalIPCRDM(xi32 chId);
    Boolean mInitializeSvConn(BkIPvMode mode, xc8* hName, xui16 port);
    void mRegisterNotifyBlkInfoFromAppFn(IpcNotifyBlkInfoFromAppFn fn);

    Boolean mRegisterMsgHandler(IpcMsgHandler* msgHandler);
    Boolean mFindMsgHandleFnFromHandleArray(xui32 msgID, IpcMsgHandler** handler);

    // Readiness and bookkeeping.
    void mCheckEntityState(IpcConn* conn, xi32 offset);
    void mSetEntityState(IpcConn* conn, xi32 offset);
    Boolean mIsAllConnOK();
    Boolean mSet2RdmArray(IpcConn* conn);
    Boolean mSet2AppArray(IpcConn* conn);
    Boolean mSet2AppArray4Rdm(IpcConn* conn);
    Boolean mSet2AppArray4Etc(IpcConn* conn);
    IpcConn* mFindConn(xHostID host, xBlockID block, xui32 inst);
    IpcConn* mFindDirectConn(IpcAddrID addr);
    Boolean mStatisticsReportCb(BkTTm* ttm);

    // Sends on a named connection or on the loop connection.
    xi32 mSend(IpcMsg* msg, IpcConn* conn);
    xi32 mSendLoop(IpcMsg* msg);
    Boolean mIsForLoopBack(IpcConn* conn, IpcMsg* msg);

    // Counts of the block instances an address reaches; each adds to *num.
    Boolean mGetDestBlkNum(IpcAddrID dest, xui32* num);
    Boolean mGetDestBlkNumByPhy(IpcPhysicalID dest, xui32* num);
    Boolean mGetDestBlkNumByVS(IpcVirServerID dest, xui32* num);
    Boolean mGetDestBlkNumByVC(IpcVirClustID dest, xui32* num);
    Boolean mGetDestBlkNumByHostID(xui8 host, xui32 blkid, xui32 instid, xui32* num);
    Boolean mGetDestBlkNumByVirServerID(xui8 vsid, xui32 blkid, xui32 instid, xui32* num);

    // Forwarding decisions of a relay: the connections a head's destination
    // reaches, appended to conn (room for IPC_CTRL_CONN_MAX) at *num; `from`
    // IpcConnWith_IPCRDM means the message came from a peer relay.
    Boolean mCtrlGetConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num, EnumIpcConnWith with);
    Boolean mCtrlGetPConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num, EnumIpcConnWith from);
    Boolean mCtrlGetVSConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num, EnumIpcConnWith from);
    Boolean mCtrlGetVCConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num, EnumIpcConnWith from);
    Boolean mCtrlGetLBConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num);
    Boolean mCtrlGetLBallConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num);
    Boolean mCtrlGetLVSallConn4Msg(IpcVirServerID vsid, IpcConn** conn, xui16* num);
    Boolean mCtrlGetRConn4Msg(xui8 hostID, IpcConn** conn, xui16* num);
    Boolean mCtrlGetRBConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num);
    Boolean mCtrlGetRBallConn4Msg(IpcMsgHead* head, IpcConn** conn, xui16* num);
    Boolean mCtrlGetLVSConn4MsgSpec(IpcVirServerID vsid, IpcConn** conn, xui16* num);
    Boolean mCtrlGetGVSConn4MsgSpec(IpcVirServerID vsid, IpcConn** conn, xui16* num);
    Boolean mCtrlGetLVCConn4MsgSpec(IpcVirClustID vcid, IpcConn** conn, xui16* num);
    Boolean mCtrlGetGVCConn4MsgSpec(IpcVirClustID vcid, IpcConn** conn, xui16* num);
    Boolean mFindAppConn(IpcPhysicalID phid, IpcConn** conn, xui16* cnum);
    Boolean mFindAppConnInstNotSpec(IpcPhysicalID phid, IpcConn** conn, xui16* cnum);
    Boolean mFindAppConnInstToAll(IpcPhysicalID phid, IpcConn** conn, xui16* cnum);
    Boolean mFindAppConnInstSpec(IpcPhysicalID phid, IpcConn** conn, xui16* cnum);
    Boolean mFindAppConnInstSpec4Rdm(IpcPhysicalID phid, IpcConn** conn, xui16* cnum);
    Boolean mFindAppConnInstSpec4Etc(IpcPhysicalID phid, IpcConn** conn, xui16* cnum);

    // Connection requests.
    IpcConn* mRequestDirectConn(IpcAddrID addr, xc8* localHostName, void* userPtr, Boolean rcnt,
                                xui32 retryTout, xui32 retryNum, EnumIpcConnWith with,
                                BkIPvMode ipmode, xc8* remoteHostName, xui16 port);
    IpcConn* mRequestConnection(IpcPhysicalID phid, xc8* localHostName, void* userPtr, Boolean rcnt,
                                xui16 port, xui32 retryTout, xui32 retryNum, EnumIpcConnWith with,
                                BkIPvMode ipmode, xc8* remoteHostName);
    IpcConn* mRequestConnection(xHostID sysID, xBlockID blkID, xInstID instID, xc8* localHostName,
                                void* userPtr, Boolean rcnt, xui32 retryTout, xui32 retryNum,
                                EnumIpcConnWith with, BkIPvMode ipmode, xc8* remoteHostName);
    // Closes a connection the entity holds (never its loop connection) and
    // releases its record when it is in an index array.
    Boolean mRequestDisConn(IpcConn* conn);
    Boolean mRequestDisConn(xHostID sysID, xBlockID blkID, xInstID instID);

    // The access value of a head's two address words and a port, under the
    // key this entity read at construction.
    xui32 mAccessValue(xui32 src, xui32 dest, xui16 port) const;
    // The handshake answer's proof for a request's access value and nonce,
    // under the same key.
    xui32 mAnswerProofOf(xui32 accessID, xui32 nonce) const;
    // Whether an accepted peer's claimed host fits the socket address it
    // came from; uTrue whenever mPeerAddrCheck is off.
    Boolean mCheckPeerClaim(IpcConn* conn, IpcPhysicalID claim);
    // A refusal by the address check: uTrue when it is the first of its
    // peer's burst and gets its line; otherwise it is counted, and the
    // record's close leaves out its failure lines (mRefusalCounted).
    Boolean mPassRefusal(IpcConn* conn, const xc8* peer, IpcPhysicalID claim);

    // Accepted links waiting for their handshake (IPC_AUTH_PENDING_MAX):
    // taken in when accepted, let go when the handshake ends either way or
    // the record goes; closed with a line when they wait too long or when
    // a newer one needs the room.
    Boolean mAddAuthPending(IpcConn* conn);
    void mForgetAuthPending(IpcConn* conn);
    void mCloseAuthPending(IpcAuthPending* p, const xc8* why);
    xui32 mAuthPendingNum() const;
    // The requested link to the same peer, kept for reconnection or still
    // open, that a new request for it takes over; none when there is none.
    IpcConn* mFindRequestedConn(IpcPhysicalID phid, EnumIpcConnWith with, xui16 port);

    BkWorld* mWorld;
    BkCTCPEntity* mCTCPEntity;
    EnumIpcEntityChoice mChoice;
    EnumIpcBlkState mMyBState;
    IpcPhysicalID mMyPhID;
    xc8 mMyHostName[17];
    xc8 mMyBlkName[25];
    xui16 mMyPort;
    xui32 mRDMIdx;
    Boolean mRegRdmInfoOK[IPC_MAX_RDM_CONN];
    IpcConnArray* mConnArray;
    IpcMsgHandlerArray* mMsgHandlerArray;
    IpcMsgHandleFn mUnknownMsgHandleFn;
    IpcEventHandlerFn mEventHandlerFn;
    IpcNotifyInitCompleteFn mNotifyInitCompleteFn;
    IpcNotifyHostStateFn mNotifyHostStateFn;
    IpcNotifyBlkInfoFromAppFn mNotifyBlkInfoFromAppFn;
    IpcShm* mShm;
    IpcConn* mLocalSvConn;
    IpcConn* mRemoteSvConn;
    IpcConn* mEtcSvConn;
    xui32 mStatReportTmrID;
    IpcConn* mSmConn;
    IpcConn* mLoopConn;
    IpcConnPtrArray* mRdmConnArray;
    xui32 mRdmCurrentIdx;
    xui32 mHostCurrentIdx;
    xui32 mInstCurrentIdx;
    xui32 mVClustCurrentIdx;
    xui32 mVServerCurrentIdx;
    IpcConnPtrArray* mAppConnArray;
    xui16 mRdmConnMaxNum;
    xui16 mRdmConnOkNum;
    xui16 mAppDConnMaxNum;
    xui16 mAppDConnOkNum;
    void* mUserPtr;
    Boolean mIsValid;
    Boolean mIsComplete;
    xBlockID mBlkIdIPCRDM;
    xBlockID mBlkIdIPCSM;
    xui32 mOutBuffSize;
    xui32 mLoopConnQLen;
    xui32 mOpRcvNum;
    BkIPvMode mIpMode;
    // The handshake key (IpcAccess.h) and the host's IPC address text.
    xc8 mAccessKey[IPC_ACCESS_KEY_MAX];
    size_t mAccessKeyLen;
    xc8 mMyIpcAddr[65];
    // The resend timers of the registrations not answered yet, per channel,
    // oldest first (0: a free entry).
    xui32 mRdmRegTmrID[IPC_MAX_RDM_CONN][IPC_RDM_REG_PENDING_MAX];
    // The channel's oldest registration was given up since its last answer.
    Boolean mRdmRegDropped[IPC_MAX_RDM_CONN];
    // The pending retry of the host-state registration (0: none).
    xui32 mHostStateTmrID;
    IpcAuthPendingTable mAuthPending;
    // IPC_ANSWER_PROOF: the requesting side refuses a handshake answer
    // without the proof (IpcAccess.h).
    Boolean mAnswerProof;
    // IPC_PEER_ADDR_CHECK (IpcAccess.h): an accepted peer's address is
    // compared with its host's IPC address (mCheckPeerClaim).
    Boolean mPeerAddrCheck;
    // Made at the first refusal (the constructor clears the record).
    IpcRefusedPeers* mRefused;
    // Made at the first dropped registration answer.
    IpcRegAnswerGates* mRegAnswerGates;
};

// Loopback host texts by IP mode; nullptr for another mode.
const xc8* ipcLoopbackHost(BkIPvMode mode);

#endif
