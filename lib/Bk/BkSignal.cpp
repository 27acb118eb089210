// Signal dispositions of the signal world, signal sensors, the hold and
// release pair and the crash record. The crash handler does its whole work
// in signal context (logging, the listing program): the process is broken
// and ends right after it. SIGTERM and the clean stop on SIGHUP or SIGINT,
// which operators send to a healthy process at any moment, write nothing
// from their handlers: they flag a running loop, which ends the process,
// or end it at once where no loop runs (BkWorldInt.h).
#include "BkClock.h"
#include "BkLog.h"
#include "BkLogGate.h"
#include "BkWorldInt.h"
#include "ULog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define BK_STACK_LIST_PROG "/usr/bin/pstack"
#define BK_CRIT_LOG "/tmp/XCRITLOG"
#define BK_CRIT_LOG_MAX 10000000

static const char* s_stackListProg = BK_STACK_LIST_PROG;
static char s_stackListProgBuf[256];

void bkWorldSetStackListProg(const char* path) {
    if (path == nullptr) {
        s_stackListProg = BK_STACK_LIST_PROG;
        return;
    }
    snprintf(s_stackListProgBuf, sizeof(s_stackListProgBuf), "%s", path);
    s_stackListProg = s_stackListProgBuf;
}

// The eight signals held around critical sections.
static const int s_heldSignals[] = {SIGHUP,  SIGINT,  SIGPIPE, SIGALRM,
                                    SIGUSR1, SIGUSR2, SIGCHLD, SIGIO};

static const char* bkSigName(int sig) {
    static const char* const names[32] = {
        "UNKNOWN", "HUP",     "INT",    "QUIT", "ILL",     "TRAP", "ABRT", "BUS",
        "FPE",     "KILL",    "USR1",   "SEGV", "USR2",    "PIPE", "ALRM", "TERM",
        "UNKNOWN", "CHLD",    "CONT",   "STOP", "UNKNOWN", "TTIN", "TTOU", "URG",
        "XCPU",    "UNKNOWN", "VTALRM", "PROF", "WINCH",   "IO",   "PWR",  "SYS"};
    if (sig < 1 || sig > 31)
        return "UNKNOWN";
    return names[sig];
}

char* bkSig2Str(int sig, char* buf) {
    static char sbuf[32];
    if (buf == nullptr)
        buf = sbuf;
    strcpy(buf, bkSigName(sig));
    return buf;
}

static void bkSigSet(sigset_t* set) {
    sigemptyset(set);
    for (int s : s_heldSignals)
        sigaddset(set, s);
}

Boolean BkWorld::sHoldSignals() {
    if (sHoldingSignals == uTrue)
        return uFalse;
    sigset_t set;
    bkSigSet(&set);
    if (sigprocmask(SIG_BLOCK, &set, &sSigMask) != 0)
        BKAPPLOG(LOG_CRIT, "sigblock fail");
    sHoldingSignals = uTrue;
    return uTrue;
}

Boolean BkWorld::sReleaseSignals() {
    if (sHoldingSignals != uTrue)
        return uFalse;
    sigset_t set;
    bkSigSet(&set);
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0)
        BKAPPLOG(LOG_CRIT, "sigunblock fail");
    // Signals that were blocked before the hold stay blocked.
    if (sigprocmask(SIG_SETMASK, &sSigMask, nullptr) != 0)
        BKAPPLOG(LOG_CRIT, "sigsetmask old-sigmaks fail");
    sHoldingSignals = uFalse;
    return uTrue;
}

void BkWorld::sUseDefaultSignalHandler(int sig) {
    switch (sig) {
    case SIGHUP:
    case SIGINT:
        bkStopTimerMake();
        signal(sig, BkWorld::sDoCleanUp);
        break;
    case SIGQUIT:
    case SIGILL:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
        signal(sig, BkWorld::sMakeCore);
        break;
    case SIGPIPE:
        signal(sig, BkWorld::sDoIgnore);
        break;
    case SIGTERM:
        bkTermTimerMake();
        signal(sig, BkWorld::sDoTerminate);
        break;
    case SIGTRAP:
    case SIGALRM:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGWINCH:
    case SIGIO:
    case SIGPWR:
        signal(sig, SIG_DFL);
        break;
    case SIGKILL:
    case SIGSTOP:
        break;
    default:
        BKLOG(LOG_DEB0, "BkWorld::useDefaultSignalHandler Unregister signal(%d)", sig);
        break;
    }
}

