// Loop connections: messages from the process to itself through the event
// loop. bkLoopConnSend copies a message into the connection's queue; a
// timer of the world later hands the queued messages to the read callback,
// one per firing and in the order sent, so other sensors are served between
// them. To its user a loop connection looks like a stream connection: a
// CONNECTED event (from the loop, at the earliest 10 ms after the request),
// one read callback per message, OVERFLOW when the queue refuses a message
// and ABORT when the connection ends. The platform IPC uses one for the
// messages a process sends to a block of its own.
//
// Lifecycle: request, wait for CONNECTED, send, read, then bkLoopConnDestroy
// (ABORT event, object kept but invalid) or bkLoopConnTerm (no event, object
// freed). Messages sent before CONNECTED are delivered once it has come.
#ifndef VORM_BKLOOP_H
#define VORM_BKLOOP_H

#include "BkType.h"
#include "GenPool.h"

class BkWorld;
class BkSensorTimer;
class BkLoopConn;

// Longest message a queue record can hold (16-bit lengths).
#define BK_LOOP_MAX_MSG_LEN 65535
// mName holds at most 31 characters and the terminator.
#define BK_LOOP_NAME_LEN 32

enum BkLoopConnState : xui32 {
    bkLoopConnState_INIT = 0,
    bkLoopConnState_CONNECTED = 1,
    bkLoopConnState_ABORT = 2,
    // Only ever an event; the state never takes it.
    bkLoopConnState_OVERFLOW = 3,
};

// msg points into the connection's queue and is valid during the call only.
typedef void (*BkLoopConnHandleRead)(BkLoopConn* conn, char* msg, xui32 len);
typedef void (*BkLoopConnHandleEvent)(BkLoopConn* conn, BkLoopConnState state);

struct BkLoopOpt {
    void* userPtr;   // stored as the connection's user pointer
    char* mName;     // none gives "bkLoopConn"
    xui32 mQueueLen; // initial queue size in bytes (0: the queue's own 100)
    xui32 mGrow;     // bytes added per growth; 0: the queue never grows
};

class BkLoopConn {
  public:
    BkLoopConn(BkLoopConnHandleRead handleRead, BkLoopConnHandleEvent handleEvent, const char* name,
               xui32 queueLen, xui32 grow);
    ~BkLoopConn();
    BkLoopConn(const BkLoopConn&) = delete;
    BkLoopConn& operator=(const BkLoopConn&) = delete;

    BkRtn mInit(BkLoopConnHandleRead handleRead, BkLoopConnHandleEvent handleEvent,
                const char* name, xui32 queueLen, xui32 grow);
    static BkRtn sRequestConnection(BkWorld* pWorld, BkLoopConnHandleRead handleRead,
                                    BkLoopConnHandleEvent handleEvent, BkLoopConn** ppConn,
                                    BkLoopOpt* opt);
    BkRtn mEstablish();
    // The establish timer's work. Gives uTrue when the object was freed.
    Boolean mMakeConnected(BkSensorTimer* timer);
    BkRtn mSend(char* ptr, xui32 length);
    // One delivery. Gives uTrue when the object was freed.
    Boolean mReadMsg();
    BkRtn mTerm();
    BkRtn mDestroy();
    char* mPrintf();

    char mName[BK_LOOP_NAME_LEN];
    BkSensorTimer* mSensorTimer;
    GenPool* mGenPool;
    BkLoopConnState mState;
    BkLoopConnHandleRead mHandleRead;
    BkLoopConnHandleEvent mHandleEvent;
    Boolean mIsValid;
    void* mUserPtr;
    BkWorld* mWorld;

    // Set while the read callback runs: a terminate made inside it frees
    // the object only after the callback has returned.
    Boolean mInRead;
    Boolean mTermPending;
    // Copy of the message handed to the read callback when the queue may
    // grow (growth moves the records, a send inside the callback could
    // otherwise pull the message from under the callback).
    char* mReadCopy;
    xui32 mReadCopyLen;

  private:
    BkRtn mRelease(Boolean raiseEvent);
};

BkRtn bkLoopSetDefault(BkLoopOpt* opt);
BkRtn bkLoopConnRequestConnection(BkWorld* pWorld, BkLoopConnHandleRead handleRead,
                                  BkLoopConnHandleEvent handleEvent, BkLoopConn** ppConn,
                                  BkLoopOpt* opt);
// A copy of the message is queued; 1 for a message over 65535 bytes or an
// empty pointer with a length, 4 for an invalid connection, 7 (after the
// OVERFLOW event) when the queue refuses it.
BkRtn bkLoopConnSend(BkLoopConn* conn, char* ptr, xui32 length);
BkRtn bkLoopConnTerm(BkLoopConn* conn);
BkRtn bkLoopConnDestroy(BkLoopConn* conn);
char* bkLoopConnPrintf(BkLoopConnState state);
char* bkLoopGetConnName(BkLoopConn* conn);
BkRtn bkLoopConnGetUserPtr(BkLoopConn* conn, void** userPtr);
BkRtn bkLoopConnGetOutgoingQ(BkLoopConn* pConn, GenPool** ppOutgoingQ);
// The connection owns the new queue from now on; the old one is the
// caller's, who copies its messages first.
BkRtn bkLoopConnSetOutgoingQ(BkLoopConn* pConn, GenPool* pOutgoingQ);

// World timer handlers and the queue's grow notice.
void bkLoopConnEstablish(BkWorld* world, BkSensorTimer* timer);
void bkLoopConnHandleRdFn(BkWorld* world, BkSensorTimer* timer);
void growNotifyFn(void* gen, int oldMaxEleNum);

#endif
