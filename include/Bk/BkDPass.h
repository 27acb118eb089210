// Descriptor passing: moves open descriptors, each with an opaque argument
// of 1 to 4096 bytes, to another process over UNIX-domain stream sockets.
// One service (BkDPassEntity) keeps its connections in a slot table:
// listeners (Server), connections they accepted (GClient) and connections
// this process opened towards another listener (Client). Everything runs on
// the one thread of the event world; sockets are non-blocking.
//
// One transfer is one socket message: the argument bytes as data and one
// SCM_RIGHTS control message with the descriptor. A transfer that finds the
// socket full waits, first in the connection's pending slot, then in its
// send queue, and leaves in call order when the socket drains; the
// send-complete callback reports each transfer once its last byte is out.
// A waiting transfer holds its own duplicate of the descriptor, so the
// caller may close its copy as soon as bkDPassConnSendFd returns.
//
// Listeners are created owner-only (or owner and one group); an accepted
// peer must run as the same user or in that group (SO_PEERCRED).
#ifndef VORM_BKDPASS_H
#define VORM_BKDPASS_H

#include "BkType.h"
#include "GenArray.h"
#include "GenPool.h"

#include <sys/un.h>

class BkWorld;
class BkSensorRdFd;
class BkSensorWrFd;
class BkSensorTimer;
namespace bkdp {
class DPassLineGates;
}
class BkDPassEntity;
class BkDPassConn;

// Largest argument of one transfer (and the receive buffer).
#define BK_DPASS_MAX_ARG 4096
// Longest usable path: sun_path less its terminator.
#define BK_DPASS_MAX_PATH 107
#define BK_DPASS_NAME_LEN 256
// Descriptors one receive can take; further ones are dropped by the system.
#define BK_DPASS_RCV_FDS 8

enum BkDPassState : xui32 {
    bkDPassStateINIT = 0,
    bkDPassStateCONNECTED = 1,
    bkDPassStateLISTEN = 2,
    bkDPassStateCLOSE = 3, // named only; nothing sets it
    bkDPassStateABORT = 4,
    bkDPassStateCANCEL = 5,
    bkDPassStateOVERFLOW = 6,
};

enum BkDPassChoice : xui32 {
    bkDPassChoiceServer = 1,
    bkDPassChoiceGClient = 2,
    bkDPassChoiceClient = 3,
};

// fd is -1 when the message brought no descriptor; a descriptor that came is
// the callback's (close-on-exec). arg is valid during the call only.
typedef void (*BkDPassHandleRead)(BkDPassEntity* entity, BkDPassConn* conn, xi32 fd, void* arg,
                                  xi32 argLen);
typedef void (*BkDPassHandleEvent)(BkDPassEntity* entity, BkDPassConn* conn, BkDPassState state);
// fd is the number the caller passed to bkDPassConnSendFd, for telling
// transfers apart; arg and argLen are the whole argument as sent.
typedef void (*BkDPassSendFdCompleteFn)(BkDPassEntity* entity, xi32 fd, void* arg, xi32 argLen);
// uTrue allows removing an existing socket file at a local path.
typedef Boolean (*BkDPassAlreadyBind)(BkDPassEntity* entity, BkDPassConn* conn);

struct BkDPassInitOpt {
    xui32 mMaxEleNum;            // 20
    xui32 mGrowNum;              // 20 (0: a full table refuses)
    xui32 mQueueLen;             // 4096 bytes per connection (0: no queue)
    BkDPassSendFdCompleteFn mFn; // none
};

struct BkDPassInitServerOpt {
    xuc8 mPri;                       // 0
    Boolean mForced;                 // uFalse: remove an existing socket file
    BkDPassAlreadyBind mAlreadyBind; // none
    // Group allowed besides the owner: the socket file gets this group and
    // mode 0660, and peers whose group it is are accepted. -1 or 0: owner
    // only (a zero-filled record never opens the socket to the root group).
    xi32 mGroup;
};

struct BkDPassReqConnOpt {
    xc8 mPri;                        // 1
    xui32 mRetryNum;                 // 0: endless
    xui32 mRetryTout;                // 1000 ms
    xui32 mInprogressRetryTout;      // 0 ms
    Boolean mForced;                 // uFalse
    BkDPassAlreadyBind mAlreadyBind; // none
};

struct BkDPassSendFdOpt {
    void* mArg;
    xi32 mArgSize; // 1 to 4096
};

struct BkDPassConnInfo {
    sockaddr_un mLocAddr;
    sockaddr_un mPeerAddr;
    BkDPassChoice mChoice;
    BkDPassState mState;
    xi32 mFd;
    xc8 mPri;
    xc8 mForced;
    void* mUserPtr;
    xc8 mLocalName[BK_DPASS_NAME_LEN];
    xc8 mRemoteName[BK_DPASS_NAME_LEN];
    xui32 mArrayIdx;
};

class BkDPassConn {
  public:
    void mInitConn(BkWorld* world);
    void mClean();
    char* mPrintInfo();
    Boolean mSendFd(xi32 objFd, BkDPassSendFdOpt* opt);