void BkWorld::sInstallSignalHandlers() {
    sigset_t full;
    sigfillset(&full);
    BKLOG(LOG_MIN, "SYSTEM DEF sa.sa_mask=0x%x", (unsigned)full.__val[0]);
    struct sigaction sa;
    if (sigaction(SIGSEGV, nullptr, &sa) == 0)
        BKLOG(LOG_MIN,
              "sa.sa_handler()=0x%x sa.sa_sigaction()=0x%x sa.sa_mask=0x%x sa.sa_flags=0x%x",
              BK_PX(sa.sa_handler), BK_PX(sa.sa_sigaction), (unsigned)sa.sa_mask.__val[0],
              (unsigned)sa.sa_flags);
    for (int n = 1; n <= 64; n++)
        sUseDefaultSignalHandler(n);
}

void BkWorld::sReArmSignal() {
    if (sIsInvokedSig == 0)
        return;
    sIsInvokedSig = 0;
    int id = (int)sInvokedSigId;
    if (sSignals & (1u << ((unsigned)id % 32)))
        signal(id, BkWorld::sHandleSignal);
    else
        sUseDefaultSignalHandler(id);
}

// The ends a signal asks for while a loop may run: SIGTERM (no clean-up,
// the process ends by the signal) and the clean stop on SIGHUP or SIGINT
// (the clean-up handlers, exit status 0). The handlers only set flags, arm
// a timer, unlink recorded paths, re-raise or _exit (all safe in a signal
// handler); whatever writes a line or walks the world's arrays runs in the
// loop's own code, between its steps: see BkWorldInt.h.
namespace {

volatile sig_atomic_t s_loopDepth = 0; // loops running (run)
volatile sig_atomic_t s_termDue = 0;   // SIGTERM flagged, for the running loop
volatile sig_atomic_t s_stopDue = 0;   // the signal of a flagged clean stop

// A step that blocks or runs long, or lines that take long to write, must
// not keep a flagged signal waiting: the flag arms a timer, whose own
// signal then ends the process at once unless the loop has ended it first.
// Made where the handler is set, in the process that sets it (a forked
// child makes its own).
struct EndTimer {
    timer_t mTimer;
    volatile pid_t mPid;
};
EndTimer s_termTimer = {};
EndTimer s_stopTimer = {};
const long kEndBoundMs = 50;

void makeEndTimer(EndTimer* t, int sig) {
    if (t->mPid == getpid())
        return;
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = sig;
    timer_t id;
    if (timer_create(CLOCK_MONOTONIC, &ev, &id) != 0)
        return;
    t->mTimer = id;
    t->mPid = getpid();
}

bool armEndTimer(EndTimer* t) {
    if (t->mPid != getpid())
        return false;
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value.tv_nsec = kEndBoundMs * 1000000L;
    return timer_settime(t->mTimer, 0, &its, nullptr) == 0;
}

// ---- Socket paths a stop removes at once

// The UNIX-domain paths that the clean-up handlers of the signal world's
// read sensors remove, recorded as the sensors take them, so that a stop
// where no loop runs can remove them from the handler without walking the
// world's arrays (which the code it interrupted may be changing). An
// entry's path is written before it is marked used and never changed while
// it is: the handler reads either a whole path or none.
struct StopPath {
    std::atomic<int> mUsed;
    const BkWorld* mWorld;
    const BkSensorRdFd* mSensor;
    char mPath[sizeof(((sockaddr_un*)nullptr)->sun_path) + 1];
};
const int kStopPathNum = 256;
StopPath s_stopPaths[kStopPathNum];
int s_stopPathTop = 0; // entries below it may be used
bool s_stopPathFullSaid = false;

// Only a socket file goes, never what else lies at the path.
void unlinkSocketPath(const char* path) {
    struct stat st;
    if (path[0] != 0 && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
}

void removeStopPaths() {
    for (int i = 0; i < s_stopPathTop && i < kStopPathNum; i++) {
        StopPath& e = s_stopPaths[i];
        if (e.mUsed.load(std::memory_order_acquire) != 0)
            unlinkSocketPath(e.mPath);
    }
}

// ---- The clean stop

[[noreturn]] void stopAtOnce() {
    removeStopPaths();
    _exit(0);
}

// The clean stop from the loop's own code, between its steps: the line,
// the counts the log gates hold, the clean-up handlers, exit. The timer
// stays armed: lines or handlers that block are cut short by its signal,
// whose handler then ends the process at once.
[[noreturn]] void endByStop() {
    const int sig = s_stopDue;
    char name[12];
    snprintf(name, sizeof(name), "%s", bkSigName(sig));
    BKAPPLOG(LOG_CRIT, "BkWorld::sDoCleanUp Caught Signal %s=%d", name, sig);
    BkLogGate::sFlushAll();
    BkWorld* w = g_World;
    if (w != nullptr)
        w->sRunCleanUpHandlers();
    exit(0);
}

// ---- SIGTERM

[[noreturn]] void endByTerm() {
    // The timer stays armed over the counts: a write that blocks is cut
    // short by it.
    BkLogGate::sFlushAll();
    // Delivered with the default action as soon as it is unblocked: at
    // once here, or as the handler that sent it returns.
    signal(SIGTERM, SIG_DFL);
    kill(getpid(), SIGTERM);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    // Not reached unless the signal is blocked for good.
    for (;;)
        pause();
}

void endIfDue() {
    if (s_termDue != 0)
        endByTerm();
    if (s_stopDue != 0)
        endByStop();
}

} // namespace

void bkTermTimerMake() {
    makeEndTimer(&s_termTimer, SIGTERM);
}

void bkStopTimerMake() {
    makeEndTimer(&s_stopTimer, SIGINT);
}

void bkSigLoopBegin() {
    s_loopDepth = s_loopDepth + 1;
}

void bkSigLoopEnd() {
    if (s_loopDepth > 0)
        s_loopDepth = s_loopDepth - 1;
    // Flagged in the loop's last step: it ends here, not by the way out.
    endIfDue();
}

void bkSigWaitBegin() {
    // Flagged in the step just ended.
    endIfDue();
}

void bkSigWaitEnd() {
    // Flagged in the wait, which the signal interrupted.
    endIfDue();
}

void bkStopPathHold(BkSensorRdFd* sensor, const char* path) {
    if (sensor == nullptr || path == nullptr || path[0] == 0 || sensor->mWorld != g_World ||
        g_World == nullptr)
        return;
    for (int i = 0; i < kStopPathNum; i++) {
        StopPath& e = s_stopPaths[i];
        if (e.mUsed.load(std::memory_order_relaxed) != 0)
            continue;
        e.mWorld = sensor->mWorld;
        e.mSensor = sensor;
        snprintf(e.mPath, sizeof(e.mPath), "%s", path);
        if (i >= s_stopPathTop)
            s_stopPathTop = i + 1;
        e.mUsed.store(1, std::memory_order_release);
        return;
    }
    // The clean-up handlers still remove the path where the loop ends the
    // process; only a stop at once leaves it.
    if (!s_stopPathFullSaid) {
        s_stopPathFullSaid = true;
        BKAPPLOG(LOG_MAJ, "socket path %s not recorded for a stop at once: %d recorded already",
                 path, kStopPathNum);
    }
}

void bkStopPathDrop(const BkSensorRdFd* sensor) {
    for (int i = 0; i < s_stopPathTop; i++) {
        StopPath& e = s_stopPaths[i];
        if (e.mUsed.load(std::memory_order_relaxed) != 0 && e.mSensor == sensor)
            e.mUsed.store(0, std::memory_order_release);
    }
    while (s_stopPathTop > 0 &&
           s_stopPaths[s_stopPathTop - 1].mUsed.load(std::memory_order_relaxed) == 0)
        s_stopPathTop--;
}

void bkStopPathDropWorld(const BkWorld* world) {
    for (int i = 0; i < s_stopPathTop; i++) {
        StopPath& e = s_stopPaths[i];
        if (e.mUsed.load(std::memory_order_relaxed) != 0 && e.mWorld == world)
            e.mUsed.store(0, std::memory_order_release);
    }
    while (s_stopPathTop > 0 &&
           s_stopPaths[s_stopPathTop - 1].mUsed.load(std::memory_order_relaxed) == 0)
        s_stopPathTop--;
}

void BkWorld::sRunCleanUpHandlers() {
    // The slot counts are read again after each call: a handler may
    // unregister sensors.
    for (int p = 0; p < 2; p++) {
        for (xui32 i = 0; sRdFdArray[p] != nullptr && i < sRdFdArray[p]->mMaxEleId &&
                          i < sRdFdArray[p]->mMaxEleNum;
             i++) {
            BkSensorRdFdArrayEle* e = sRdFdArray[p]->mArray[i];
            if (e->mIsUsed == uTrue && e->mObj.mHandleCleanRdFd != nullptr)
                e->mObj.mHandleCleanRdFd(this, &e->mObj);
        }
    }
    for (int p = 0; p < 2; p++) {
        for (xui32 i = 0; sWrFdArray[p] != nullptr && i < sWrFdArray[p]->mMaxEleId &&
                          i < sWrFdArray[p]->mMaxEleNum;
             i++) {
            BkSensorWrFdArrayEle* e = sWrFdArray[p]->mArray[i];
            if (e->mIsUsed == uTrue && e->mObj.mHandleCleanWrFd != nullptr)
                e->mObj.mHandleCleanWrFd(this, &e->mObj);
        }
    }
}

void BkWorld::sDoCleanUp(int sig) {
    const int savedErrno = errno;
    if (g_World == nullptr)
        return;
    if (s_loopDepth > 0 && s_stopDue == 0 && armEndTimer(&s_stopTimer)) {
        // The loop stops the process when its step or wait returns, or the
        // timer's SIGINT does, kEndBoundMs from now.
        s_stopDue = sig;
        errno = savedErrno;
        return;
    }
    // No loop to see a flag (start-up, the way out), sent again or by the
    // timer, or no timer: at once, without a line (the code interrupted may
    // be in the log path), the recorded socket paths removed.
    stopAtOnce();
}

void BkWorld::sDoTerminate(int sig) {
    (void)sig;
    const int savedErrno = errno;
    if (s_loopDepth > 0 && s_termDue == 0 && armEndTimer(&s_termTimer)) {
        // The loop ends the process when its step or wait returns, or the
        // timer's SIGTERM does, kEndBoundMs from now.
        s_termDue = 1;
        errno = savedErrno;
        return;
    }
    // No loop to see a flag (start-up, the way out), sent again or by the
    // timer, or no timer: at once, the counts unwritten. The signal stays
    // blocked while this handler runs; the one sent here is delivered with
    // the default action as the handler returns.
    signal(SIGTERM, SIG_DFL);
    kill(getpid(), SIGTERM);
}

// Opens the crash record for appending; a file past the limit is moved to
// ".old" first. Never follows a symbolic link at the record's path.
static int bkOpenCritLog(const char* path, off_t maxSize) {
    for (int round = 0; round < 2; round++) {
        int fd = uLogCreateOpen(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -1;
        }
        if (st.st_size <= maxSize)
            return fd;
        close(fd);
        char old[300];
        snprintf(old, sizeof(old), "%s.old", path);
        unlink(old);
        if (rename(path, old) != 0 && errno != ENOENT)
            return -1;
    }
    return -1;
}

static void bkWriteAll(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += n;
        len -= (size_t)n;
    }
}

