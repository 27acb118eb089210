// The event world: construction, the loop, timers and sensor registration.
// The select backend (sets, descriptor dispatch, select-error recovery) is in
// BkWorldSelect.cpp, the signal side in BkSignal.cpp.
#include "BkWorld.h"
#include "BkClock.h"
#include "BkLogGate.h"
#include "BkStack.h"

#include "BkBackend.h"
#include "BkLog.h"
#include "BkWorldInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

// Runs an event loop that waits for descriptors, timers and signals and calls the handler of each
// sensor that is due. A sensor is built from an option record, copied into a slot of one of the
// world's arrays, and from then on known by the address of that slot. A backend chosen in init
// does the waiting and the descriptor dispatch; timers are handled here by scanning their array
// against eventTime. The order is bkWorldInit, then registrations, then bkWorldRun or a caller's
// own loop, then bkWorldCleanUp. g_World holds the one world that handles signals.
BkWorld* g_World = nullptr;

// ---------------------------------------------------------------- sensors

BkSensorTimer::BkSensorTimer()
    : mWorld(nullptr), mId((xui32)-1), mHandleTimer(nullptr), mInitial(0), mReload(0),
      mRepeatNum(0), mRemainNum(0), mUserPtr(nullptr), mReloadTimeVal{0, 0}, mNextTo{0, 0},
      mIsAdjust(0), mEnabled(1), mMinGuardTime(0), mGuardTimeVal{0, 0}, mGuardNum(3), mGen(0) {}

// Builds an unregistered timer: its id is 4294967295 as an unsigned value and its generation is 0
// until sRegister fills both in. The remaining count starts at repeatNum, where 0 means that the
// timer repeats without end.
BkSensorTimer::BkSensorTimer(BkWorld* world, BkSensorHandleTimer handle, xui32 initial,
                             xui32 reload, void* userPtr, xui32 repeatNum, xui32 minGuardTime,
                             xui32 guardNum)
    : mWorld(world), mId((xui32)-1), mHandleTimer(handle), mInitial(initial), mReload(reload),
      mRepeatNum(repeatNum), mRemainNum(repeatNum), mUserPtr(userPtr), mIsAdjust(0), mEnabled(1),
      mMinGuardTime(minGuardTime), mGuardNum(guardNum), mGen(0) {
    (void)guardNum;
    // The guard count is 3 whatever the caller asks for.
    mGuardNum = 3;
    mReloadTimeVal = bkMsec2Tv(reload);
    // Without a world the base is time zero, so the first due time is then only the initial delay
    // and not a real point in time.
    timeval base = {0, 0};
    if (world != nullptr)
        base = world->eventTime;
    // Only the first call uses the initial delay. Later due times are built from the reload value,
    // so the two may differ.
    mNextTo = base + bkMsec2Tv(initial);
    // This is the longest wait the timer can plausibly have, and sMakeSelectRequestSensorTimers
    // compares with it to notice a clock set back. With a minimum guard of 3000 ms and a reload of
    // 100 ms it is 3.1 seconds.
    mGuardTimeVal = bkMsec2Tv(minGuardTime) + mReloadTimeVal;
}

// Changes the period and restarts it from the world's eventTime, so time already waited under the
// old period is lost. Poll and DevPoll worlds raise a reload below 2 to 2, and mReload then holds
// the raised value.
Boolean BkSensorTimer::mChangeReload(xui32 reload) {
    if (mWorld != nullptr && (mWorld->mType == bkWorld_Poll || mWorld->mType == bkWorld_DevPoll) &&
        reload < 2) {
        BKLOG(LOG_INFO, "the minimum reload(%d) value is 2", (int)reload);
        reload = 2;
    }
    mReload = reload;
    // The product is made in 64 bits because three times a large reload does not fit in 32. A
    // reload of 1500000000 gives 4500000000, which is then cut to 4294967295.
    xui64 g = (xui64)mGuardNum * reload;
    // The guard only grows. With a minimum of 3000, a reload of 2000 gives 6000 and replaces it,
    // while a reload of 500 gives 1500 and leaves both guard fields as they were.
    if (g > mMinGuardTime) {
        xui32 g32 = g > 0xFFFFFFFFull ? 0xFFFFFFFFu : (xui32)g;
        mMinGuardTime = g32;
        mGuardTimeVal = bkMsec2Tv(g32);
    }
    mReloadTimeVal = bkMsec2Tv(reload);
    if (mWorld != nullptr)
        mNextTo = mWorld->eventTime + mReloadTimeVal;
    return uTrue;
}

// Arms the timer one full reload ahead of eventTime. This also happens when the timer is already
// enabled, so calling it again on a running timer pushes the next call back. The initial delay is
// not used again.
void BkSensorTimer::mEnable() {
    if (mWorld != nullptr)
        mNextTo = mWorld->eventTime + mReloadTimeVal;
    mEnabled = 1;
}

// The timer keeps its slot, due time and remaining count; both timer scans simply skip it while
// the flag is 0.
void BkSensorTimer::mDisable() {
    mEnabled = 0;
}

BkSensorRdFd::BkSensorRdFd()
    : mWorld(nullptr), mId((xui32)-1), mHandleRdFd(nullptr), mHandleCleanRdFd(nullptr), mFd(-1),
      mPri(1), mEnabled(1), mUserPtr(nullptr), mSensorRW(nullptr) {}

// The sensor has no backend record yet (mSensorRW is null) and no slot. sRegister resets the
// enabled flag and mSensorRW in the slot's copy, so changes made to them before registration do
// not last.
BkSensorRdFd::BkSensorRdFd(BkWorld* world, BkSensorHandleRdFd handle, xi32 fd, xuc8 pri,
                           void* userPtr, BkSensorHandleCleanRdFd cleanHandle)
    : mWorld(world), mId((xui32)-1), mHandleRdFd(handle), mHandleCleanRdFd(cleanHandle), mFd(fd),
      mPri(pri), mEnabled(1), mUserPtr(userPtr), mSensorRW(nullptr) {}

// The flag is set before the backend is called, so the backend sees the new state. A sensor
// outside a world only changes its flag.
void BkSensorRdFd::mEnable() {
    mEnabled = 1;
    if (mWorld != nullptr && mWorld->mBackend != nullptr)
        mWorld->mBackend->mEnableRd(this);
}

// Works like mEnable in the other direction: the slot and the registration stay, and mEnable can
// turn the sensor on again.
void BkSensorRdFd::mDisable() {
    mEnabled = 0;
    if (mWorld != nullptr && mWorld->mBackend != nullptr)
        mWorld->mBackend->mDisableRd(this);
}

BkSensorWrFd::BkSensorWrFd()
    : mWorld(nullptr), mId((xui32)-1), mHandleWrFd(nullptr), mHandleCleanWrFd(nullptr), mFd(-1),
      mEnableIdx(-1), mPri(1), mEnabled(1), mUserPtr(nullptr), mSensorRW(nullptr) {}

BkSensorWrFd::BkSensorWrFd(BkWorld* world, BkSensorHandleWrFd handle, xi32 fd, xuc8 pri,
                           void* userPtr, BkSensorHandleCleanWrFd cleanHandle)
    : mWorld(world), mId((xui32)-1), mHandleWrFd(handle), mHandleCleanWrFd(cleanHandle), mFd(fd),
      mEnableIdx(-1), mPri(pri), mEnabled(1), mUserPtr(userPtr), mSensorRW(nullptr) {}

// Takes the same steps as the read side but uses the backend's write entry, so reading and writing
// on one descriptor are switched separately.
void BkSensorWrFd::mEnable() {
    mEnabled = 1;
    if (mWorld != nullptr && mWorld->mBackend != nullptr)
        mWorld->mBackend->mEnableWr(this);
}

void BkSensorWrFd::mDisable() {
    mEnabled = 0;
    if (mWorld != nullptr && mWorld->mBackend != nullptr)
        mWorld->mBackend->mDisableWr(this);
}

BkSensorStFd::BkSensorStFd()
    : mWorld(nullptr), mId((xui32)-1), mHandleStFd(nullptr), mFd(-1), mPri(1), mEnabled(1),
      mIsEnable(uFalse), mUserPtr(nullptr) {}

// Two flags with similar names differ here: mIsEnable tells which array pair holds the sensor
// (sStEnFdArray or sStDiFdArray), while mEnabled is its on/off switch. A new sensor belongs to the
// sStDiFdArray side until sExchange moves it.
BkSensorStFd::BkSensorStFd(BkWorld* world, BkSensorHandleStFd handle, xi32 fd, xuc8 pri,
                           void* userPtr)
    : mWorld(world), mId((xui32)-1), mHandleStFd(handle), mFd(fd), mPri(pri), mEnabled(1),
      mIsEnable(uFalse), mUserPtr(userPtr) {}

// No backend is called and sStEnFdBits is not touched here. Setting sStEnFdRedoFds only marks the
// set as out of date, and the sensor stays in the array it is in.
void BkSensorStFd::mEnable() {
    mEnabled = 1;
    if (mWorld != nullptr)
        mWorld->sStEnFdRedoFds = uTrue;
}

void BkSensorStFd::mDisable() {
    mEnabled = 0;
    if (mWorld != nullptr)
        mWorld->sStEnFdRedoFds = uTrue;
}

