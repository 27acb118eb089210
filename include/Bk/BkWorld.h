// The event world: the process's single-threaded reactor. One BkWorld owns
// every timer, read, write and StFd sensor; its loop waits for descriptors
// and timers and calls the sensors' handlers in a fixed order under a
// per-cycle dispatch limit. Sensor handles are addresses of records inside
// the world's growable arrays and stay valid until the sensor is
// unregistered. The first world created is the signal world (g_World): it
// owns the process's signal dispositions and the signal sensors.
//
// A cycle: signal re-arm step, event time, wait bounded by the nearest
// enabled timer (1 ms floor unless a timer is due), due timers, then the
// ready writers, readers and StFd sensors of priority 0 and of priority 1;
// each category calls at most mDispatchNum + 1 handlers and the cycle ends
// once the calls together exceed mDispatchNum. A cycle that ran its
// handlers ends with the pass-end hooks (bkWorldAddPassEnd), before the loop
// waits again: work gathered during the pass (several answers to one peer)
// is finished there at once instead of by a timer.
#ifndef VORM_BKWORLD_H
#define VORM_BKWORLD_H

#include "BkType.h"
#include "BkUtil.h"
#include "GenArray.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <vector>

class BkWorld;
class BkSensorTimer;
class BkSensorRdFd;
class BkSensorWrFd;
class BkSensorStFd;
class BkSensorSig;
class BkSensorRW;
class BkSensorPoll;
class BkSensorDevPoll;
class BkBackend;
class BkStackTrace;
class BkMTmEntity;

enum BkWorldType : xui32 {
    bkWorld_Select = 1,
    bkWorld_Poll = 2,
    bkWorld_DevPoll = 3,
};

typedef void (*BkWorldPollFdEvtFn)(pollfd* pfd, BkSensorRW* rw);

struct BkWorldOpt {
    Boolean mIsUseSignalHandler;
    xui32 mMaxEleNum0;
    xui32 mGrowNum0;
    xui32 mMaxEleNum1;
    xui32 mGrowNum1;
    xui32 mDispatchNum;
    Boolean mIsUseStFdHandler;
    Boolean mIsDisplaySelTime;
    xi32 mMaxPollFdVal;
    BkWorldPollFdEvtFn mPollFdEvtFn;
};

typedef void (*BkSensorHandleTimer)(BkWorld*, BkSensorTimer*);
typedef void (*BkSensorHandleRdFd)(BkWorld*, BkSensorRdFd*);
typedef void (*BkSensorHandleCleanRdFd)(BkWorld*, BkSensorRdFd*);
typedef void (*BkSensorHandleWrFd)(BkWorld*, BkSensorWrFd*);
typedef void (*BkSensorHandleCleanWrFd)(BkWorld*, BkSensorWrFd*);
typedef void (*BkSensorHandleStFd)(BkWorld*, BkSensorStFd*);
typedef void (*BkSensorHandleSig)(BkWorld*, BkSensorSig*);
// Runs once at the end of every pass of the loop that dispatched handlers.
typedef void (*BkWorldPassEndFn)(BkWorld*, void* arg);

class BkSensorTimer {
  public:
    BkSensorTimer();
    BkSensorTimer(BkWorld* world, BkSensorHandleTimer handle, xui32 initial, xui32 reload,
                  void* userPtr, xui32 repeatNum, xui32 minGuardTime, xui32 guardNum);
    Boolean mChangeReload(xui32 reload);
    void mEnable();
    void mDisable();

    BkWorld* mWorld;
    xui32 mId;
    BkSensorHandleTimer mHandleTimer;
    xui32 mInitial;
    xui32 mReload;
    xui32 mRepeatNum;
    xui32 mRemainNum;
    void* mUserPtr;
    timeval mReloadTimeVal;
    timeval mNextTo;
    xuc8 mIsAdjust;
    xuc8 mEnabled;
    xui32 mMinGuardTime;
    timeval mGuardTimeVal;
    xui32 mGuardNum;
    // Registration generation: tells a registration apart from a later one
    // that reuses the same slot (the dispatch compares it after a handler).
    xui32 mGen;
};

class BkSensorRdFd {
  public:
    BkSensorRdFd();
    BkSensorRdFd(BkWorld* world, BkSensorHandleRdFd handle, xi32 fd, xuc8 pri, void* userPtr,
                 BkSensorHandleCleanRdFd cleanHandle);
    void mEnable();
    void mDisable();