void BkWorld::sMakeCore(int sig) {
    char name[12];
    snprintf(name, sizeof(name), "%s", bkSigName(sig));
    BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore Caught Signal %s=%d", name, sig);
    const char* prog = s_stackListProg;
    if (g_World == nullptr) {
        BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore Caught Signal %s=%d. no world object", name, sig);
    } else if (access(prog, R_OK) != 0) {
        if (errno == ENOENT)
            BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore [%s] file not find", prog);
        else
            BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore [%s] file access error %d", prog, errno);
    } else {
        char cmd[256];
        snprintf(cmd, sizeof(cmd), "%s %d", prog, (int)getpid());
        FILE* pp = popen(cmd, "r");
        if (pp == nullptr) {
            BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore not available [%s]", cmd);
        } else {
            // The collected listing keeps what fits in 2048 bytes; the rest
            // is read and dropped so the listing program can finish.
            char listing[2048];
            size_t len = 0;
            listing[0] = '\0';
            bool full = false;
            char line[256];
            while (fgets(line, sizeof(line), pp) != nullptr) {
                if (full)
                    continue;
                int n = snprintf(listing + len, sizeof(listing) - len, "         %s", line);
                if (n < 0 || (size_t)n >= sizeof(listing) - len) {
                    listing[len] = '\0';
                    full = true;
                    continue;
                }
                len += (size_t)n;
            }
            pclose(pp);
            BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore available [%s]", cmd);
            BKAPPLOG(LOG_CRIT, "\n%s", listing);

            timeval now;
            bkClockGetTimeOfDay(&now);
            time_t sec = now.tv_sec;
            struct tm tmv;
            localtime_r(&sec, &tmv);
            char usec[16];
            snprintf(usec, sizeof(usec), "%06ld", (long)now.tv_usec);
            char stamp[64];
            int sl = snprintf(stamp, sizeof(stamp), "%02d%02d_%02d:%02d:%02d.%s\n", tmv.tm_mon + 1,
                              tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, usec);
            int fd = bkOpenCritLog(BK_CRIT_LOG, BK_CRIT_LOG_MAX);
            if (fd < 0) {
                BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore file access error [%s]", BK_CRIT_LOG);
            } else {
                bkWriteAll(fd, stamp, (size_t)sl);
                bkWriteAll(fd, listing, len);
                bkWriteAll(fd, "\n", 1);
                close(fd);
            }
        }
    }
    BKAPPLOG(LOG_CRIT, "BkWorld::sMakeCore set SIG_DFL for Signal %s=%d", name, sig);
    // The signal stays blocked while this handler runs; the one sent here is
    // delivered with the default action as the handler returns.
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
}