BkSensorSig::BkSensorSig() : mId(0), mHandleSig(nullptr), mSignal(0), mUserPtr(nullptr) {}

BkSensorSig::BkSensorSig(BkSensorHandleSig handle, xuc8 sig, void* userPtr)
    : mId(0), mHandleSig(handle), mSignal(sig), mUserPtr(userPtr) {}

// ---------------------------------------------------------------- world

BkWorld::BkWorld(int argc, char** argv) {
    // Every member starts at zero.
    mType = (BkWorldType)0;
    // The pointers must be null before the first early return below, because bkWorldInit deletes a
    // world whose construction stopped halfway and the destructor then frees whatever they hold.
    eventTime.tv_sec = 0;
    eventTime.tv_usec = 0;
    running = uFalse;
    progName = nullptr;
    world = this;
    mIsValid = uFalse;
    sSensorPoll = nullptr;
    sPollFdEvtFn = nullptr;
    sInvNum = 0;
    sIsDisplaySelTime = uFalse;
    sDispatchNum = 0;
    sTimerArray = nullptr;
    sRdFdArray[0] = sRdFdArray[1] = nullptr;
    sRdFdMaxFd = 0;
    FD_ZERO(&sRdFdBits);
    sRdFdRedoFds = uFalse;
    sWrFdArray[0] = sWrFdArray[1] = nullptr;
    sWrFdEnableArray[0] = sWrFdEnableArray[1] = nullptr;
    sWrFdMaxFd = 0;
    FD_ZERO(&sWrFdBits);
    sWrFdRedoFds = uFalse;
    sSigArray = nullptr;
    sSignals = 0;
    sHoldingSignals = uFalse;
    sIsInvokedSig = 0;
    sInvokedSigId = 0;
    sigemptyset(&sSigMask);
    sStEnFdArray[0] = sStEnFdArray[1] = nullptr;
    sStEnFdMaxFd = 0;
    FD_ZERO(&sStEnFdBits);
    sStEnFdRedoFds = uFalse;
    sStDiFdArray[0] = sStDiFdArray[1] = nullptr;
    sIsUseStFd = uFalse;
    sFd2RdArrayIdxArray[0] = sFd2RdArrayIdxArray[1] = nullptr;
    sFd2RdArrayIdxArrayMaxNum = 0;
    sFd2RdArrayIdxArrayHoldNum[0] = sFd2RdArrayIdxArrayHoldNum[1] = 0;
    sSensorDevPoll = nullptr;
    mStackTrace = nullptr;
    mMTmEntity = nullptr;
    mBackend = nullptr;
    sTimerGen = 0;
    mPassDepth = 0;
    mPassEndRunning = uFalse;

    const char* a0 = (argc > 0 && argv != nullptr) ? argv[0] : nullptr;
    // Keeps the last path part, so "/usr/bin/app" gives "app" and a name without a slash is copied
    // whole. The copy comes from strdup, which is why the destructor uses free and not delete.
    if (a0 != nullptr) {
        const char* slash = strrchr(a0, '/');
        progName = strdup(slash != nullptr ? slash + 1 : a0);
    }
    // A missing or empty program name ends construction with mIsValid still uFalse. A constructor
    // has no return value, so that flag is how bkWorldInit learns of the failure.
    if (a0 == nullptr || a0[0] == '\0') {
        BKAPPLOG(LOG_CRIT, "bkStackTrace: argc & argv should be given at first time");
        return;
    }
    // The world's own stack-trace object (its path may be empty when it does
    // not fit the record: a dump then reports that it has no executable).
    mStackTrace = new (std::nothrow) BkStackTrace(argc, argv);
    if (mStackTrace == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkStackTrace: no memory for the stack-trace record");
        return;
    }
    BKAPPLOG(LOG_CRIT, "BkStackTrace::create: initialize OK! exec[%s]",
             mStackTrace->mExecutableFileName);
    BKLOG(LOG_DEB0, "bkStackTrace: stkTrc&=0x%08x stkTrc=0x%08x", BK_PX(&mStackTrace),
          BK_PX(mStackTrace));
    running = uFalse;
    // Set last, so a world counts as valid only when the stack-trace record exists too.
    mIsValid = uTrue;
}

// cleanUp frees the timers, the read, write and signal arrays and the backend. What is freed here
// outlives an explicit cleanUp and goes only with the world itself. Since cleanUp sets its
// pointers to null, running it a second time from here deletes none of those objects twice.
BkWorld::~BkWorld() {
    cleanUp();
    for (int p = 0; p < 2; p++) {
        delete sStEnFdArray[p];
        delete sStDiFdArray[p];
        delete[] sFd2RdArrayIdxArray[p];
    }
    delete mStackTrace;
    free(progName);
}

// An array made and filled (its elements are allocated up front).
template <class A> static bool bkArrayMade(const A* arr) {
    // Both tests are needed: a failed nothrow new gives null, while an array object whose elements
    // could not be allocated exists but is marked invalid.
    return arr != nullptr && arr->mIsValid == uTrue;
}

Boolean BkWorld::init(Boolean isUseSignalHandler, xui32 maxEleNum0, xui32 growNum0,
                      xui32 maxEleNum1, xui32 growNum1, xui32 dispatchNum, Boolean isUseStFdHandler,
                      Boolean isDisplaySelTime, xi32 maxPollFdVal) {
    // On a uFalse return the world is left half built and must be deleted by the caller, as
    // bkWorldInit does. The arrays come first, then signals, the clock, the StFd arrays and the
    // backend.
    running = uTrue;
    // Allocation failures are reported, never thrown: the caller deletes the
    // world, which frees whatever was made.
    sTimerArray = new (std::nothrow) BkSensorTimerArray(maxEleNum0, growNum0);
    // Index 0 and index 1 are the two priorities, and each has its own starting size and growth
    // step. A sensor's mPri is used directly as this index, so no value above 1 may reach it.
    sRdFdArray[0] = new (std::nothrow) BkSensorRdFdArray(maxEleNum0, growNum0);
    sRdFdArray[1] = new (std::nothrow) BkSensorRdFdArray(maxEleNum1, growNum1);
    sWrFdArray[0] = new (std::nothrow) BkSensorWrFdArray(maxEleNum0, growNum0);
    sWrFdArray[1] = new (std::nothrow) BkSensorWrFdArray(maxEleNum1, growNum1);
    sWrFdEnableArray[0] = new (std::nothrow) BkSensorEnableArray(maxEleNum0, growNum0);
    sWrFdEnableArray[1] = new (std::nothrow) BkSensorEnableArray(maxEleNum0, growNum0);
    sSigArray = new (std::nothrow) BkSensorSigArray(65, 10);
    if (!bkArrayMade(sTimerArray) || !bkArrayMade(sRdFdArray[0]) || !bkArrayMade(sRdFdArray[1]) ||
        !bkArrayMade(sWrFdArray[0]) || !bkArrayMade(sWrFdArray[1]) ||
        !bkArrayMade(sWrFdEnableArray[0]) || !bkArrayMade(sWrFdEnableArray[1]) ||
        !bkArrayMade(sSigArray)) {
        BKAPPLOG(LOG_CRIT, "BkWorld::init : no memory for the sensor arrays");
        return uFalse;
    }
    // Minus one stands for "no descriptor", since 0 is a valid descriptor number.
    sRdFdMaxFd = -1;
    sWrFdMaxFd = -1;
    FD_ZERO(&sRdFdBits);
    FD_ZERO(&sWrFdBits);
    sRdFdRedoFds = uFalse;
    sWrFdRedoFds = uFalse;

    // Only the world in g_World installs handlers. bkWorldInit stores the world there before
    // calling init; done later, this test would fail and no handlers would be installed. A world
    // made while another one holds g_World gets none, whatever its options say.
    if (isUseSignalHandler == uTrue && g_World == this) {
        sInstallSignalHandlers();
        sHoldSignals();
        sReleaseSignals();
    }

    sDispatchNum = dispatchNum;
    // The clock is read now because timers registered before the first pass take eventTime as
    // their base. With a base of zero they would all be overdue at once.
    bkClockGetTimeOfDay(&eventTime);
    if (BK_ON(LOG_DEB3)) {
        char tb[32];
        bkUtilGetTimeStr(tb, &eventTime, uFalse);
        uLogGen(LOG_DEB3, __FILE_NAME__, __LINE__, "init eventTime(%s)", tb);
    }

    // Without this option the four StFd arrays stay null, and sRegister and sExchange refuse StFd
    // sensors because of that.
    if (isUseStFdHandler == uTrue) {
        sStEnFdArray[0] = new (std::nothrow) BkSensorStFdArray(maxEleNum0, growNum0);
        sStEnFdArray[1] = new (std::nothrow) BkSensorStFdArray(maxEleNum1, growNum1);
        sStDiFdArray[0] = new (std::nothrow) BkSensorStFdArray(maxEleNum0, growNum0);
        sStDiFdArray[1] = new (std::nothrow) BkSensorStFdArray(maxEleNum1, growNum1);
        if (!bkArrayMade(sStEnFdArray[0]) || !bkArrayMade(sStEnFdArray[1]) ||
            !bkArrayMade(sStDiFdArray[0]) || !bkArrayMade(sStDiFdArray[1])) {
            BKAPPLOG(LOG_CRIT, "BkWorld::init : no memory for the StFd arrays");
            return uFalse;
        }
        sIsUseStFd = uTrue;
    } else {
        sIsUseStFd = uFalse;
    }
    sStEnFdRedoFds = uFalse;
    sStEnFdMaxFd = -1;
    FD_ZERO(&sStEnFdBits);
    sIsDisplaySelTime = isDisplaySelTime;

    // A value of 1 or more asks for the DevPoll backend. A null result ends init, but a backend
    // that was made and reports itself invalid is deleted and the code goes on to select. The
    // world's mType stays as it was in that case.
    if (maxPollFdVal >= 1) {
        BkBackend* be = bkBackendCreateDevPoll(this, maxPollFdVal);
        if (be == nullptr) {
            BKAPPLOG(LOG_CRIT, "sSensorDevPoll = new BkSensorDevPoll(%d) Fail", maxPollFdVal);
            return uFalse;
        }
        if (be->mIsValid() == uTrue) {
            mBackend = be;
            sFd2RdArrayIdxArrayMaxNum = 0;
            return uTrue;
        }
        BKAPPLOG(LOG_CRIT, "sSensorDevPoll->mIsValid is uFalse. maxFd(%d)", maxPollFdVal);
        delete be;
        sSensorDevPoll = nullptr;
    }

    // From here on the world waits with select. The maps do a second job: bkRefuseFdPri takes a
    // non-null first map as the sign that descriptors must fit an fd_set, which also covers a
    // DevPoll world that fell back.
    sFd2RdArrayIdxArrayMaxNum = BK_FD2RD_MAP_NUM;
    for (int p = 0; p < 2; p++) {
        sFd2RdArrayIdxArray[p] = new (std::nothrow) xi32[BK_FD2RD_MAP_NUM];
        if (sFd2RdArrayIdxArray[p] == nullptr) {
            BKAPPLOG(LOG_CRIT, "BkWorld::init : no memory for the descriptor maps");
            return uFalse;
        }
        // Zero is a valid array index, so entries without a sensor need -1.
        for (int i = 0; i < BK_FD2RD_MAP_NUM; i++)
            sFd2RdArrayIdxArray[p][i] = -1;
        sFd2RdArrayIdxArrayHoldNum[p] = 0;
    }
    mBackend = bkBackendCreateSelect(this);
    if (mBackend == nullptr) {
        BKAPPLOG(LOG_CRIT, "BkWorld::init : no memory for the select backend");
        return uFalse;
    }
    return uTrue;
}

