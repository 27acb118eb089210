// The process's one HA client entity: its handle on the HA segment, its own
// block instance, the table of event handlers and the TCP link to the node's
// HA daemon (TPKT frames of one HaMsg each, HaMsg.h).
//
// The link registers (REGISTER) after every connect, hands the daemon's
// NOTIFY events to the handlers and turns the state of its connection into
// SERVICE events. It never gives up: after a close a new connection is
// requested at once, and a request that fails at once is made again every
// second on a 100 ms wheel timer of the entity's world until it is granted.
// Everything runs on the event world's thread.
#ifndef VORM_HAENTITY_H
#define VORM_HAENTITY_H

#include "BkCTCP.h"
#include "BkWorld.h"
#include "GenArray.h"
#include "HaMsg.h"
#include "HaShm.h"

typedef void (*HaEventHandle)(HaEvent* event);

// One registered handler.
struct HaMsgHandler {
    HaEventType mType;
    void* mUserPtr;
    HaEventHandle mHandleFn;
};

GEN_ARRAY_DECLARE(HaMsgArray, HaMsgHandler);

#define HA_MSG_ARRAY_INIT_NUM 7
#define HA_MSG_ARRAY_GROW_NUM 1
// Period of the re-request of a connection that could not be requested.
#define HA_LINK_RETRY_MSEC 1000

// The handler table's grow notice: logs the old and new capacity.
void haMsgArrayGrowFn(void* array, xi32 oldNum);

class HaEntity {
  public:
    // Full form: configuration source, segment, world and the IPC id of
    // (blkName, instID). mIsValid tells whether every step succeeded.
    HaEntity(BkWorld* world, const xc8* blkName, xui32 instID);
    // Segment-only form: no world, IPC id zero.
    HaEntity();
    ~HaEntity();
    HaEntity(const HaEntity&) = delete;
    HaEntity& operator=(const HaEntity&) = delete;

    Boolean mInitCTCP();
    // Requests the connection to the daemon; uFalse when the request itself
    // fails (nothing will report on it).
    Boolean mInitClient();
    // mInitClient, and on failure the re-request timer (armed once).
    Boolean mStartClient(const xc8* who);
    Boolean mSendInit();
    // Sends the request prepared in mTPKT's body.
    HaRtn mSend();
    // The request in mTPKT's body, read and written back whole.
    HaMsg mLoadReq() const;
    void mStoreReq(const HaMsg& msg);
    // Stores a handler row (one per type; a second registration replaces
    // the handler and keeps the first user pointer).
    Boolean mRegEvent(HaEventType type, HaEventHandle fn, void* userPtr);
    // Hands the event to the first row of its type.
    void mCallback(HaEvent* event);
    // Whether the client connection exists and is connected.
    Boolean mIsConnected();

    IpcID mMyIpcID;
    Boolean mMonitor;
    Boolean mIsValid;
    HaShm* mShmManager;
    BkWorld* mWorld;
    BkCTCPEntity* mCTCPEntity;
    BkCTCPConn* mClient;
    BkCTCPParamsTPKT mTPKT;
    HaMsgArray* mMsgArray;
    // The running re-request timer (0: none) and the world it runs in (a
    // re-open may store another world in mWorld meanwhile).
    xui32 mRetryTmID;
    BkWorld* mRetryWorld;

  private:
    void mZero();
    Boolean mMakeMsgArray();
    static Boolean sRetryTimer(BkTTm* ttm);
};

extern HaEntity* g_HaEntity;

void haCTCPHandleRead(BkCTCPEntity* entity, BkCTCPConn* conn, xc8* readBuff, xui32 readPktLen);
void haCTCPHandleEvent(BkCTCPEntity* entity, BkCTCPConn* conn, BkCTCPState state);

#endif