namespace {

// The handlers that return leave errno as they found it: they may interrupt
// the loop between a call and the reading of its errno (no signals are held
// around the calls of the loop, accept included).
struct KeepErrno {
    int mSaved = errno;
    ~KeepErrno() { errno = mSaved; }
};

} // namespace

void BkWorld::sDoIgnore(int sig) {
    KeepErrno keep;
    char name[12];
    snprintf(name, sizeof(name), "%s", bkSigName(sig));
    BKAPPLOG(LOG_CRIT, "BkWorld::sDoIgnore Caught Signal %s=%d", name, sig);
    signal(sig, SIG_IGN);
}

void BkWorld::sHandleSignal(int sig) {
    KeepErrno keep;
    BkWorld* w = g_World;
    if (w == nullptr) {
        BKAPPLOG(LOG_CRIT, "BkWorld::sHandleSignal Caught Signal %s=%d. no world object",
                 bkSigName(sig), sig);
        return;
    }
    BkSensorSigArray* arr = w->sSigArray;
    for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
        BkSensorSigArrayEle* e = arr->mArray[i];
        if (e->mIsUsed != uTrue || e->mObj.mSignal != sig)
            continue;
        BK_TRACE_INV(w, LOG_INFO, "SIG[%x] Inv[%d]", BK_PX(&e->mObj), (int)w->sInvNum);
        if (e->mObj.mHandleSig != nullptr)
            e->mObj.mHandleSig(w, &e->mObj);
    }
    w->sIsInvokedSig = 1;
    w->sInvokedSigId = sig;
}