void BkWorld::cleanUp() {
    // The gates' timers go with the timer array: their counts are written
    // now, while the world still holds the timers to cancel.
    BkLogGate::sWorldEnds(this);
    // Like the log gates, the stop paths are told while the sensors still exist; after the deletes
    // below the sensor addresses are dead.
    bkStopPathDropWorld(this);
    delete sTimerArray;
    sTimerArray = nullptr;
    for (int p = 0; p < 2; p++) {
        delete sRdFdArray[p];
        sRdFdArray[p] = nullptr;
        delete sWrFdArray[p];
        sWrFdArray[p] = nullptr;
        delete sWrFdEnableArray[p];
        sWrFdEnableArray[p] = nullptr;
    }
    delete sSigArray;
    sSigArray = nullptr;
    // The backend goes after the arrays, whose pointers are already null by now, so its destructor
    // must not look for sensors in the world.
    delete mBackend;
    mBackend = nullptr;
    // These two pointers are only cleared; mBackend is the one that is deleted here.
    sSensorPoll = nullptr;
    sSensorDevPoll = nullptr;
}

// Does not return. The world object itself is not deleted before the process ends.
void BkWorld::cleanUp(int exitCode) {
    cleanUp();
    exit(exitCode);
}

// Prepares one wait of run: signals are armed again in the world that owns them, the clock is
// read, and the timeout is lowered to the nearest timer.
void BkWorld::sMakeSelectRequestSigNTime(timeval* tout) {
    if (g_World == this)
        sReArmSignal();
    // Before the first dispatch the clock is read here so that eventTime is current even without
    // timers. Later the timer scan and the dispatch refresh it.
    if (sInvNum == 0)
        bkClockGetTimeOfDay(&eventTime);
    if (sTimerArray != nullptr && sTimerArray->mHoldNum > 0)
        sMakeSelectRequestSensorTimers(tout);
    // Waits of 1 to 999 microseconds become 1 millisecond. A conversion to whole milliseconds, as
    // in bkWorldTimeval2msec, would turn 400 microseconds into 0 and make the loop spin until the
    // timer is due. A timeout of exactly zero stays zero, since it means that a timer is already
    // due.
    if (tout->tv_sec == 0 && tout->tv_usec > 0 && tout->tv_usec < 1000)
        tout->tv_usec = 1000;
}

// Each round computes the timeout, waits, runs the due timers and then the ready descriptors. The
// running flag is tested only at the top, so a handler that clears it still lets the current pass
// finish, including its end hooks.
void BkWorld::run() {
    bkSigLoopBegin();
    while (running == uTrue) {
        // The starting value is a marker for "no timer". If no timer lowers it, the wait below
        // gets a null timeout and lasts until a descriptor or a signal ends it.
        timeval tout = bkNoTimerTimeout;
        sMakeSelectRequestSigNTime(&tout);
        if (mBackend == nullptr)
            break;
        xi32 n = mBackend->mWait(bkIsNoTimer(tout) == uTrue ? nullptr : &tout);
        // After a failed wait no pass is run, because the ready sets cannot be relied on. EINTR
        // only means that a signal arrived, so the loop starts again; other errors go to the
        // backend's recovery first. Nothing may be placed between the wait and this test that
        // could change errno. Timers due by now give a zero timeout in the next round.
        if (n < 0) {
            if (errno != EINTR)
                mBackend->mRecover();
            continue;
        }
        sBeginPass();
        sDispatchSensorTimers();
        // The backend is tested again because a timer handler may have called cleanUp. With n
        // equal to 0 the wait timed out and only timers had work.
        if (n > 0 && mBackend != nullptr)
            mBackend->mDispatch(n);
        sEndPass();
    }
    bkSigLoopEnd();
}

// Closes a pass and runs the end hooks once the outermost pass is over. A handler that dispatches
// again brings the depth to 2; the inner end lowers it to 1 and returns, and only the outer end
// reaches 0 and runs the hooks.
void BkWorld::sEndPass() {
    if (mPassDepth > 0)
        mPassDepth--;
    // The last condition stops re-entry: a hook that starts a pass of its own gets here with depth
    // 0 again, and without the flag the hooks would call themselves without end.
    if (mPassDepth > 0 || mPassEnd.empty() || mPassEndRunning == uTrue)
        return;
    mPassEndRunning = uTrue;
    // By index: a hook may add or remove hooks (a removed one is blanked).
    for (size_t i = 0; i < mPassEnd.size(); i++) {
        // The entry is copied before the call because a hook that adds another may make the vector
        // move its storage. The size is read again each round, so a hook added by a hook still
        // runs in this pass.
        PassEnd h = mPassEnd[i];
        if (h.mFn != nullptr)
            h.mFn(this, h.mArg);
    }
    mPassEndRunning = uFalse;
    // Now that no hook is running, blanked entries are squeezed out with the order kept: A, blank,
    // C becomes A, C and k ends at 2.
    size_t k = 0;
    for (size_t i = 0; i < mPassEnd.size(); i++)
        if (mPassEnd[i].mFn != nullptr)
            mPassEnd[k++] = mPassEnd[i];
    mPassEnd.resize(k);
}

// ---------------------------------------------------------------- timers

void BkWorld::sMakeSelectRequestSensorTimers(timeval* tout) {
    // Lowers tout to the time until the nearest enabled timer and never raises it, so the caller
    // must set a starting value. With no usable timer tout is left alone.
    bkClockGetTimeOfDay(&eventTime);
    if (sTimerArray == nullptr)
        return;
    BkSensorTimerArray* arr = sTimerArray;
    for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
        BkSensorTimerArrayEle* e = arr->mArray[i];
        if (e->mIsUsed != uTrue || e->mObj.mEnabled == 0)
            continue;
        BkSensorTimer* t = &e->mObj;
        // One overdue timer settles the answer: the wait must not block, so the remaining slots
        // need no look.
        if (bkTvLater(eventTime, t->mNextTo)) {
            tout->tv_sec = 0;
            tout->tv_usec = 0;
            return;
        }
        timeval diff = t->mNextTo - eventTime;
        // A timer cannot normally be further away than its guard time. With a guard of 3.1 seconds
        // and a clock set back one hour, the gap becomes about 3600 seconds, and without this step
        // the timer would stay silent for that hour. The test is off until the first dispatch has
        // set sInvNum.
        if (sInvNum != 0 && bkTvLater(diff, t->mGuardTimeVal)) {
            // The system clock went back: restart the period from now.
            timeval pre = t->mNextTo;
            t->mNextTo = eventTime + t->mReloadTimeVal;
            // The flag stays set through the timer's next call, so its handler can tell that the
            // period was restarted; sDispatchSensorTimers clears it afterwards.
            t->mIsAdjust = 1;
            if (BK_ON(LOG_DEB3)) {
                char b1[32], b2[32];
                bkUtilGetTimeStr(b1, &pre, uFalse);
                bkUtilGetTimeStr(b2, &t->mNextTo, uFalse);
                uLogGen(LOG_DEB3, __FILE_NAME__, __LINE__, "TimeBack, Pre(%s) Pos(%s)", b1, b2);
            }
            diff = t->mNextTo - eventTime;
        }
        // Keeps the smaller value: gaps of 250 ms and 40 ms leave 40 ms, whichever slot comes
        // first.
        if (bkTvLater(*tout, diff))
            *tout = diff;
    }
}