    BkWorld* mWorld;
    xui32 mId;
    BkSensorHandleRdFd mHandleRdFd;
    BkSensorHandleCleanRdFd mHandleCleanRdFd;
    xi32 mFd;
    xuc8 mPri;
    xuc8 mEnabled;
    void* mUserPtr;
    BkSensorRW* mSensorRW;
};

class BkSensorWrFd {
  public:
    BkSensorWrFd();
    BkSensorWrFd(BkWorld* world, BkSensorHandleWrFd handle, xi32 fd, xuc8 pri, void* userPtr,
                 BkSensorHandleCleanWrFd cleanHandle);
    void mEnable();
    void mDisable();

    BkWorld* mWorld;
    xui32 mId;
    BkSensorHandleWrFd mHandleWrFd;
    BkSensorHandleCleanWrFd mHandleCleanWrFd;
    xi32 mFd;
    xi32 mEnableIdx;
    xuc8 mPri;
    xuc8 mEnabled;
    void* mUserPtr;
    BkSensorRW* mSensorRW;
};

class BkSensorStFd {
  public:
    BkSensorStFd();
    BkSensorStFd(BkWorld* world, BkSensorHandleStFd handle, xi32 fd, xuc8 pri, void* userPtr);
    void mEnable();
    void mDisable();

    BkWorld* mWorld;
    xui32 mId;
    BkSensorHandleStFd mHandleStFd;
    xi32 mFd;
    xuc8 mPri;
    xuc8 mEnabled;
    Boolean mIsEnable;
    void* mUserPtr;
};

class BkSensorSig {
  public:
    BkSensorSig();
    BkSensorSig(BkSensorHandleSig handle, xuc8 sig, void* userPtr);

    xui32 mId;
    BkSensorHandleSig mHandleSig;
    xuc8 mSignal;
    void* mUserPtr;
};

// The per-descriptor pair of the poll and epoll worlds.
class BkSensorRW {
  public:
    BkSensorRW() : mSensorRd(nullptr), mSensorWr(nullptr) {}
    BkSensorRdFd* mSensorRd;
    BkSensorWrFd* mSensorWr;
};

GEN_ARRAY_DECLARE(BkSensorTimerArray, BkSensorTimer);
GEN_ARRAY_DECLARE(BkSensorRdFdArray, BkSensorRdFd);
GEN_ARRAY_DECLARE(BkSensorWrFdArray, BkSensorWrFd);
GEN_ARRAY_DECLARE(BkSensorEnableArray, xui32);
GEN_ARRAY_DECLARE(BkSensorSigArray, BkSensorSig);
GEN_ARRAY_DECLARE(BkSensorStFdArray, BkSensorStFd);
GEN_ARRAY_DECLARE(BkSensorRWArray, BkSensorRW);

struct BkSensorTimerOpt {
    BkSensorHandleTimer mHandleTimer;
    xui32 mInitial;
    xui32 mReload;
    void* mUserPtr;
    xui32 mRepeatNum;
    xui32 mMinGuardTime;
    xui32 mGuardNum;
};

struct BkSensorRdFdOpt {
    BkSensorHandleRdFd mHandleRdFd;
    xi32 mFd;
    xuc8 mPri;
    void* mUserPtr;
    BkSensorHandleCleanRdFd mHandleCleanRdFd;
};

struct BkSensorWrFdOpt {
    BkSensorHandleWrFd mHandleWrFd;
    xi32 mFd;
    xuc8 mPri;
    void* mUserPtr;
    BkSensorHandleCleanWrFd mHandleCleanWrFd;
};

struct BkSensorStFdOpt {
    BkSensorHandleStFd mHandleStFd;
    xi32 mFd;
    xuc8 mPri;
    void* mUserPtr;
};

struct BkSensorSigOpt {
    BkSensorHandleSig mHandleSig;
    xuc8 mSig;
    void* mUserPtr;
};

// Caller-owned request and result of one cycle for a caller's own loop.
struct BkFdsSelect {
    fd_set mRdFds;
    fd_set mWrFds;
    fd_set mExFds;
    timeval mTimeout;
    xui32 mMaxFdId;
    xi32 mEventNum;
};

struct BkFdsPoll {
    pollfd* mFds;
    xui32 mMaxFdsNum;
    xui32 mFdNum;
    xi32 mTimeout;
    xi32 mEventNum;
};

struct BkFdsDevPoll {
    void* mFds;
    xui32 mMaxFdsLen;
    xui32 mFdNum;
    xi32 mTimeout;
    xi32 mEventNum;
};

union BkFdsInfo {
    BkFdsSelect mSelect;
    BkFdsPoll mPoll;
    BkFdsDevPoll mDevPoll;
};