static xui32 s_accumulatedSignals = 0;

BkSensorSig* BkWorld::sRegister(BkSensorSig* sensor) {
    if (sensor == nullptr || sSigArray == nullptr)
        return nullptr;
    xui32 idx = 0;
    BkSensorSig* s = sSigArray->mSet(sensor, nullptr, &idx);
    if (s == nullptr) {
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorSig[%x,%d] sRegister err(%s)", 0, 0, errorData.string);
        return nullptr;
    }
    s->mId = idx;
    for (xui32 i = 0; i < sSigArray->mMaxEleId && i < sSigArray->mMaxEleNum; i++) {
        BkSensorSigArrayEle* e = sSigArray->mArray[i];
        if (e->mIsUsed != uTrue)
            continue;
        s_accumulatedSignals |= 1u << (e->mObj.mSignal % 32);
        signal(e->mObj.mSignal, BkWorld::sHandleSignal);
    }
    sSignals = s_accumulatedSignals;
    return s;
}

void BkWorld::sUnregister(BkSensorSig* sensor) {
    BkSensorSig* found = nullptr;
    if (sSigArray == nullptr || sSigArray->mFind(sensor->mId, &found) != uTrue || found != sensor) {
        if (sSigArray == nullptr)
            genErrSet("Invalid NULL array");
        else if (found != nullptr && found != sensor)
            genErrSet("mArray[%d] is not used", (int)sensor->mId);
        BKAPPLOG(LOG_CRIT, "ERROR:BkSensorSig[%x,%d] sUnregister err(%s)", BK_PX(sensor),
                 (int)sensor->mId, errorData.string);
        return;
    }
    sSigArray->mReset(sensor->mId);
    BKLOG(LOG_INFO, "BkSensorSig[%x,%d] sUnregister", BK_PX(sensor), (int)sensor->mId);
}