static inline xi64 bkTvMsec(const timeval& t) {
    // The seconds are widened to 64 bits before the multiplication, since present-day times in
    // milliseconds do not fit in 32 bits. Parts of a millisecond are cut off.
    return (xi64)t.tv_sec * 1000 + t.tv_usec / 1000;
}

// Calls each enabled timer that is due, at most once per pass, in slot order and not in order of
// due time. Handlers may register, unregister or even clean up the world, so state is checked
// again after each call.
void BkWorld::sDispatchSensorTimers() {
    // From the first dispatch on this is non-zero, which turns on the clock check in
    // sMakeSelectRequestSensorTimers.
    if (sInvNum == 0)
        sInvNum = 1;
    // The wait has used up time since the last reading, so timers that ran out meanwhile would be
    // missed without a new one.
    bkClockGetTimeOfDay(&eventTime);
    BkSensorTimerArray* arr = sTimerArray;
    if (arr == nullptr || arr->mHoldNum == 0)
        return;
    xui32 passCnt = 0;
    // The limits and the slot pointer are read anew for each index because a handler may add
    // timers. A timer placed in a higher slot is seen in this same pass, but runs only if it is
    // already due.
    for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
        BkSensorTimerArrayEle* e = arr->mArray[i];
        if (e->mIsUsed != uTrue)
            continue;
        BkSensorTimer* t = &e->mObj;
        if (t->mEnabled == 0 || bkTvLater(t->mNextTo, eventTime))
            continue;
        // Milliseconds past the due time, which decide the next one. With reload 100 and guard
        // 3000, a timer due at 1000 and seen at 1250 is 250 late and gets 1100; that is already
        // past, so it catches up one call per pass. Seen at 5000 it is 4000 late and gets 5100.
        xui32 late = (xui32)(bkTvMsec(eventTime) - bkTvMsec(t->mNextTo));
        if (t->mRemainNum != 0)
            BKLOG(LOG_INFO,
                  "<sDispatchSensorTimers> sensorTimer->mReload(%u) sensorTimer->mRemainNum(%u) "
                  "sensorTimer->mRepeatNum(%u) sensorTimer->mReloadTimerVal(%u.%u) "
                  "sTimerArray->mMaxEleId(%u)diffTimer(%u) sensorTimer->mMinGuardTime(%u)"
                  "sensorTimer->mNextTo(%u,%u)eventTime(%u,%u)",
                  t->mReload, t->mRemainNum, t->mRepeatNum, (unsigned)t->mReloadTimeVal.tv_sec,
                  (unsigned)t->mReloadTimeVal.tv_usec, arr->mMaxEleId, late, t->mMinGuardTime,
                  (unsigned)t->mNextTo.tv_sec, (unsigned)t->mNextTo.tv_usec,
                  (unsigned)eventTime.tv_sec, (unsigned)eventTime.tv_usec);
        // Re-arm before the handler: a timer late beyond its guard drops the
        // missed periods, otherwise it keeps its phase.
        if (late > t->mMinGuardTime)
            t->mNextTo = eventTime + t->mReloadTimeVal;
        else
            t->mNextTo += t->mReloadTimeVal;

        // These two are saved because after the handler the slot may belong to another timer,
        // whose own counts would mislead the code below.
        xui32 gen = t->mGen;
        Boolean counted = t->mRepeatNum != 0 ? uTrue : uFalse;
        // Lowered before the call, so the handler sees how many calls are left after this one. For
        // a timer with a repeat count of 1 it already reads 0.
        if (counted == uTrue)
            t->mRemainNum -= 1;
        if (t->mHandleTimer != nullptr) {
            t->mHandleTimer(this, t);
        } else {
            BKAPP_TRACE_INV(this, LOG_CRIT, "ERROR:Tm[%x] Inv[%d] NULL", BK_PX(t), (int)sInvNum);
        }
        // The handler may have unregistered this timer, and a new
        // registration may have taken the slot: touch only our own.
        if (sTimerArray != arr)
            return;
        // The used flag alone is not enough, because a freed slot can be taken again at the same
        // address. If the handler removed generation 7 and registered a new timer there, the slot
        // is in use with generation 8, and the new timer must not be unregistered for the old
        // one's count.
        Boolean same = (e->mIsUsed == uTrue && t->mGen == gen) ? uTrue : uFalse;
        if (same == uTrue) {
            t->mIsAdjust = 0;
            // A counted timer gives its slot back after its last call, so its handle must not be
            // used after that.
            if (counted == uTrue && t->mRemainNum == 0)
                sUnregister(t);
        }
        // Counts the handlers called in this pass. Reaching 10000 at a counted timer or 100000 at
        // an endless one writes a trace line, after which the count starts over.
        passCnt++;
        if ((counted == uTrue && passCnt >= 10000) || (counted != uTrue && passCnt >= 100000)) {
            BK_TRACE_INV(this, LOG_INFO, "Tm[%x] Id(%d) Inv[%d]", BK_PX(t), (int)t->mId,
                         (int)sInvNum);
            passCnt = 0;
        }
    }
}

// ---------------------------------------------------------------- registration

static BkRtn bkRefuseFdPri(const char* fn, BkWorld* world, xi32 fd, xuc8 pri,
                           Boolean inFdSet = uFalse) {
    // Only descriptors kept in an fd_set have a hard bound: those of a world
    // that waits with select (also an epoll world whose backend could not be
    // made and that fell back to select) and StFd sensors in every world.
    // Poll and epoll take any descriptor.
    Boolean bounded = (inFdSet == uTrue || world->mType == bkWorld_Select ||
                       world->sFd2RdArrayIdxArray[0] != nullptr)
                          ? uTrue
                          : uFalse;
    // The priority is checked in all worlds because it indexes two-element arrays. The descriptor
    // is checked only where it goes into an fd_set, since FD_SET with a number outside the set
    // writes past its memory. In other worlds even a negative descriptor passes here, and the
    // backend's add step has the next say.
    if (pri > 1 || (bounded == uTrue && (fd < 0 || fd >= BK_SELECT_MAX_FD))) {
        BKLOG(LOG_MIN, "%s : invalid fd(%d) or pri(%d)", fn, (int)fd, (int)pri);
        return bkRtn_BADARG;
    }
    return bkRtn_SUCCESS;
}

// Stores the timer in a slot and returns the slot's address, not the argument's. That address is
// the handle for all later calls, and the object passed in may go out of scope.
BkSensorTimer* BkWorld::sRegister(BkSensorTimer* sensor) {
    xui32 idx = 0;
    BkSensorTimer* t = sTimerArray != nullptr ? sTimerArray->mSet(sensor, nullptr, &idx) : nullptr;
    if (t == nullptr) {
        // The array's own reason is missing when there is no array, so one is written here for the
        // log line below.
        if (sTimerArray == nullptr)
            genErrSet("Invalid NULL timer array");
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorTimer[%x,%d] sRegister err(%s)", 0, 0, errorData.string);
        return nullptr;
    }
    t->mId = idx;
    t->mWorld = this;
    // Each registration takes a new number, starting at 1, which lets the dispatch tell two timers
    // apart that used the same slot one after the other.
    t->mGen = ++sTimerGen;
    BKLOG(LOG_INFO, "BkSensorTimer[%x,%d] sRegister", BK_PX(t), (int)idx);
    return t;
}

// The descriptor and priority are checked before the priority is used as an index. Returns null on
// any failure, leaving no slot in use.
BkSensorRdFd* BkWorld::sRegister(BkSensorRdFd* sensor) {
    if (sensor != nullptr &&
        bkRefuseFdPri("sRegister", this, sensor->mFd, sensor->mPri) != bkRtn_SUCCESS)
        return nullptr;
    xuc8 pri = sensor != nullptr ? sensor->mPri : 0;
    xui32 idx = 0;
    BkSensorRdFd* r =
        sRdFdArray[pri] != nullptr ? sRdFdArray[pri]->mSet(sensor, nullptr, &idx) : nullptr;
    if (r == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorRdFd[%x,%d] sRegister err(%s)", 0, 0, errorData.string);
        return nullptr;
    }
    r->mId = idx;
    r->mWorld = this;
    // A registered sensor starts enabled and without a backend record, whatever the passed object
    // held. This has to be done before mAddRd, which gets the finished slot.
    r->mEnabled = 1;
    r->mSensorRW = nullptr;
    if (mBackend == nullptr || mBackend->mAddRd(r) != uTrue) {
        // The slot is given back: no handle was handed out for it.
        sRdFdArray[pri]->mReset(idx);
        return nullptr;
    }
    return r;
}