// Iterates the descriptors of an fd_set in ascending order.
class BkFdSetCheck {
  public:
    void mInit(fd_set* fds);
    // The next descriptor in the set, -2 once past descriptor 1023.
    xi32 mNext();

    fd_mask* mFdMask;
    xi32 mFmIdx;
    xui32 mFcIdx;
    xui32 mFbIdx;
};

void makeFdsetBitwiseOR(xuc8* par, xuc8* src, int sz);

class BkWorld {
  public:
    BkWorld(int argc, char** argv);
    ~BkWorld();

    Boolean init(Boolean isUseSignalHandler, xui32 maxEleNum0, xui32 growNum0, xui32 maxEleNum1,
                 xui32 growNum1, xui32 dispatchNum, Boolean isUseStFdHandler,
                 Boolean isDisplaySelTime, xi32 maxPollFdVal);
    void run();
    void cleanUp();
    void cleanUp(int exitCode);

    // One cycle's steps.
    void sMakeSelectRequest(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout,
                            Boolean isFdSetNoBits);
    void makeSelectRequest(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout,
                           Boolean isFdSetNoBits);
    void sMakeSelectRequestSigNTime(timeval* tout);
    void sMakeSelectRequestSensorTimers(timeval* tout);
    void sMakeSelectRequestRdFds(fd_set* rd, Boolean isFdSetNoBits);
    void sMakeSelectRequestWrFds(fd_set* wr, Boolean isFdSetNoBits);
    void sMakeSelectRequestStFds(fd_set* rd);
    xi32 sSelect(xi32 nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout);
    xui32 sDispatchSensors(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout, xi32 rcvNum);
    xui32 dispatchSensors(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout, xi32 rcvNum);
    void sDispatchSensorTimers();
    xui32 sDispatchSensorWrFds(xuc8 pri, fd_set* wr, xi32 rcvNum);
    xui32 sDispatchSensorRdFdsFromArrayFirst(xuc8 pri, fd_set* rd, xi32 rcvNum);
    xui32 sDispatchSensorRdFdsFromFdFirst(xuc8 pri, fd_set* rd, xi32 rcvNum);
    xui32 sDispatchSensorStFds(xuc8 pri, fd_set* rd, xi32 rcvNum);
    void selectError(fd_set* rd, fd_set* wr, fd_set* ex);
    void sSelectError(fd_set* rd, fd_set* wr, fd_set* ex);

    // The poll and epoll worlds' steps: doors to their backends, used by
    // bkWorldInit, the loop and the external-loop functions. sMakePollRequest
    // copies the world's entries behind the caller's first *nfdsPtr ones
    // (room for them is the caller's) and gives the wait in milliseconds.
    Boolean sInitPoll(Boolean isUseSignalHandler, xui32 maxEleNum0, xui32 growNum0,
                      xui32 maxEleNum1, xui32 growNum1, xui32 dispatchNum, Boolean isUseStFdHandler,
                      Boolean isDisplaySelTime, xi32 maxPollFdVal, BkWorldPollFdEvtFn pollFdEvtFn);
    void sRunPoll();
    void sMakePollRequest(pollfd* pollFds, xui32* nfdsPtr, xi32* pollTout);
    xui32 sDispatchPoll(pollfd* pollFds, int rcvNum);
    xui32 sDispatchDevPoll(void* events, int rcvNum);
    void sPollError();
    void sDevPollError();

    // Registration.
    BkSensorTimer* sRegister(BkSensorTimer* sensor);
    BkSensorRdFd* sRegister(BkSensorRdFd* sensor);
    BkSensorWrFd* sRegister(BkSensorWrFd* sensor);
    BkSensorStFd* sRegister(BkSensorStFd* sensor);
    BkSensorSig* sRegister(BkSensorSig* sensor);
    void sUnregister(BkSensorTimer* sensor);
    void sUnregister(BkSensorRdFd* sensor);
    void sUnregister(BkSensorWrFd* sensor);
    void sUnregister(BkSensorStFd* sensor);
    void sUnregister(BkSensorSig* sensor);
    BkSensorStFd* sExchange(BkSensorStFd* sensor);

    // Signals.
    Boolean sHoldSignals();
    Boolean sReleaseSignals();
    void sUseDefaultSignalHandler(int sig);
    void sInstallSignalHandlers();
    void sReArmSignal();
    // The clean-up handlers of the read sensors, then of the write sensors,
    // priority 0 before 1, each in slot order: the clean stop's.
    void sRunCleanUpHandlers();
    static void sDoCleanUp(int sig);
    static void sDoTerminate(int sig);
    static void sMakeCore(int sig);
    static void sDoIgnore(int sig);
    static void sHandleSignal(int sig);