    BkWorld* mWorld;
    BkDPassEntity* mEntity;
    BkDPassChoice mChoice;
    BkDPassState mState;
    xi32 mFd;
    xc8 mPeerName[BK_DPASS_NAME_LEN];
    xc8 mLocalName[BK_DPASS_NAME_LEN];
    xc8 mPri;
    xc8 mForced;
    sockaddr_un mLocAddr;
    sockaddr_un mPeerAddr;
    xui32 mArrayIdx;
    BkDPassAlreadyBind mHandleAlreadyBind;
    void* mUserPtr;
    // The pending transfer: the service's own duplicate of the descriptor
    // (-1 once it has left with the first bytes), the caller's number, the
    // whole argument and how much of it has left.
    Boolean mDoingWrite;
    xi32 mSavedFd;
    xc8 mArgBuff[BK_DPASS_MAX_ARG];
    xui16 mArgSize;
    GenPool* mOutgoingQueue;
    xui32 mRetryNum;
    xui32 mRetryTout;
    xui32 mInprogressRetryTout;
    xi32 mRtnConnect;
    BkSensorRdFd* mSensorRdFd;
    BkSensorWrFd* mSensorWrFd;
    BkSensorTimer* mSensorTimer;
    xi32 mSavedOrigFd;
    xui16 mArgSent;
    // Listener and accepted connections: the group allowed besides the
    // owner, -1 for none.
    xi32 mGroup;
    // Tells this connection apart from a later one in the same slot (a
    // callback may remove it and reuse the slot); 0 once removed.
    xui32 mGen;
};

GEN_ARRAY_DECLARE(BkDPassConnArray, BkDPassConn);

class BkDPassEntity {
  public:
    BkDPassEntity();
    ~BkDPassEntity();
    BkDPassEntity(const BkDPassEntity&) = delete;
    BkDPassEntity& operator=(const BkDPassEntity&) = delete;

    BkDPassConn* mInitializeServer(xc8* localName, void* userPtr, BkDPassInitServerOpt* opt);
    BkDPassConn* mRequestConnection(xc8* peerName, xc8* localName, void* userPtr,
                                    BkDPassReqConnOpt* opt);
    void mRequestDisConn(BkDPassConn* conn);

    BkWorld* mWorld;
    BkDPassHandleRead mHandleRead;
    BkDPassHandleEvent mHandleEvent;
    BkDPassConnArray* mConnArray;
    void* mUserPtr;
    xui32 mQueueLen;
    BkDPassSendFdCompleteFn mSendFdCompleteFn;
    // Receive buffer handed to the read callback.
    xc8 mRcvBuff[BK_DPASS_MAX_ARG];
    xui32 mGenSeq;
    // The lines a burst of transfers repeats: written for the first of a
    // burst, then counted (BkDPassInt.h).
    bkdp::DPassLineGates* mLineGates;
};

BkRtn bkDPassInitOptSetDefault(BkDPassInitOpt* opt);
// Bytes one waiting transfer with an argument of argSize bytes takes of a
// connection's queue (mQueueLen), to size a queue by transfers.
xui32 bkDPassQueueRecordSize(xui32 argSize);
BkRtn bkDPassInit(BkWorld* world, BkDPassHandleRead handleRead, BkDPassHandleEvent handleEvent,
                  void* userPtr, BkDPassInitOpt* opt, BkDPassEntity** newEntity);
BkRtn bkDPassInitServerOptSetDefault(BkDPassInitServerOpt* opt);
// The group id of a group name, or a decimal group id as it is, for
// mGroup; -1 for a name the group database does not know.
xi32 bkDPassGroupId(const xc8* nameOrId);
// The LISTEN event comes before the call returns.
BkRtn bkDPassInitializeServer(BkDPassEntity* pEntity, xc8* localName, void* userPtr,
                              BkDPassInitServerOpt* opt, BkDPassConn** srvConn);
BkRtn bkDPassReqConnOptSetDefault(BkDPassReqConnOpt* opt);
// CONNECTED, CANCEL or ABORT follows as an event.
BkRtn bkDPassRequestConnect(BkDPassEntity* pEntity, xc8* remoteHost, xc8* localHost, void* userPtr,
                            BkDPassReqConnOpt* opt, BkDPassConn** cliConn);
BkRtn bkDPassRequestDisConn(BkDPassEntity* pEntity, BkDPassConn* pConn);
// 0 when sent (send-complete already called), pending or queued; 2 when
// refused (no descriptor, argument empty or over 4096 bytes, send error, no
// queue; a full queue, or no descriptor left for the waiting transfer's
// duplicate, with the OVERFLOW event).
BkRtn bkDPassConnSendFd(BkDPassEntity* pEntity, BkDPassConn* pConn, xi32 fd, BkDPassSendFdOpt* opt);
// Removes the connections still in the table (without events), then the
// service.
BkRtn bkDPassDestroy(BkDPassEntity* pEntity);
BkRtn bkDPassGetUserPtr(BkDPassEntity* pEntity, void** ppUserPtr);
BkRtn bkDPassConnGetUserPtr(BkDPassConn* pConn, void** ppUserPtr);
BkRtn bkDPassConnSetUserPtr(BkDPassConn* pConn, void* pUserPtr);
BkRtn bkDPassGetConnHoldNum(BkDPassEntity* pEntity, xi32* pHoldNum);
BkRtn bkDPassGetMaxEleNUm(BkDPassEntity* pEntity, xi32* pMaxEleNum);
BkRtn bkDPassGetBkDPassConn(BkDPassEntity* pEntity, xi32 idx, BkDPassConn** ppDpConn);
BkRtn bkDPassConnGetInfo(BkDPassConn* pConn, BkDPassConnInfo* pInfo);
char* bkDPassConnPrintInfo(BkDPassConn* pConn);
char* bkDPassState2Str(BkDPassState state);
char* bkDPassChoice2Str(BkDPassChoice choice);

// Sensor handlers of the service.
void bkDPassHandleAcceptFn(BkWorld* world, BkSensorRdFd* sensor);
void bkDPassHandleRdFdFn(BkWorld* world, BkSensorRdFd* sensor);
void bkDPassHandleWrFdFn(BkWorld* world, BkSensorWrFd* sensor);
void bkDPassHandleCleanRdFd(BkWorld* world, BkSensorRdFd* sensor);
void bkDPassEstablishClientRetryFn(BkWorld* world, BkSensorTimer* timer);

#endif