// Follows the read version step by step, with the write arrays and the backend's write entry.
BkSensorWrFd* BkWorld::sRegister(BkSensorWrFd* sensor) {
    if (sensor != nullptr &&
        bkRefuseFdPri("sRegister", this, sensor->mFd, sensor->mPri) != bkRtn_SUCCESS)
        return nullptr;
    xuc8 pri = sensor != nullptr ? sensor->mPri : 0;
    xui32 idx = 0;
    BkSensorWrFd* w =
        sWrFdArray[pri] != nullptr ? sWrFdArray[pri]->mSet(sensor, nullptr, &idx) : nullptr;
    if (w == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorWrFd[%x,%d] sRegister err(%s)", 0, 0, errorData.string);
        return nullptr;
    }
    BKLOG(LOG_INFO, "BkSensorWrFd[%x,%d] sRegister", BK_PX(w), (int)idx);
    w->mId = idx;
    w->mWorld = this;
    w->mEnabled = 1;
    // Minus one means the sensor has no place in the enable arrays. It is set before mAddWr so
    // that an index copied from the passed object cannot be taken for a real one.
    w->mEnableIdx = -1;
    w->mSensorRW = nullptr;
    if (mBackend == nullptr || mBackend->mAddWr(w) != uTrue) {
        sWrFdArray[pri]->mReset(idx);
        return nullptr;
    }
    return w;
}

// Puts the sensor into the array that its mIsEnable flag names. No backend add is made, as these
// sensors are kept in the world's own set, so the fd_set bound applies even in poll worlds.
BkSensorStFd* BkWorld::sRegister(BkSensorStFd* sensor) {
    xuc8 pri = sensor != nullptr ? sensor->mPri : 0;
    if (sensor == nullptr ||
        bkRefuseFdPri("sRegister", this, sensor->mFd, pri, uTrue) != bkRtn_SUCCESS)
        return nullptr;
    BkSensorStFdArray* arr = sensor->mIsEnable == uTrue ? sStEnFdArray[pri] : sStDiFdArray[pri];
    if (arr == nullptr) {
        BKLOG(LOG_MIN, "Invalid NULL stFdArray[%d] isEnable(%d)", (int)pri, (int)sensor->mIsEnable);
        return nullptr;
    }
    xui32 idx = 0;
    BkSensorStFd* s = arr->mSet(sensor, nullptr, &idx);
    if (s == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorStFd[%x,%d] sRegister err(%s)", 0, 0, errorData.string);
        return nullptr;
    }
    BKLOG(LOG_INFO, "BkSensorStFd[%x,%d] sRegister", BK_PX(s), (int)idx);
    s->mId = idx;
    s->mWorld = this;
    // Only a sensor that is in sStEnFdArray and also switched on gets its bit. The highest
    // descriptor is raised with it, because select looks no further than that number.
    if (s->mIsEnable == uTrue && s->mEnabled != 0) {
        FD_SET(s->mFd, &sStEnFdBits);
        if (s->mFd > sStEnFdMaxFd)
            sStEnFdMaxFd = s->mFd;
    }
    return s;
}

// Finds the slot of a handle; writes the array's reason on failure.
template <class A, class S> static Boolean bkSlotOf(A* arr, S* sensor) {
    if (arr == nullptr) {
        genErrSet("Invalid NULL array");
        return uFalse;
    }
    S* found = nullptr;
    if (arr->mFind(sensor->mId, &found) != uTrue) {
        if (sensor->mId >= arr->mMaxEleNum)
            genErrSet("Out of range idx(%d)/(%d)", (int)sensor->mId, (int)arr->mMaxEleNum);
        return uFalse;
    }
    // A matching id is no proof. A copy of a sensor carries the same id at another address, and an
    // id can name a slot of the other priority's array, so the addresses must agree as well.
    if (found != sensor) {
        genErrSet("mArray[%d] is not used", (int)sensor->mId);
        return uFalse;
    }
    return uTrue;
}

// A handle that does not match its slot is logged and otherwise ignored. Calling this from the
// timer's own handler is allowed, because sDispatchSensorTimers checks the slot again after the
// call.
void BkWorld::sUnregister(BkSensorTimer* sensor) {
    if (bkSlotOf(sTimerArray, sensor) != uTrue) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorTimer[%x,%d] sUnregister err(%s)", BK_PX(sensor),
                 (int)sensor->mId, errorData.string);
        return;
    }
    sTimerArray->mReset(sensor->mId);
    BKLOG(LOG_INFO, "BkSensorTimer[%x,%d] sUnregister", BK_PX(sensor), (int)sensor->mId);
}

// The order matters: the backend and the stop path let go of the sensor while its descriptor and
// id are still in the slot, and only then is the slot released for reuse.
void BkWorld::sUnregister(BkSensorRdFd* sensor) {
    BkSensorRdFdArray* arr = sensor->mPri <= 1 ? sRdFdArray[sensor->mPri] : nullptr;
    if (bkSlotOf(arr, sensor) != uTrue) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorRdFd[%x,%d] sUnregister err(%s)", BK_PX(sensor),
                 (int)sensor->mId, errorData.string);
        return;
    }
    if (mBackend != nullptr)
        mBackend->mDelRd(sensor);
    bkStopPathDrop(sensor);
    arr->mReset(sensor->mId);
    BKLOG(LOG_INFO, "BkSensorRdFd[%x,%d] sUnregister", BK_PX(sensor), (int)sensor->mId);
}

// As on the read side, the backend drops the sensor before the slot is released. The priority is
// tested first so that a bad value gives a null array and not a read outside the pair.
void BkWorld::sUnregister(BkSensorWrFd* sensor) {
    BkSensorWrFdArray* arr = sensor->mPri <= 1 ? sWrFdArray[sensor->mPri] : nullptr;
    if (bkSlotOf(arr, sensor) != uTrue) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorWrFd[%x,%d] sUnregister err(%s)", BK_PX(sensor),
                 (int)sensor->mId, errorData.string);
        return;
    }
    if (mBackend != nullptr)
        mBackend->mDelWr(sensor);
    arr->mReset(sensor->mId);
    BKLOG(LOG_INFO, "BkSensorWrFd[%x,%d] sUnregister", BK_PX(sensor), (int)sensor->mId);
}

void BkWorld::sUnregister(BkSensorStFd* sensor) {
    BkSensorStFdArray* arr = nullptr;
    if (sensor->mPri <= 1)
        arr = sensor->mIsEnable == uTrue ? sStEnFdArray[sensor->mPri] : sStDiFdArray[sensor->mPri];
    if (bkSlotOf(arr, sensor) != uTrue) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorStFd[%x,%d] sUnregister err(%s)", BK_PX(sensor),
                 (int)sensor->mId, errorData.string);
        return;
    }
    // Only sensors on this side can have a bit in the set. The highest descriptor may now be too
    // large; it is not lowered here, and the redo flag marks the set as out of date.
    if (sensor->mIsEnable == uTrue) {
        FD_CLR(sensor->mFd, &sStEnFdBits);
        sStEnFdRedoFds = uTrue;
    }
    arr->mReset(sensor->mId);
    BKLOG(LOG_INFO, "BkSensorStFd[%x,%d] sUnregister", BK_PX(sensor), (int)sensor->mId);
}

// Moves a sensor to the other array of its priority, at the same index, and returns its new
// address. The old handle is dead after success, so the caller must go on with the returned one.
BkSensorStFd* BkWorld::sExchange(BkSensorStFd* sensor) {
    if (sensor == nullptr) {
        genErrSet("Invalid NULL Input for BkWorld::sExchange()");
        return nullptr;
    }
    xuc8 pri = sensor->mPri;
    if (pri > 1) {
        BKLOG(LOG_MIN, "sensor pri(%d) Invalid", (int)pri);
        return nullptr;
    }
    Boolean toEnabled = sensor->mIsEnable == uTrue ? uFalse : uTrue;
    BkSensorStFdArray* tgt = toEnabled == uTrue ? sStEnFdArray[pri] : sStDiFdArray[pri];
    BkSensorStFdArray* src = toEnabled == uTrue ? sStDiFdArray[pri] : sStEnFdArray[pri];
    const char* tgtName = toEnabled == uTrue ? "sStEnFdArray" : "sStDiFdArray";
    const char* srcName = toEnabled == uTrue ? "sStDiFdArray" : "sStEnFdArray";
    if (tgt == nullptr || src == nullptr) {
        BKLOG(LOG_MIN, "Invalid NULL stFdArray[%d] isEnable(%d)", (int)pri, (int)toEnabled);
        return nullptr;
    }
    xui32 idx = sensor->mId;
    BkSensorStFd copy = *sensor;
    // The target is filled before the source is released, so when this step fails the sensor is
    // still registered at its old address.
    BkSensorStFd* n = tgt->mISet(&copy, idx, nullptr, uFalse);
    if (n == nullptr) {
        BKLOG(LOG_MIN, "%s[%d]->mISet(%d) Fail. err(%s)", tgtName, (int)pri, (int)idx,
              errorData.string);
        return nullptr;
    }
    BKLOG(LOG_INFO, "%s[%d]->mISet(%d) OK. hold(%d) max(%d)", tgtName, (int)pri, (int)idx,
          (int)tgt->mHoldNum, (int)tgt->mMaxEleId);
    if (src->mReset(idx) != uTrue) {
        BKLOG(LOG_MIN, "srcFdArray->mReset(%d) Fail. err(%s)", (int)idx, errorData.string);
        return nullptr;
    }
    BKLOG(LOG_INFO, "%s[%d]->mReset(%d) OK. hold(%d) max(%d)", srcName, (int)pri, (int)idx,
          (int)src->mHoldNum, (int)src->mMaxEleId);
    // mIsEnable is changed only after the move. It must match the array that holds the sensor,
    // because sUnregister and the next sExchange choose their array by it.
    if (toEnabled == uTrue) {
        n->mIsEnable = uTrue;
        FD_SET(n->mFd, &sStEnFdBits);
        if (n->mFd > sStEnFdMaxFd)
            sStEnFdMaxFd = n->mFd;
    } else {
        n->mIsEnable = uFalse;
        FD_CLR(n->mFd, &sStEnFdBits);
    }
    return n;
}