BkRtn bkSensorSigOptSetDefault(BkSensorSigOpt* opt) {
    if (opt == nullptr) {
        BKLOG(LOG_MIN, "bkSensorSigOptSetDefault : null input");
        return bkRtn_BADARG;
    }
    opt->mHandleSig = nullptr;
    opt->mSig = 0;
    opt->mUserPtr = nullptr;
    return bkRtn_SUCCESS;
}

BkRtn bkWorldHoldSignals(BkWorld* world) {
    if (world == nullptr) {
        BKLOG(LOG_MIN, "bkWorldHoldSignals : invalid input (%p)", (void*)world);
        return bkRtn_BADARG;
    }
    if (world->sHoldSignals() != uTrue) {
        BKLOG(LOG_MIN, "bkWorldHoldSignals : already holding signal");
        return bkRtn_BADSTATE;
    }
    return bkRtn_SUCCESS;
}

BkRtn bkWorldReleaseSignals(BkWorld* world) {
    if (world == nullptr) {
        BKLOG(LOG_MIN, "bkWorldReleaseSignals : invalid input (%p)", (void*)world);
        return bkRtn_BADARG;
    }
    if (world->sReleaseSignals() != uTrue) {
        BKLOG(LOG_MIN, "bkWorldReleaseSignals : does not have holdSignal()");
        return bkRtn_BADSTATE;
    }
    return bkRtn_SUCCESS;
}

BkRtn bkWorldRegister(BkWorld* world, BkSensorSigOpt* opt, BkSensorSig** newSig) {
    if (world == nullptr || opt == nullptr || newSig == nullptr) {
        BKLOG(LOG_MIN, "bkWorldRegister : invalid input(%p,%p, %p)", (void*)world, (void*)opt,
              (void*)newSig);
        return bkRtn_BADARG;
    }
    if (world != g_World) {
        BKAPPLOG(LOG_MIN, "BkSensorSig must register to Main-World");
        BKLOG(LOG_MIN, "bkWorldRegister : register fail");
        return bkRtn_RLIMIT;
    }
    BkSensorSig s(opt->mHandleSig, opt->mSig, opt->mUserPtr);
    BkSensorSig* r = world->sRegister(&s);
    if (r == nullptr) {
        BKLOG(LOG_MIN, "bkWorldRegister : register fail");
        return bkRtn_RLIMIT;
    }
    *newSig = r;
    return bkRtn_SUCCESS;
}

BkRtn bkWorldUnregister(BkWorld* world, BkSensorSig* sensor) {
    if (world == nullptr || sensor == nullptr) {
        BKLOG(LOG_MIN, "bkWorldUnregister : invalid input(%p,%p)", (void*)world, (void*)sensor);
        return bkRtn_BADARG;
    }
    if (world != g_World) {
        BKAPPLOG(LOG_MIN, "BkSensorSig must register to Main-World");
        return bkRtn_SUCCESS;
    }
    world->sUnregister(sensor);
    return bkRtn_SUCCESS;
}

BkRtn bkSensorSigGetUserPtr(BkSensorSig* sig, void** userPtr) {
    if (sig == nullptr || userPtr == nullptr) {
        BKLOG(LOG_MIN, "bkSensorSigGetUserPtr : invalid input(%p,%p)", (void*)sig, (void*)userPtr);
        return bkRtn_BADARG;
    }
    *userPtr = sig->mUserPtr;
    return bkRtn_SUCCESS;
}

BkRtn bkSensorSigGetSigNum(BkSensorSig* sig, xuc8* sigNum) {
    if (sig == nullptr || sigNum == nullptr) {
        BKLOG(LOG_MIN, "bkSensorSigGetSigNum : invalid input(%p,%p)", (void*)sig, (void*)sigNum);
        return bkRtn_BADARG;
    }
    *sigNum = sig->mSignal;
    return bkRtn_SUCCESS;
}