    BkWorldType mType;
    timeval eventTime;
    Boolean running;
    char* progName;
    BkWorld* world;
    Boolean mIsValid;
    BkSensorPoll* sSensorPoll;
    BkWorldPollFdEvtFn sPollFdEvtFn;
    xui32 sInvNum;
    Boolean sIsDisplaySelTime;
    xui32 sDispatchNum;
    BkSensorTimerArray* sTimerArray;
    BkSensorRdFdArray* sRdFdArray[2];
    xi32 sRdFdMaxFd;
    fd_set sRdFdBits;
    Boolean sRdFdRedoFds;
    BkSensorWrFdArray* sWrFdArray[2];
    BkSensorEnableArray* sWrFdEnableArray[2];
    xi32 sWrFdMaxFd;
    fd_set sWrFdBits;
    Boolean sWrFdRedoFds;
    BkSensorSigArray* sSigArray;
    xui32 sSignals;
    Boolean sHoldingSignals;
    volatile sig_atomic_t sIsInvokedSig;
    volatile sig_atomic_t sInvokedSigId;
    sigset_t sSigMask;
    BkSensorStFdArray* sStEnFdArray[2];
    xi32 sStEnFdMaxFd;
    fd_set sStEnFdBits;
    Boolean sStEnFdRedoFds;
    BkSensorStFdArray* sStDiFdArray[2];
    Boolean sIsUseStFd;
    xi32* sFd2RdArrayIdxArray[2];
    xui32 sFd2RdArrayIdxArrayMaxNum;
    xui32 sFd2RdArrayIdxArrayHoldNum[2];
    BkSensorDevPoll* sSensorDevPoll;
    BkStackTrace* mStackTrace;
    BkMTmEntity* mMTmEntity;

    // A pass: the dispatch of one wait's timers and handlers (also through
    // bkWorldDispatchSensor), then the pass-end hooks once it is over.
    void sBeginPass() { mPassDepth++; }
    void sEndPass();

    // The wait backend (select, poll or epoll) behind the loop.
    BkBackend* mBackend;
    // Next registration generation of timers.
    xui32 sTimerGen;
    // Passes under way: more than one when a handler runs a loop of its own.
    xui32 mPassDepth;
    struct PassEnd {
        BkWorldPassEndFn mFn; // null: removed while the hooks ran
        void* mArg;
    };
    std::vector<PassEnd> mPassEnd;
    Boolean mPassEndRunning;
};

extern BkWorld* g_World;

BkRtn bkWorldOptSetDefault(BkWorldType type, BkWorldOpt* opt);
BkRtn bkWorldInit(BkWorldType type, int argc, char** argv, BkWorldOpt opt, BkWorld** newWorld);
BkRtn bkWorldRun(BkWorld* world);
BkRtn bkWorldCleanUp(BkWorld* world);
BkRtn bkWorldGetEventTime(BkWorld* world, timeval* eventTime);
BkRtn bkWorldGetRunningFlag(BkWorld* world, Boolean** running);
BkRtn bkWorldGetMTmEntity(BkWorld* world, BkMTmEntity** ppEntity);

BkRtn bkSensorTimerOptSetDefault(BkSensorTimerOpt* opt);
BkRtn bkSensorRdFdOptSetDefault(BkSensorRdFdOpt* opt);
BkRtn bkSensorWrFdOptSetDefault(BkSensorWrFdOpt* opt);
BkRtn bkSensorStFdOptSetDefault(BkSensorStFdOpt* opt);
BkRtn bkSensorSigOptSetDefault(BkSensorSigOpt* opt);

// Every world refuses a priority other than 0 or 1 with bkRtn_BADARG, and a
// descriptor outside 0 to 1023 wherever it would go into an fd_set: in a
// world that waits with select (also an epoll world without its epoll
// backend) and for StFd sensors in any world.
BkRtn bkWorldRegister(BkWorld* world, BkSensorTimerOpt* opt, BkSensorTimer** newTimer);
BkRtn bkWorldRegister(BkWorld* world, BkSensorRdFdOpt* opt, BkSensorRdFd** newRd);
BkRtn bkWorldRegister(BkWorld* world, BkSensorWrFdOpt* opt, BkSensorWrFd** newWr);
BkRtn bkWorldRegister(BkWorld* world, BkSensorStFdOpt* opt, BkSensorStFd** newSt);
BkRtn bkWorldRegister(BkWorld* world, BkSensorSigOpt* opt, BkSensorSig** newSig);
// A timer of fn with user as its user pointer, first after ms and then every
// ms, repeat times (0: until it is unregistered); one that fires late counts
// its next period from then. Null where the world does not take it.
BkSensorTimer* bkWorldAddTimer(BkWorld* world, BkSensorHandleTimer fn, xui32 ms, xui32 repeat,
                               void* user);