// ---------------------------------------------------------------- public functions

BkRtn bkWorldOptSetDefault(BkWorldType type, BkWorldOpt* opt) {
    if (opt == nullptr) {
        BKLOG(LOG_MIN, "bkWorldOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    if (type != bkWorld_Select && type != bkWorld_Poll && type != bkWorld_DevPoll) {
        BKLOG(LOG_MIN, "bkWorldOptSetDefault : unknown type[%u]", (unsigned)type);
        return bkRtn_BADVAL;
    }
    // Signals are handled by default and StFd sensors are not, so a program that wants the latter
    // has to set mIsUseStFdHandler before bkWorldInit.
    opt->mIsUseSignalHandler = uTrue;
    opt->mMaxEleNum0 = 256;
    opt->mGrowNum0 = 10;
    opt->mMaxEleNum1 = 256;
    opt->mGrowNum1 = 10;
    opt->mDispatchNum = 100;
    opt->mIsUseStFdHandler = uFalse;
    opt->mIsDisplaySelTime = uFalse;
    // Zero keeps a select world off the DevPoll path in init, which starts at 1.
    opt->mMaxPollFdVal = type == bkWorld_Select ? 0 : 256;
    opt->mPollFdEvtFn = nullptr;
    return bkRtn_SUCCESS;
}

// Builds and starts up a world, and writes *newWorld only on success. On each failure after
// construction the half-built world is deleted here, so the caller has nothing to free.
BkRtn bkWorldInit(BkWorldType type, int argc, char** argv, BkWorldOpt opt, BkWorld** newWorld) {
    if (argc == 0 || argv == nullptr || newWorld == nullptr) {
        BKLOG(LOG_MIN, "bkWorldInit : invalid input (%u, %p, %p)", (unsigned)argc, (void*)argv,
              (void*)newWorld);
        return bkRtn_BADARG;
    }
    BkWorld* w = new (std::nothrow) BkWorld(argc, argv);
    // An invalid world is dropped before it can reach g_World. Deleting a null pointer does
    // nothing, so both cases share this branch.
    if (w == nullptr || w->mIsValid != uTrue) {
        BKAPPLOG(LOG_CRIT, "bkWorldInit : new BkWorld() Fail");
        delete w;
        return bkRtn_BADARG;
    }
    Boolean isSignalWorld = uFalse;
    // The first world becomes the signal world. isSignalWorld remembers that this call made the
    // entry, so a later failure takes back only its own and leaves another world's alone.
    if (g_World == nullptr) {
        g_World = w;
        isSignalWorld = uTrue;
    }
    Boolean ok = uTrue;
    const char* typeName = "";
    w->mType = type; // the descriptor bound of registrations depends on it
    switch (type) {
    case bkWorld_Select:
        // The last argument is a fixed 0, so mMaxPollFdVal in the options has no effect on a
        // select world.
        ok = w->init(opt.mIsUseSignalHandler, opt.mMaxEleNum0, opt.mGrowNum0, opt.mMaxEleNum1,
                     opt.mGrowNum1, opt.mDispatchNum, opt.mIsUseStFdHandler, opt.mIsDisplaySelTime,
                     0);
        typeName = "Select";
        break;
    case bkWorld_DevPoll:
        // With mMaxPollFdVal below 1, init skips the DevPoll backend and this world waits with
        // select too.
        ok = w->init(opt.mIsUseSignalHandler, opt.mMaxEleNum0, opt.mGrowNum0, opt.mMaxEleNum1,
                     opt.mGrowNum1, opt.mDispatchNum, opt.mIsUseStFdHandler, opt.mIsDisplaySelTime,
                     opt.mMaxPollFdVal);
        typeName = "DevPoll";
        break;
    case bkWorld_Poll:
        typeName = "Poll";
        if (w->sInitPoll(opt.mIsUseSignalHandler, opt.mMaxEleNum0, opt.mGrowNum0, opt.mMaxEleNum1,
                         opt.mGrowNum1, opt.mDispatchNum, opt.mIsUseStFdHandler,
                         opt.mIsDisplaySelTime, opt.mMaxPollFdVal, opt.mPollFdEvtFn) != uTrue) {
            BKAPPLOG(LOG_CRIT, "bkWorldInit : world->sInitPoll() Fail");
            if (isSignalWorld == uTrue)
                g_World = nullptr;
            delete w;
            return bkRtn_BADVAL;
        }
        break;
    default:
        BKAPPLOG(LOG_CRIT, "bkWorldInit : unknown type[%u]", (unsigned)type);
        if (isSignalWorld == uTrue)
            g_World = nullptr;
        delete w;
        return bkRtn_BADVAL;
    }
    // Shared by the Select and DevPoll cases; the Poll case has handled its failure already.
    // g_World is cleared before the delete so that it does not keep the address of a freed world.
    if (ok != uTrue) {
        BKAPPLOG(LOG_CRIT, "bkWorldInit : world->init() Fail");
        if (isSignalWorld == uTrue)
            g_World = nullptr;
        delete w;
        return bkRtn_BADVAL;
    }
    w->mType = type;
    BKAPPLOG(LOG_CRIT, "bkWorldInit : type[%s] OK", typeName);
    *newWorld = w;
    return bkRtn_SUCCESS;
}

BkRtn bkWorldRun(BkWorld* world) {
    if (world == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkWorldRun : invalid input");
        return bkRtn_BADARG;
    }
    if (world->mType != bkWorld_Select && world->mType != bkWorld_Poll &&
        world->mType != bkWorld_DevPoll)
        return bkRtn_BADVAL;
    // Set anew on each call so that a loop that was stopped can be run again. A stop asked for
    // before this line is therefore lost. The call returns when the flag is cleared or the backend
    // is gone.
    world->running = uTrue;
    world->run();
    return bkRtn_SUCCESS;
}

BkRtn bkWorldCleanUp(BkWorld* world) {
    if (world == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkWorldCleanUp : invalid input");
        return bkRtn_BADARG;
    }
    // Frees the sensors and the backend but not the world object. Timer, read and write handles
    // are dead afterwards, and with the backend null the request functions return bkRtn_BADVAL.
    world->cleanUp();
    return bkRtn_SUCCESS;
}

// Gives the time of the world's last clock reading, not the present time. In a long handler it
// therefore falls behind the real clock.
BkRtn bkWorldGetEventTime(BkWorld* world, timeval* eventTime) {
    if (world == nullptr || eventTime == nullptr) {
        BKLOG(LOG_MIN, "bkWorldGetEventTime : null input[%p,%p]", (void*)world, (void*)eventTime);
        return bkRtn_BADARG;
    }
    *eventTime = world->eventTime;
    return bkRtn_SUCCESS;
}

// Hands out the address of the live flag. Writing uFalse through it ends run at its next test, and
// the pointer is valid only as long as the world exists.
BkRtn bkWorldGetRunningFlag(BkWorld* world, Boolean** running) {
    if (world == nullptr || running == nullptr) {
        BKLOG(LOG_MIN, "bkWorldGetRunningFlag : invalid input(%p,%p)", (void*)world,
              (void*)running);
        return bkRtn_BADARG;
    }
    *running = &world->running;
    return bkRtn_SUCCESS;
}

BkRtn bkSensorTimerOptSetDefault(BkSensorTimerOpt* opt) {
    if (opt == nullptr) {
        BKLOG(LOG_MIN, "bkSensorTimerOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    // The handler has to be filled in by the caller: a timer without one is still scheduled, and
    // each due time then only writes an error trace. The times are in milliseconds.
    opt->mHandleTimer = nullptr;
    opt->mInitial = 100;
    opt->mReload = 100;
    opt->mUserPtr = nullptr;
    opt->mRepeatNum = 0;
    opt->mMinGuardTime = 3000;
    opt->mGuardNum = 3;
    return bkRtn_SUCCESS;
}

BkSensorTimer* bkWorldAddTimer(BkWorld* world, BkSensorHandleTimer fn, xui32 ms, xui32 repeat,
                               void* user) {
    // Shortcut for a timer whose first delay equals its period. With ms 500 and repeat 1 it runs
    // once after half a second and then unregisters itself; with repeat 0 it goes on. Returns null
    // when the registration fails.
    BkSensorTimerOpt opt;
    bkSensorTimerOptSetDefault(&opt);
    opt.mHandleTimer = fn;
    opt.mInitial = ms;
    opt.mReload = ms;
    opt.mRepeatNum = repeat;
    // With a guard of 0, a timer late by 1 ms or more is set to now plus one period. It does not
    // make up for missed calls and may drift from its first phase.
    opt.mMinGuardTime = 0;
    opt.mUserPtr = user;
    BkSensorTimer* t = nullptr;
    return bkWorldRegister(world, &opt, &t) == bkRtn_SUCCESS ? t : nullptr;
}

BkRtn bkSensorRdFdOptSetDefault(BkSensorRdFdOpt* opt) {
    if (opt == nullptr) {
        BKLOG(LOG_MIN, "bkSensorRdFdOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mHandleRdFd = nullptr;
    // The descriptor must be set by the caller: a world that waits with select refuses -1.
    opt->mFd = -1;
    opt->mPri = 1;
    opt->mUserPtr = nullptr;
    opt->mHandleCleanRdFd = nullptr;
    return bkRtn_SUCCESS;
}

BkRtn bkSensorWrFdOptSetDefault(BkSensorWrFdOpt* opt) {
    if (opt == nullptr) {
        BKLOG(LOG_MIN, "bkSensorWrFdOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mHandleWrFd = nullptr;
    opt->mFd = -1;
    opt->mPri = 1;
    opt->mUserPtr = nullptr;
    opt->mHandleCleanWrFd = nullptr;
    return bkRtn_SUCCESS;
}

BkRtn bkSensorStFdOptSetDefault(BkSensorStFdOpt* opt) {
    if (opt == nullptr) {
        BKLOG(LOG_MIN, "bkSensorStFdOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mHandleStFd = nullptr;
    // Unlike the read and write sensors, an StFd sensor with -1 is refused in every type of world.
    opt->mFd = -1;
    opt->mPri = 1;
    opt->mUserPtr = nullptr;
    return bkRtn_SUCCESS;
}

namespace {

// The argument check of the public sensor functions: a null pointer gives
// the function's MIN line (`text`, whose %p fields take the pointers in
// order) and bkRtn_BADARG.
template <class... P> bool bkAnyNull(const char* text, P*... p) {
    if (((p != nullptr) && ...))
        return false;
    BKLOG(LOG_MIN, text, (void*)p...);
    return true;
}

// Registration from an option record: the checks, the sensor made from the
// options, the world's slot, the handle handed out.
// kFd: the options name a descriptor (kInFdSet: one kept in an fd_set).
template <bool kFd, bool kInFdSet, class Opt, class S, class Make>
BkRtn bkRegisterFrom(BkWorld* world, Opt* opt, S** out, Make make) {
    if (bkAnyNull("bkWorldRegister : invalid input(%p,%p,%p)", world, opt, out))
        return bkRtn_BADARG;
    // This must be decided at compile time, because the timer options have no descriptor or
    // priority field and the body would not compile for them.
    if constexpr (kFd) {
        // sRegister makes a similar check but can only answer with null. Testing here as well lets
        // the caller get bkRtn_BADARG for bad input, apart from bkRtn_RLIMIT for a failed
        // registration.
        if (bkRefuseFdPri("bkWorldRegister", world, opt->mFd, opt->mPri,
                          kInFdSet ? uTrue : uFalse) != bkRtn_SUCCESS)
            return bkRtn_BADARG;
    }
    // A temporary on the stack: the world keeps its own copy in a slot, and only the slot's
    // address may be handed out.
    S sensor = make(world, opt);
    S* r = world->sRegister(&sensor);
    if (r == nullptr) {
        BKLOG(LOG_MIN, "bkWorldRegister : register fail");
        return bkRtn_RLIMIT;
    }
    *out = r;
    return bkRtn_SUCCESS;
}

// Returns success even when sUnregister refuses the handle, because that is only logged. Only null
// pointers are reported to the caller.
template <class S> BkRtn bkUnregisterFrom(BkWorld* world, S* sensor, const char* text) {
    if (bkAnyNull(text, world, sensor))
        return bkRtn_BADARG;
    world->sUnregister(sensor);
    return bkRtn_SUCCESS;
}

// Runs one of the sensor's own enable or disable methods, passed as a member pointer, after the
// null check.
template <class S> BkRtn bkSensorDo(S* sensor, void (S::*op)(), const char* text) {
    if (bkAnyNull(text, sensor))
        return bkRtn_BADARG;
    (sensor->*op)();
    return bkRtn_SUCCESS;
}

template <class S, class V, class F>
BkRtn bkSensorGet(S* sensor, V* out, F S::*field, const char* text) {
    if (bkAnyNull(text, sensor, out))
        return bkRtn_BADARG;
    *out = sensor->*field;
    return bkRtn_SUCCESS;
}

} // namespace

BkRtn bkWorldRegister(BkWorld* world, BkSensorTimerOpt* opt, BkSensorTimer** newTimer) {
    // The base is this world's own event time (every world keeps its own clock).
    return bkRegisterFrom<false, false>(world, opt, newTimer, [](BkWorld* w, BkSensorTimerOpt* o) {
        return BkSensorTimer(w, o->mHandleTimer, o->mInitial, o->mReload, o->mUserPtr,
                             o->mRepeatNum, o->mMinGuardTime, o->mGuardNum);
    });
}

BkRtn bkWorldRegister(BkWorld* world, BkSensorRdFdOpt* opt, BkSensorRdFd** newRd) {
    return bkRegisterFrom<true, false>(world, opt, newRd, [](BkWorld* w, BkSensorRdFdOpt* o) {
        return BkSensorRdFd(w, o->mHandleRdFd, o->mFd, o->mPri, o->mUserPtr, o->mHandleCleanRdFd);
    });
}

BkRtn bkWorldRegister(BkWorld* world, BkSensorWrFdOpt* opt, BkSensorWrFd** newWr) {
    return bkRegisterFrom<true, false>(world, opt, newWr, [](BkWorld* w, BkSensorWrFdOpt* o) {
        return BkSensorWrFd(w, o->mHandleWrFd, o->mFd, o->mPri, o->mUserPtr, o->mHandleCleanWrFd);
    });
}

// The new sensor starts in sStDiFdArray, so its descriptor is not in the set until bkWorldExchange
// moves it. In a world made without mIsUseStFdHandler the arrays are null and this gives
// bkRtn_RLIMIT.
BkRtn bkWorldRegister(BkWorld* world, BkSensorStFdOpt* opt, BkSensorStFd** newSt) {
    return bkRegisterFrom<true, true>(world, opt, newSt, [](BkWorld* w, BkSensorStFdOpt* o) {
        return BkSensorStFd(w, o->mHandleStFd, o->mFd, o->mPri, o->mUserPtr);
    });
}

BkRtn bkWorldUnregister(BkWorld* world, BkSensorTimer* sensor) {
    return bkUnregisterFrom(world, sensor, "bkWorldUnregister : invalid input (%p,%p)");
}

BkRtn bkWorldUnregister(BkWorld* world, BkSensorRdFd* sensor) {
    return bkUnregisterFrom(world, sensor, "bkWorldUnregister : invalid input(%p,%p)");
}

BkRtn bkWorldUnregister(BkWorld* world, BkSensorWrFd* sensor) {
    return bkUnregisterFrom(world, sensor, "bkWorldUnregister : invalid input(%p,%p)");
}

BkRtn bkWorldUnregister(BkWorld* world, BkSensorStFd* sensor) {
    return bkUnregisterFrom(world, sensor, "bkWorldUnregister : invalid input(%p,%p)");
}

// On success the old handle is dead and *newSt replaces it. On failure *newSt is not written.
BkRtn bkWorldExchange(BkWorld* world, BkSensorStFd* sensor, BkSensorStFd** newSt) {
    if (world == nullptr || sensor == nullptr || newSt == nullptr) {
        BKLOG(LOG_MIN, "bkWorldExchange : invalid input(%p,%p,%p)", (void*)world, (void*)sensor,
              (void*)newSt);
        return bkRtn_BADARG;
    }
    BkSensorStFd* n = world->sExchange(sensor);
    if (n == nullptr) {
        BKLOG(LOG_MIN, "bkWorldExchange : exchange fail");
        return bkRtn_RLIMIT;
    }
    *newSt = n;
    return bkRtn_SUCCESS;
}

BkRtn bkSensorTimerEnable(BkSensorTimer* sensor) {
    return bkSensorDo(sensor, &BkSensorTimer::mEnable, "bkSensorTimerEnable : invalid input(%p)");
}

BkRtn bkSensorTimerDisable(BkSensorTimer* sensor) {
    return bkSensorDo(sensor, &BkSensorTimer::mDisable, "bkSensorTimerDisable invalid input(%p)");
}

BkRtn bkSensorTimerChangeReload(BkSensorTimer* sensor, xui32 reload) {
    // A reload of zero is refused because the next due time would always be the present one, so
    // the timer would run in each pass and the loop would never sleep.
    if (sensor == nullptr || reload == 0) {
        BKLOG(LOG_MIN, "bkSensorTimerChangeReload : invalid input(%p,%p)", (void*)sensor,
              (void*)(uintptr_t)reload);
        return bkRtn_BADARG;
    }
    sensor->mChangeReload(reload);
    return bkRtn_SUCCESS;
}

BkRtn bkSensorTimerGetUserPtr(BkSensorTimer* sensor, void** userPtr) {
    return bkSensorGet(sensor, userPtr, &BkSensorTimer::mUserPtr,
                       "bkSensorTimerGetUserPtr : invalid input (%p,%p)");
}

BkRtn bkSensorTimerGetReload(BkSensorTimer* sensor, xui32* reload) {
    // Gives the value in force, which may differ from the one asked for: mChangeReload turns 1
    // into 2 in a poll world.
    return bkSensorGet(sensor, reload, &BkSensorTimer::mReload,
                       "bkSensorTimerGetReload : invalid input (%p,%p)");
}

BkRtn bkSensorRdFdEnable(BkSensorRdFd* sensor) {
    return bkSensorDo(sensor, &BkSensorRdFd::mEnable, "bkSensorRdFdEnable : invalid input(%p)");
}

BkRtn bkSensorRdFdDisable(BkSensorRdFd* sensor) {
    return bkSensorDo(sensor, &BkSensorRdFd::mDisable, "bkSensorRdFdDisable : invalid input(%p)");
}

BkRtn bkSensorRdFdGetUserPtr(BkSensorRdFd* sensor, void** userPtr) {
    return bkSensorGet(sensor, userPtr, &BkSensorRdFd::mUserPtr,
                       "bkSensorRdFdGetUserPtr : invalid input(%p,%p)");
}

BkRtn bkSensorRdFdGetFd(BkSensorRdFd* sensor, xi32* fd) {
    return bkSensorGet(sensor, fd, &BkSensorRdFd::mFd, "bkSensorRdFdGetFd : invalid input(%p,%p)");
}

BkRtn bkSensorWrFdEnable(BkSensorWrFd* sensor) {
    return bkSensorDo(sensor, &BkSensorWrFd::mEnable, "bkSensorWrFdEnable : invalid input(%p)");
}

BkRtn bkSensorWrFdDisable(BkSensorWrFd* sensor) {
    return bkSensorDo(sensor, &BkSensorWrFd::mDisable, "bkSensorWrFdDisable : invalid input(%p)");
}

BkRtn bkSensorWrFdGetUserPtr(BkSensorWrFd* sensor, void** userPtr) {
    return bkSensorGet(sensor, userPtr, &BkSensorWrFd::mUserPtr,
                       "bkSensorWrFdGetUserPtr : invalid input(%p,%p)");
}

BkRtn bkSensorWrFdGetFd(BkSensorWrFd* sensor, xi32* fd) {
    return bkSensorGet(sensor, fd, &BkSensorWrFd::mFd, "bkSensorWrFdGetFd : invalid input(%p,%p)");
}

BkRtn bkSensorStFdEnable(BkSensorStFd* sensor) {
    // Switches mEnabled only. Moving the sensor between the two arrays is the job of
    // bkWorldExchange.
    return bkSensorDo(sensor, &BkSensorStFd::mEnable, "bkSensorStFdEnable : invalid input(%p)");
}

BkRtn bkSensorStFdDisable(BkSensorStFd* sensor) {
    return bkSensorDo(sensor, &BkSensorStFd::mDisable, "bkSensorStFdDisable : invalid input(%p)");
}

BkRtn bkSensorStFdGetUserPtr(BkSensorStFd* sensor, void** userPtr) {
    return bkSensorGet(sensor, userPtr, &BkSensorStFd::mUserPtr,
                       "bkSensorStFdGetUserPtr : invalid input(%p)");
}

BkRtn bkSensorStFdGetFd(BkSensorStFd* sensor, xi32* fd) {
    return bkSensorGet(sensor, fd, &BkSensorStFd::mFd, "bkSensorStFdGetFd : invalid input(%p,%p)");
}

// ---------------------------------------------------------------- a caller's own loop

BkRtn bkWorldAddPassEnd(BkWorld* world, BkWorldPassEndFn fn, void* arg) {
    // Adds a function to be called when an outermost pass ends. One added from a handler already
    // runs at the end of that same pass.
    if (world == nullptr || fn == nullptr) {
        BKLOG(LOG_MIN, "bkWorldAddPassEnd : invalid input (%p)", (void*)world);
        return bkRtn_BADARG;
    }
    // The same function with the same argument is kept once, and adding it again counts as
    // success. An entry blanked by a removal has a null function and does not match, so a hook can
    // be removed and added again while hooks run.
    for (const BkWorld::PassEnd& h : world->mPassEnd)
        if (h.mFn == fn && h.mArg == arg)
            return bkRtn_SUCCESS;
    // The vector may throw when it cannot grow; the exception is turned into a return code here so
    // that it does not leave this function.
    try {
        world->mPassEnd.push_back(BkWorld::PassEnd{fn, arg});
    } catch (...) {
        BKLOG(LOG_MIN, "bkWorldAddPassEnd : no memory");
        return bkRtn_RLIMIT;
    }
    return bkRtn_SUCCESS;
}

BkRtn bkWorldRemovePassEnd(BkWorld* world, BkWorldPassEndFn fn, void* arg) {
    if (world == nullptr || fn == nullptr) {
        BKLOG(LOG_MIN, "bkWorldRemovePassEnd : invalid input (%p)", (void*)world);
        return bkRtn_BADARG;
    }
    std::vector<BkWorld::PassEnd>& v = world->mPassEnd;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].mFn != fn || v[i].mArg != arg)
            continue;
        // While sEndPass walks the list, entries must keep their places. If the hook at index 1
        // erased index 0, the hook at index 2 would slide to 1 and be skipped. So the entry is
        // only blanked, and sEndPass removes it after the walk.
        if (world->mPassEndRunning == uTrue)
            v[i].mFn = nullptr;
        else
            v.erase(v.begin() + (std::ptrdiff_t)i);
        // One match is enough, as bkWorldAddPassEnd stores no pair twice. A pair that is not found
        // is not an error.
        break;
    }
    return bkRtn_SUCCESS;
}

Boolean bkWorldInPass(const BkWorld* world) {
    // True inside handlers called by a pass. It is false in the end hooks of an outermost pass,
    // because sEndPass lowers the depth before it calls them.
    return world != nullptr && world->mPassDepth > 0 ? uTrue : uFalse;
}

BkRtn bkWorldMakeRequest(BkWorld* world, BkFdsInfo* info) {
    if (world == nullptr || info == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkWorldMakeRequest : invalid input (%p, %p)", (void*)world,
                 (void*)info);
        return bkRtn_BADARG;
    }
    // A world after cleanUp has no backend, and this test keeps the call below from going through
    // a null pointer.
    if ((world->mType != bkWorld_Select && world->mType != bkWorld_Poll &&
         world->mType != bkWorld_DevPoll) ||
        world->mBackend == nullptr)
        return bkRtn_BADVAL;
    return world->mBackend->mMakeRequest(info);
}

BkRtn bkWorldWaitForEvents(BkWorld* world, BkFdsInfo* info) {
    if (world == nullptr || info == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkWorldWaitForEvents : invalid input (%p,%p)", (void*)world,
                 (void*)info);
        return bkRtn_BADARG;
    }
    if ((world->mType != bkWorld_Select && world->mType != bkWorld_Poll &&
         world->mType != bkWorld_DevPoll) ||
        world->mBackend == nullptr)
        return bkRtn_BADVAL;
    return world->mBackend->mWaitRequest(info);
}

BkRtn bkWorldDispatchSensor(BkWorld* world, BkFdsInfo* info) {
    if (world == nullptr || info == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkWorldDispatchSensor : invalid input(%p,%p)", (void*)world,
                 (void*)info);
        return bkRtn_BADARG;
    }
    if ((world->mType != bkWorld_Select && world->mType != bkWorld_Poll &&
         world->mType != bkWorld_DevPoll) ||
        world->mBackend == nullptr)
        return bkRtn_BADVAL;
    // The dispatch is bracketed like a pass of run, so end hooks work in a caller's own loop too.
    // The result is kept until sEndPass has run, so the hooks are called even when the dispatch
    // fails.
    world->sBeginPass();
    BkRtn r = world->mBackend->mDispatchRequest(info);
    world->sEndPass();
    return r;
}

BkRtn bkWorldMakeRequestTime(BkWorld* world, timeval* seltout) {
    if (world == nullptr || seltout == nullptr) {
        BKLOG(LOG_MIN, "bkWorldMakeRequestTime : invalid input (%p,%p)", (void*)world,
              (void*)seltout);
        return bkRtn_BADARG;
    }
    // The caller sets seltout to its own longest wait first, since the scan only lowers it: 1
    // second with a timer due in 40 ms becomes 40 ms. It is set to zero when a timer is already
    // due. The rounding up to 1 ms that run uses is not applied here.
    world->sMakeSelectRequestSensorTimers(seltout);
    return bkRtn_SUCCESS;
}

BkRtn bkWorldDispatchSensorTimers(BkWorld* world) {
    if (world == nullptr) {
        BKLOG(LOG_MIN, "bkWorldDispatchSensorTimers : invalid input (%p)", (void*)world);
        return bkRtn_BADARG;
    }
    // Runs the due timers as a pass of its own. Called from inside a handler, it nests, and the
    // end hooks wait for the outer pass.
    world->sBeginPass();
    world->sDispatchSensorTimers();
    world->sEndPass();
    return bkRtn_SUCCESS;
}

xi32 bkWorldTimeval2msec(timeval tout) {
    // Computed in 64 bits, but the result is 32 bits wide, so tout must stay below about 2147483
    // seconds. Parts of a millisecond are dropped: 2 seconds and 500000 microseconds give 2500,
    // while 999 microseconds alone give 0, which a wait takes as "do not block".
    xi64 ms = (xi64)tout.tv_sec * 1000;
    if (tout.tv_usec > 0)
        ms += tout.tv_usec / 1000;
    return (xi32)ms;
}