BkRtn bkWorldUnregister(BkWorld* world, BkSensorTimer* sensor);
BkRtn bkWorldUnregister(BkWorld* world, BkSensorRdFd* sensor);
BkRtn bkWorldUnregister(BkWorld* world, BkSensorWrFd* sensor);
BkRtn bkWorldUnregister(BkWorld* world, BkSensorStFd* sensor);
BkRtn bkWorldUnregister(BkWorld* world, BkSensorSig* sensor);
BkRtn bkWorldExchange(BkWorld* world, BkSensorStFd* sensor, BkSensorStFd** newSt);

BkRtn bkSensorTimerEnable(BkSensorTimer* sensor);
BkRtn bkSensorTimerDisable(BkSensorTimer* sensor);
BkRtn bkSensorTimerChangeReload(BkSensorTimer* sensor, xui32 reload);
BkRtn bkSensorTimerGetUserPtr(BkSensorTimer* sensor, void** userPtr);
BkRtn bkSensorTimerGetReload(BkSensorTimer* sensor, xui32* reload);
BkRtn bkSensorRdFdEnable(BkSensorRdFd* sensor);
BkRtn bkSensorRdFdDisable(BkSensorRdFd* sensor);
BkRtn bkSensorRdFdGetUserPtr(BkSensorRdFd* sensor, void** userPtr);
BkRtn bkSensorRdFdGetFd(BkSensorRdFd* sensor, xi32* fd);
BkRtn bkSensorWrFdEnable(BkSensorWrFd* sensor);
BkRtn bkSensorWrFdDisable(BkSensorWrFd* sensor);
BkRtn bkSensorWrFdGetUserPtr(BkSensorWrFd* sensor, void** userPtr);
BkRtn bkSensorWrFdGetFd(BkSensorWrFd* sensor, xi32* fd);
BkRtn bkSensorStFdEnable(BkSensorStFd* sensor);
BkRtn bkSensorStFdDisable(BkSensorStFd* sensor);
BkRtn bkSensorStFdGetUserPtr(BkSensorStFd* sensor, void** userPtr);
BkRtn bkSensorStFdGetFd(BkSensorStFd* sensor, xi32* fd);

// Signals of the signal world.
char* bkSig2Str(int sig, char* buf);
BkRtn bkWorldHoldSignals(BkWorld* world);
BkRtn bkWorldReleaseSignals(BkWorld* world);
BkRtn bkSensorSigGetUserPtr(BkSensorSig* sig, void** userPtr);
BkRtn bkSensorSigGetSigNum(BkSensorSig* sig, xuc8* sigNum);

// The crash record's listing program ("/usr/bin/pstack"); tests point it at
// a stand-in. A null path restores the default.
void bkWorldSetStackListProg(const char* path);

// End-of-pass hooks, in the order added. A hook runs after each pass has
// run its timer and descriptor handlers and before the loop waits again (in
// a caller's own loop: at the end of bkWorldDispatchSensor and
// bkWorldDispatchSensorTimers); a wait that fails in the world's own loop
// makes no pass. A hook may send, close or register; what that starts runs
// in the next pass. A hook removed while the hooks run is not called again.
// bkRtn_BADARG for a null world or function, bkRtn_RLIMIT without memory;
// adding a hook twice or removing one that is not there changes nothing.
BkRtn bkWorldAddPassEnd(BkWorld* world, BkWorldPassEndFn fn, void* arg);
BkRtn bkWorldRemovePassEnd(BkWorld* world, BkWorldPassEndFn fn, void* arg);
// uTrue while the world dispatches a pass (inside any of its handlers);
// uFalse in a pass-end hook and outside the loop.
Boolean bkWorldInPass(const BkWorld* world);

// A caller's own loop.
BkRtn bkWorldMakeRequest(BkWorld* world, BkFdsInfo* info);
BkRtn bkWorldWaitForEvents(BkWorld* world, BkFdsInfo* info);
BkRtn bkWorldDispatchSensor(BkWorld* world, BkFdsInfo* info);
BkRtn bkWorldMakeRequestTime(BkWorld* world, timeval* seltout);
BkRtn bkWorldDispatchSensorTimers(BkWorld* world);
xi32 bkWorldTimeval2msec(timeval tout);

#endif
