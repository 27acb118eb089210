// Signal dispositions of the signal world, in forked children: each child
// creates the first world of its process, so it is that process's signal
// world. The children's log lines go to a file through the TTY destination.
// Log gates whose counts are pending when a running loop ends the process
// write them.
#include "BkCTCP.h"
#include "BkLogGate.h"
#include "BkWorld.h"
#include "ULog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* kOut = "/tmp/bk_sig_child.out";
const char* kCrit = "/tmp/XCRITLOG";
const char* kSockPath = "/tmp/bk_sig_test.sock";

std::string slurp(const char* path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

BkWorld* childWorld() {
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    static char a0[] = "/usr/local/bin/BkSignalTest";
    static char* argv[] = {a0, nullptr};
    BkWorld* w = nullptr;
    if (bkWorldInit(bkWorld_Select, 1, argv, opt, &w) != bkRtn_SUCCESS || g_World != w)
        _exit(90);
    return w;
}

// Runs fn in a child whose stdout (and so its log lines) goes to kOut.
// Returns the wait status.
template <class F> int inChild(F fn, xui32 logLev = LOG_CRIT | LOG_MIN) {
    unlink(kOut);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(kOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        setvbuf(stdout, nullptr, _IONBF, 0);
        g_logLev = LOG_TTY | logLev;
        g_procMask = 0xFFFFFFFF;
        fn();
        _exit(80);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Positions of the texts in out, in order; fails when one is missing or
// out of order.
void expectInOrder(const std::string& out, std::initializer_list<std::string> texts) {
    size_t pos = 0;
    for (const std::string& t : texts) {
        size_t p = out.find(t, pos);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << t << "\n" << out;
        pos = p + t.size();
    }
}

void cleanRd(BkWorld*, BkSensorRdFd* s) {
    printf("clean rd pri%d fd%d\n", (int)s->mPri, (int)s->mFd);
    if (s->mUserPtr != nullptr)
        unlink((const char*)s->mUserPtr);
}
void cleanWr(BkWorld*, BkSensorWrFd* s) {
    printf("clean wr pri%d\n", (int)s->mPri);
}

// A UNIX-domain listener of the connection service at path: a socket path
// that the clean stop removes, however it ends the process.
void listenAt(BkWorld* w, const char* path) {
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    BkCTCPEntity* e = nullptr;
    if (bkCTCPInit(w, bkCTCPEntityNoHead, nullptr, nullptr, nullptr, &o, &e) != bkRtn_SUCCESS)
        _exit(95);
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    so.mForced = uTrue;
    BkCTCPConn* s = nullptr;
    if (bkCTCPInitializeServer(e, const_cast<char*>(path), nullptr, &so, &s) != bkRtn_SUCCESS)
        _exit(96);
}

// Sends the signal its user pointer names from a step of the loop.
void raiseInStep(BkWorld*, BkSensorTimer* t) {
    kill(getpid(), *static_cast<const int*>(t->mUserPtr));
}

} // namespace

// Standard output, a pipe, filled to its last byte.
static void fillStdout() {
    const int fl = fcntl(1, F_GETFL);
    fcntl(1, F_SETFL, fl | O_NONBLOCK);
    char fill[4096] = {};
    for (size_t n = sizeof fill; n > 0;) {
        if (write(1, fill, n) < 0)
            n /= 2;
    }
    fcntl(1, F_SETFL, fl);
}

TEST(SignalNames, Table) {
    char buf[8];
    EXPECT_STREQ(bkSig2Str(26, buf), "VTALRM");
    EXPECT_STREQ(bkSig2Str(20, buf), "UNKNOWN");
    EXPECT_STREQ(bkSig2Str(11, buf), "SEGV");
    EXPECT_STREQ(bkSig2Str(31, buf), "SYS");
    EXPECT_STREQ(bkSig2Str(0, buf), "UNKNOWN");
    EXPECT_STREQ(bkSig2Str(-3, buf), "UNKNOWN");
    EXPECT_STREQ(bkSig2Str(40, nullptr), "UNKNOWN");
}

TEST(SignalExit, InterruptRunsCleanUpHandlersInOrderAndExitsZero) {
    int status = inChild([] {
        BkWorld* w = childWorld();
        int ls = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, kSockPath);
        unlink(kSockPath);
        if (bind(ls, (sockaddr*)&sa, sizeof(sa)) != 0)
            _exit(91);
        int p[2];
        if (pipe(p) != 0)
            _exit(92);
        BkSensorRdFdOpt ro;
        bkSensorRdFdOptSetDefault(&ro);
        ro.mHandleCleanRdFd = cleanRd;
        BkSensorRdFd *r1, *r0, *gone;
        ro.mFd = ls;
        ro.mPri = 1;
        ro.mUserPtr = (void*)kSockPath;
        bkWorldRegister(w, &ro, &r1);
        ro.mFd = p[0];
        ro.mPri = 0;
        ro.mUserPtr = nullptr;
        bkWorldRegister(w, &ro, &r0);
        bkSensorRdFdDisable(r0); // disabled sensors are cleaned too
        ro.mFd = p[1];
        bkWorldRegister(w, &ro, &gone);
        bkWorldUnregister(w, gone);
        BkSensorWrFdOpt wo;
        bkSensorWrFdOptSetDefault(&wo);
        wo.mHandleCleanWrFd = cleanWr;
        wo.mFd = p[1];
        wo.mPri = 0;
        BkSensorWrFd* wr;
        bkWorldRegister(w, &wo, &wr);
        // From a step of the running loop: the loop stops the process.
        static const int sig = SIGINT;
        if (bkWorldAddTimer(w, raiseInStep, 1, 1, const_cast<int*>(&sig)) == nullptr)
            _exit(93);
        bkWorldRun(w);
        _exit(81);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = slurp(kOut);
    expectInOrder(out, {"BkWorld::sDoCleanUp Caught Signal INT=2", "clean rd pri0", "clean rd pri1",
                        "clean wr pri0"});
    EXPECT_EQ(out.find("clean rd pri0", out.find("clean rd pri0") + 1), std::string::npos) << out;
    EXPECT_NE(access(kSockPath, F_OK), 0);
}

TEST(SignalExit, TerminateEndsBySignalWithoutLine) {
    int status = inChild([] {
        childWorld();
        printf("ready\n");
        kill(getpid(), SIGTERM);
        _exit(81);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    std::string out = slurp(kOut);
    std::string after = out.substr(out.find("ready"));
    EXPECT_EQ(after, "ready\n");
}

namespace {

void gateCount(void*, const BkLogGateCount& c) {
    printf("gate count %u\n", c.mLeftOut);
}

} // namespace

// A count a log gate still holds is written when a running loop ends the
// process: on HUP or INT after the caught-signal line and before the
// sensors' clean-up, on TERM alone. Where no loop runs the process ends at
// once without any line, the count dropped: HUP and INT with status 0 and
// the socket paths removed, TERM by the signal with the paths left.
TEST(SignalExit, PendingGateCountsAreWrittenAtTheEnd) {
    struct Case {
        int sig;
        bool inLoop;
    } cases[] = {{SIGHUP, true},  {SIGINT, true},  {SIGTERM, true},
                 {SIGHUP, false}, {SIGINT, false}, {SIGTERM, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(bkSig2Str(c.sig, nullptr)) +
                     (c.inLoop ? " in a loop" : " no loop"));
        unlink(kSockPath);
        int status = inChild([&c] {
            BkWorld* w = childWorld();
            listenAt(w, kSockPath);
            int p[2];
            if (pipe(p) != 0)
                _exit(92);
            BkSensorRdFdOpt ro;
            bkSensorRdFdOptSetDefault(&ro);
            ro.mHandleCleanRdFd = cleanRd;
            ro.mFd = p[0];
            BkSensorRdFd* r;
            bkWorldRegister(w, &ro, &r);
            BkLogGate* quiet = new BkLogGate(gateCount, nullptr, w);
            BkLogGate* counting = new BkLogGate(gateCount, nullptr, w);
            quiet->mPass();
            for (int i = 0; i < 4; i++)
                counting->mPass();
            printf("ready\n");
            if (c.inLoop) {
                if (bkWorldAddTimer(w, raiseInStep, 1, 1, const_cast<int*>(&c.sig)) == nullptr)
                    _exit(93);
                bkWorldRun(w);
            } else {
                kill(getpid(), c.sig);
            }
            _exit(81);
        });
        std::string out = slurp(kOut);
        std::string after = out.substr(out.find("ready"));
        const bool stop = c.sig != SIGTERM;
        if (stop) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_NE(access(kSockPath, F_OK), 0) << "the socket's path stays";
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.sig);
            EXPECT_EQ(access(kSockPath, F_OK), 0) << "the socket's path goes";
        }
        if (!c.inLoop)
            EXPECT_EQ(after, "ready\n");
        else if (stop)
            expectInOrder(after, {std::string("BkWorld::sDoCleanUp Caught Signal ") +
                                      bkSig2Str(c.sig, nullptr),
                                  "gate count 3\n", "clean rd"});
        else
            EXPECT_EQ(after, "ready\ngate count 3\n");
        EXPECT_EQ(out.find("gate count", out.find("gate count") + 1), std::string::npos) << out;
    }
    unlink(kSockPath);
}

TEST(SignalExit, PipeLoggedOnceAndSurvived) {
    int status = inChild([] {
        childWorld();
        kill(getpid(), SIGPIPE);
        kill(getpid(), SIGPIPE);
        kill(getpid(), SIGPIPE);
        printf("alive\n");
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    std::string out = slurp(kOut);
    std::string line = "BkWorld::sDoIgnore Caught Signal PIPE=13";
    size_t p = out.find(line);
    ASSERT_NE(p, std::string::npos) << out;
    EXPECT_EQ(out.find(line, p + 1), std::string::npos) << out;
    EXPECT_NE(out.find("alive"), std::string::npos);
}

namespace {

void writeLister(const char* path, int lines) {
    std::ofstream f(path);
    f << "#!/bin/sh\n";
    f << "echo \"Thread 1 of pid $1\"\n";
    f << "i=0; while [ $i -lt " << lines
      << " ]; do echo \"#$i  0x00000000004005d4 in frame_$i ()\"; i=$((i+1)); done\n";
    f.close();
    chmod(path, 0755);
}

int crashChild(const char* lister) {
    return inChild([lister] {
        childWorld();
        bkWorldSetStackListProg(lister);
        kill(getpid(), SIGSEGV);
        _exit(81);
    });
}

} // namespace

TEST(SignalCrash, WithoutListingProgramNoRecord) {
    unlink(kCrit);
    int status = crashChild("/nonexistent/pstack");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string out = slurp(kOut);
    expectInOrder(out, {"BkWorld::sMakeCore Caught Signal SEGV=11",
                        "BkWorld::sMakeCore [/nonexistent/pstack] file not find",
                        "BkWorld::sMakeCore set SIG_DFL for Signal SEGV=11"});
    EXPECT_NE(access(kCrit, F_OK), 0);
}

TEST(SignalCrash, WithListingAppendsFormattedRecord) {
    unlink(kCrit);
    const char* lister = "/tmp/bk_fake_pstack";
    writeLister(lister, 2);
    for (int round = 0; round < 2; round++) {
        int status = crashChild(lister);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
    std::string out = slurp(kOut);
    expectInOrder(out, {"BkWorld::sMakeCore Caught Signal SEGV=11",
                        "BkWorld::sMakeCore available [/tmp/bk_fake_pstack ",
                        "         #1  0x00000000004005d4 in frame_1 ()",
                        "BkWorld::sMakeCore set SIG_DFL for Signal SEGV=11"});
    // Made with the system's file mode (owner and group), whatever the umask.
    struct stat cst;
    ASSERT_EQ(stat(kCrit, &cst), 0);
    EXPECT_EQ(cst.st_mode & 07777, 0640u);
    std::string rec = slurp(kCrit);
    std::regex one("[0-9]{4}_[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\n"
                   "         Thread 1 of pid [0-9]+\n"
                   "         #0  0x00000000004005d4 in frame_0 \\(\\)\n"
                   "         #1  0x00000000004005d4 in frame_1 \\(\\)\n"
                   "\n");
    std::string two = "(" +
                      std::string("[0-9]{4}_[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\n"
                                  "         Thread 1 of pid [0-9]+\n"
                                  "         #0  0x00000000004005d4 in frame_0 \\(\\)\n"
                                  "         #1  0x00000000004005d4 in frame_1 \\(\\)\n"
                                  "\n") +
                      "){2}";
    EXPECT_TRUE(std::regex_match(rec, std::regex(two))) << rec;
}

TEST(SignalCrash, LongListingIsCutAndOversizedRecordMovedAside) {
    const char* lister = "/tmp/bk_fake_pstack_long";
    writeLister(lister, 200); // far beyond the 2048-byte collected listing
    {
        int fd = open(kCrit, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, 10000001), 0);
        close(fd);
    }
    unlink("/tmp/XCRITLOG.old");
    int status = crashChild(lister);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    struct stat st;
    ASSERT_EQ(stat("/tmp/XCRITLOG.old", &st), 0);
    EXPECT_EQ(st.st_size, 10000001);
    std::string rec = slurp(kCrit);
    EXPECT_LE(rec.size(), 20u + 2048u);
    EXPECT_GT(rec.size(), 1000u);
    EXPECT_EQ(rec.substr(rec.size() - 3), ")\n\n") << rec;
}

TEST(SignalCrash, RecordPathSymlinkIsNotFollowed) {
    const char* lister = "/tmp/bk_fake_pstack";
    writeLister(lister, 1);
    unlink(kCrit);
    unlink("/tmp/bk_crit_target");
    ASSERT_EQ(symlink("/tmp/bk_crit_target", kCrit), 0);
    int status = crashChild(lister);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(access("/tmp/bk_crit_target", F_OK), 0);
    EXPECT_NE(slurp(kOut).find("BkWorld::sMakeCore file access error [/tmp/XCRITLOG]"),
              std::string::npos);
    unlink(kCrit);
}

TEST(SignalHold, HoldReleaseStatesAndEarlierMaskKept) {
    int status = inChild([] {
        BkWorld* w = childWorld();
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGUSR1);
        sigprocmask(SIG_BLOCK, &s, nullptr);
        int r[4] = {bkWorldHoldSignals(w), bkWorldHoldSignals(w), bkWorldReleaseSignals(w),
                    bkWorldReleaseSignals(w)};
        if (r[0] != 0 || r[1] != 4 || r[2] != 0 || r[3] != 4)
            _exit(1);
        sigset_t cur;
        sigprocmask(SIG_BLOCK, nullptr, &cur);
        if (!sigismember(&cur, SIGUSR1) || sigismember(&cur, SIGINT))
            _exit(2);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(slurp(kOut).find("bkWorldHoldSignals : already holding signal"), std::string::npos);
}

namespace {
void sigSensor(BkWorld*, BkSensorSig* s) {
    char line[32];
    int n = snprintf(line, sizeof(line), "sig sensor %u\n", (unsigned)s->mId);
    if (write(1, line, (size_t)n) < 0) {
    }
}
} // namespace

TEST(SignalSensor, BothSensorsRunInSlotOrderAndOnlySignalWorldTakesThem) {
    int status = inChild([] {
        BkWorld* w = childWorld();
        BkSensorSigOpt o;
        bkSensorSigOptSetDefault(&o);
        o.mHandleSig = sigSensor;
        o.mSig = SIGUSR2;
        BkSensorSig *a, *b, *c;
        if (bkWorldRegister(w, &o, &a) != 0 || bkWorldRegister(w, &o, &b) != 0)
            _exit(1);
        BkWorldOpt opt;
        bkWorldOptSetDefault(bkWorld_Select, &opt);
        static char a0[] = "x";
        static char* argv[] = {a0, nullptr};
        BkWorld* other = nullptr;
        bkWorldInit(bkWorld_Select, 1, argv, opt, &other);
        if (bkWorldRegister(other, &o, &c) != 3)
            _exit(2);
        kill(getpid(), SIGUSR2);
        if (w->sIsInvokedSig != 1 || w->sInvokedSigId != SIGUSR2)
            _exit(3);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = slurp(kOut);
    expectInOrder(out, {"BkSensorSig must register to Main-World", "sig sensor 0", "sig sensor 1"});
}

namespace {
void sigSensorSetsErrno(BkWorld*, BkSensorSig*) {
    errno = EIO;
}
} // namespace

// No signals are held around the loop's calls, so the handlers that return
// leave errno as they found it: a caller reading a call's errno after a
// signal (a sensor that changes errno, a logged SIGPIPE) reads the call's.
TEST(SignalSensor, HandlersKeepTheInterruptedErrno) {
    int status = inChild([] {
        BkWorld* w = childWorld();
        BkSensorSigOpt o;
        bkSensorSigOptSetDefault(&o);
        o.mHandleSig = sigSensorSetsErrno;
        o.mSig = SIGUSR2;
        BkSensorSig* s = nullptr;
        if (bkWorldRegister(w, &o, &s) != 0)
            _exit(1);
        errno = ENOENT;
        kill(getpid(), SIGUSR2);
        if (errno != ENOENT)
            _exit(2);
        errno = EAGAIN;
        kill(getpid(), SIGPIPE); // logged by its handler
        if (errno != EAGAIN)
            _exit(3);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Logs hard: most of the time the loop is in the log path (the time of day,
// the line's text, the write), the place where the C library's locks are.
void logHard(BkWorld*, BkSensorTimer*) {
    for (int i = 0; i < 50; i++)
        ULOG(LOG_CRIT, LOG_APP, "busy line %d of a loop that logs hard", i);
}

// Reads the local time hard without logging: most of the time the C
// library's time-zone lock is held, and the log's text of the second is
// old, so that a count line written from a handler would take that lock.
void timeHard(BkWorld*, BkSensorTimer*) {
    for (int i = 0; i < 2000; i++) {
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
    }
}

// A count line through the log, as the system's owners write theirs.
void gateCountLogged(void*, const BkLogGateCount& c) {
    ULOG(LOG_CRIT, LOG_APP, "gate count %u", c.mLeftOut);
}

// The child's end, waited for with a generous bound: -1 when it did not end.
int endOf(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 30000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The process state letter of /proc/<pid>/stat ('S': asleep in a system
// call).
char procState(pid_t pid) {
    std::string s = slurp(("/proc/" + std::to_string(pid) + "/stat").c_str());
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : '?';
}

// User and system clock ticks of a process so far.
long cpuTicks(pid_t pid) {
    std::string s = slurp(("/proc/" + std::to_string(pid) + "/stat").c_str());
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::istringstream in(s.substr(p + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
        if (i == 14)
            utime = atol(f.c_str());
        if (i == 15)
            stime = atol(f.c_str());
    }
    return utime + stime;
}

} // namespace

namespace {

// Where a child is when its signal comes.
enum class Where {
    InLoop,  // its loop runs: the count is written, by the loop's own code
    StartUp, // no loop has run yet: no line at all
    WayOut,  // its loop has returned: no line at all
};

// Ends the loop that runs it: the way out.
void stopRun(BkWorld* w, BkSensorTimer*) {
    Boolean* running = nullptr;
    if (bkWorldGetRunningFlag(w, &running) == bkRtn_SUCCESS && running != nullptr)
        *running = uFalse;
}

// The child's end and how long it took from the signal.
struct Ended {
    int status = -1; // -1: it did not end
    long ms = 0;
};

Ended endAfterSignal(pid_t pid, int sig) {
    const auto t0 = std::chrono::steady_clock::now();
    if (kill(pid, sig) != 0)
        return Ended{};
    Ended e;
    e.status = endOf(pid);
    e.ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
               .count();
    return e;
}

// What the children of a case do where their signal comes, and how many.
struct ChildCase {
    Where where;
    BkWorldType type;
    BkSensorHandleTimer work; // null: asleep
    int times;
};

// The n-th child of c, for the trace.
std::string childLabel(const ChildCase& c, int n) {
    return std::string(c.where == Where::InLoop    ? "in the loop "
                       : c.where == Where::StartUp ? "at start-up "
                                                   : "on the way out ") +
           std::to_string((int)c.type) +
           (c.work == logHard    ? " logging "
            : c.work == timeHard ? " reading the time "
                                 : " asleep ") +
           std::to_string(n);
}

// Forks the n-th child of c, its output to kOut, a log gate's count
// pending and, unless listenPath is null, a UNIX-domain listener there;
// sends it sig once it is where c puts it and waits for its end.
void runChild(const ChildCase& c, int n, int sig, const char* listenPath, Ended* e) {
    const bool busy = c.work != nullptr;
    unlink(kOut);
    if (listenPath != nullptr)
        unlink(listenPath);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    const time_t forked = time(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = open(kOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        setvbuf(stdout, nullptr, _IONBF, 0);
        // Outside a loop the child writes no line of its own until it is
        // ready (levels off): the log has no text of a second, so a line
        // written from the handler would read the local time first.
        const xui32 levels = LOG_CRIT | LOG_MIN;
        g_logLev = LOG_TTY | (c.where == Where::InLoop ? levels : 0);
        g_procMask = 0xFFFFFFFF;
        BkWorldOpt opt;
        bkWorldOptSetDefault(c.type, &opt);
        static char a0[] = "/usr/local/bin/BkSignalTest";
        static char* argv[] = {a0, nullptr};
        BkWorld* w = nullptr;
        if (bkWorldInit(c.type, 1, argv, opt, &w) != bkRtn_SUCCESS || g_World != w)
            _exit(90);
        if (listenPath != nullptr)
            listenAt(w, listenPath);
        BkLogGate* counting = new BkLogGate(gateCountLogged, nullptr, nullptr);
        for (int i = 0; i < 4; i++)
            counting->mPass();
        if (c.where == Where::InLoop) {
            if (busy && bkWorldAddTimer(w, c.work, 1, 0, nullptr) == nullptr)
                _exit(91);
            if (write(ready[1], "r", 1) != 1)
                _exit(92);
            bkWorldRun(w);
            _exit(81);
        }
        if (c.where == Where::WayOut) {
            if (bkWorldAddTimer(w, stopRun, 1, 1, nullptr) == nullptr)
                _exit(93);
            bkWorldRun(w);
        }
        g_logLev = LOG_TTY | levels;
        if (write(ready[1], "r", 1) != 1)
            _exit(92);
        for (;;) {
            if (busy)
                c.work(w, nullptr);
            else
                pause();
        }
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    if (listenPath != nullptr) {
        ASSERT_EQ(access(listenPath, F_OK), 0) << "no listener";
    }
    if (c.work == logHard) {
        // A different amount logged each time: the signal lands at another
        // point of the log path.
        const off_t mark = 4000 + 1777 * n;
        struct stat st;
        for (int i = 0; i < 20000 && (stat(kOut, &st) != 0 || st.st_size < mark); i++)
            usleep(100);
    } else if (busy) {
        // Reading the time; in a loop, in a second after the one of its
        // last line (the log's text of the second is old).
        auto oldSecond = [&] { return c.where != Where::InLoop || time(nullptr) > forked; };
        for (int i = 0; i < 30000 && (cpuTicks(pid) < 2 + n % 4 || !oldSecond()); i++)
            usleep(100);
    } else {
        for (int i = 0; i < 20000 && procState(pid) != 'S'; i++)
            usleep(100);
    }
    *e = endAfterSignal(pid, sig);
    ASSERT_NE(e->status, -1) << "the process did not end";
}

} // namespace

// SIGTERM, many times, to a child with a log gate's count pending: in a
// running loop of every kind, at start-up before any loop and on the way
// out after it. The child logs hard (the signal lands in the log path, at
// whatever point, across second boundaries), reads the local time hard
// (the time-zone lock held where the signal lands, the log's text of the
// second old or not yet made) or sleeps (in its loop's wait with nothing
// due for hours, or in a system call). Each ends by the signal and none
// hangs; in a loop the count is written once, elsewhere the process ends
// without a line.
TEST(SignalExit, TerminateEndsTheProcessWhateverItInterrupted) {
    const ChildCase cases[] = {{Where::InLoop, bkWorld_Select, logHard, 10},
                               {Where::InLoop, bkWorld_Poll, logHard, 10},
                               {Where::InLoop, bkWorld_DevPoll, logHard, 10},
                               {Where::InLoop, bkWorld_Select, timeHard, 3},
                               {Where::InLoop, bkWorld_DevPoll, timeHard, 2},
                               {Where::InLoop, bkWorld_Select, nullptr, 2},
                               {Where::InLoop, bkWorld_Poll, nullptr, 2},
                               {Where::InLoop, bkWorld_DevPoll, nullptr, 2},
                               {Where::StartUp, bkWorld_Select, timeHard, 10},
                               {Where::StartUp, bkWorld_Select, logHard, 4},
                               {Where::StartUp, bkWorld_Select, nullptr, 2},
                               {Where::WayOut, bkWorld_DevPoll, timeHard, 4}};
    for (const ChildCase& c : cases) {
        for (int n = 0; n < c.times; n++) {
            SCOPED_TRACE(childLabel(c, n));
            Ended e;
            ASSERT_NO_FATAL_FAILURE(runChild(c, n, SIGTERM, nullptr, &e));
            ASSERT_TRUE(WIFSIGNALED(e.status)) << e.status;
            EXPECT_EQ(WTERMSIG(e.status), SIGTERM);
            const std::string out = slurp(kOut);
            if (c.where == Where::InLoop) {
                const size_t at = out.find("gate count 3");
                EXPECT_NE(at, std::string::npos);
                EXPECT_EQ(out.find("gate count", at + 1), std::string::npos);
            } else {
                EXPECT_EQ(out.find("gate count"), std::string::npos) << "a line after the signal";
            }
        }
    }
}

namespace {

int s_stuck[2] = {-1, -1};

// A step blocked in a system call (a database host that does not answer a
// synchronous query, a peer that sends nothing on a blocking read).
void readBlocked(BkWorld*, BkSensorTimer*) {
    char c;
    (void)!read(s_stuck[0], &c, 1);
}

} // namespace

// One SIGTERM to a loop whose step is blocked in a system call ends the
// process at once by the signal, as the default action did.
TEST(SignalExit, TerminateEndsALoopWhoseStepIsBlocked) {
    ASSERT_EQ(pipe(s_stuck), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        BkWorldOpt opt;
        bkWorldOptSetDefault(bkWorld_DevPoll, &opt);
        static char a0[] = "/usr/local/bin/BkSignalTest";
        static char* argv[] = {a0, nullptr};
        BkWorld* w = nullptr;
        if (bkWorldInit(bkWorld_DevPoll, 1, argv, opt, &w) != bkRtn_SUCCESS)
            _exit(90);
        if (bkWorldAddTimer(w, readBlocked, 1, 0, nullptr) == nullptr)
            _exit(91);
        if (write(ready[1], "r", 1) != 1)
            _exit(92);
        bkWorldRun(w);
        _exit(81);
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    // Asleep in the step's read.
    for (int i = 0; i < 20000 && procState(pid) != 'S'; i++)
        usleep(100);
    usleep(50000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; i++) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            usleep(1000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "one SIGTERM did not end the process in 3 s";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// SIGTERM to a loop asleep in its wait, whose log goes to a pipe that no
// one reads and that is full (a stalled log reader): the count the loop
// writes on its way out blocks, and the timer set by the signal ends the
// process by the signal all the same.
TEST(SignalExit, TerminateEndsALoopWhoseCountsCannotBeWritten) {
    int logPipe[2];
    ASSERT_EQ(pipe(logPipe), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(logPipe[0]);
        dup2(logPipe[1], 1);
        close(logPipe[1]);
        setvbuf(stdout, nullptr, _IONBF, 0);
        g_logLev = LOG_TTY | LOG_CRIT;
        g_procMask = 0xFFFFFFFF;
        BkWorldOpt opt;
        bkWorldOptSetDefault(bkWorld_Select, &opt);
        static char a0[] = "/usr/local/bin/BkSignalTest";
        static char* argv[] = {a0, nullptr};
        BkWorld* w = nullptr;
        if (bkWorldInit(bkWorld_Select, 1, argv, opt, &w) != bkRtn_SUCCESS)
            _exit(90);
        BkLogGate* counting = new BkLogGate(gateCountLogged, nullptr, nullptr);
        for (int i = 0; i < 4; i++)
            counting->mPass();
        // The log's next write blocks.
        fillStdout();
        if (write(ready[1], "r", 1) != 1)
            _exit(92);
        bkWorldRun(w);
        _exit(81);
    }
    close(ready[1]);
    close(logPipe[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    // Asleep in the loop's wait.
    for (int i = 0; i < 20000 && procState(pid) != 'S'; i++)
        usleep(100);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = endOf(pid);
    close(logPipe[0]);
    ASSERT_NE(status, -1) << "the process did not end";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The clean stop, many times, to a child with a log gate's count pending
// and a UNIX-domain listener: SIGINT and SIGHUP in a running loop of every
// kind, at start-up before any loop and on the way out after it, while the
// child logs hard, reads the local time hard or sleeps (as for SIGTERM
// above). Each ends with status 0 and the listener's path removed, and none
// hangs; in a loop the caught-signal line and the count are written once,
// elsewhere the process ends without a line.
TEST(SignalExit, StopEndsTheProcessWhateverItInterrupted) {
    const ChildCase cases[] = {{Where::InLoop, bkWorld_Select, logHard, 6},
                               {Where::InLoop, bkWorld_Poll, logHard, 4},
                               {Where::InLoop, bkWorld_DevPoll, logHard, 4},
                               {Where::InLoop, bkWorld_Select, timeHard, 2},
                               {Where::InLoop, bkWorld_DevPoll, timeHard, 2},
                               {Where::InLoop, bkWorld_Select, nullptr, 2},
                               {Where::InLoop, bkWorld_Poll, nullptr, 2},
                               {Where::InLoop, bkWorld_DevPoll, nullptr, 2},
                               {Where::StartUp, bkWorld_Select, timeHard, 10},
                               {Where::StartUp, bkWorld_Select, logHard, 4},
                               {Where::StartUp, bkWorld_Select, nullptr, 2},
                               {Where::WayOut, bkWorld_DevPoll, timeHard, 4}};
    long slowest = 0;
    for (const ChildCase& c : cases) {
        for (int n = 0; n < c.times; n++) {
            // Both signals at every place.
            const int sig = n % 2 == 0 ? SIGINT : SIGHUP;
            SCOPED_TRACE(std::string(bkSig2Str(sig, nullptr)) + " " + childLabel(c, n));
            Ended e;
            ASSERT_NO_FATAL_FAILURE(runChild(c, n, sig, kSockPath, &e));
            slowest = std::max(slowest, e.ms);
            ASSERT_TRUE(WIFEXITED(e.status)) << e.status;
            EXPECT_EQ(WEXITSTATUS(e.status), 0);
            EXPECT_NE(access(kSockPath, F_OK), 0) << "the listener's path stays";
            const std::string out = slurp(kOut);
            const std::string caught =
                std::string("BkWorld::sDoCleanUp Caught Signal ") + bkSig2Str(sig, nullptr);
            if (c.where == Where::InLoop) {
                expectInOrder(out, {caught, "gate count 3"});
                const size_t at = out.find("gate count 3");
                EXPECT_EQ(out.find("gate count", at + 1), std::string::npos);
            } else {
                EXPECT_EQ(out.find("gate count"), std::string::npos) << "a line after the signal";
                EXPECT_EQ(out.find(caught), std::string::npos) << "a line after the signal";
            }
        }
    }
    printf("slowest end after the signal: %ld ms\n", slowest);
}

namespace {

void readStuck(BkWorld*, BkSensorTimer*) {
    char c;
    (void)!read(s_stuck[0], &c, 1);
}

} // namespace

// The clean stop to a loop that does not come back in time: a step blocked
// in a system call (SIGINT), or a log that cannot be written, its pipe full
// and unread (SIGHUP). The timer set by the signal ends the process all the
// same, with status 0 and the socket path removed.
TEST(SignalExit, StopEndsALoopThatDoesNotComeBack) {
    struct Case {
        const char* name;
        int sig;
        bool stuckStep; // else the log is stuck
    } cases[] = {{"a step blocked", SIGINT, true}, {"a log that blocks", SIGHUP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kSockPath);
        if (s_stuck[0] < 0) {
            ASSERT_EQ(pipe(s_stuck), 0);
        }
        int logPipe[2];
        ASSERT_EQ(pipe(logPipe), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(logPipe[0]);
            dup2(logPipe[1], 1);
            close(logPipe[1]);
            setvbuf(stdout, nullptr, _IONBF, 0);
            g_logLev = LOG_TTY | LOG_CRIT;
            g_procMask = 0xFFFFFFFF;
            BkWorld* w = childWorld();
            listenAt(w, kSockPath);
            if (c.stuckStep) {
                if (bkWorldAddTimer(w, readStuck, 1, 0, nullptr) == nullptr)
                    _exit(91);
            } else {
                // The log's next write blocks.
                fillStdout();
            }
            if (write(ready[1], "r", 1) != 1)
                _exit(92);
            bkWorldRun(w);
            _exit(81);
        }
        close(ready[1]);
        close(logPipe[1]);
        char r = 0;
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        close(ready[0]);
        // Asleep in the step's read or in the loop's wait.
        for (int i = 0; i < 20000 && procState(pid) != 'S'; i++)
            usleep(100);
        const Ended e = endAfterSignal(pid, c.sig);
        close(logPipe[0]);
        ASSERT_NE(e.status, -1) << "the process did not end";
        ASSERT_TRUE(WIFEXITED(e.status)) << e.status;
        EXPECT_EQ(WEXITSTATUS(e.status), 0);
        EXPECT_NE(access(kSockPath, F_OK), 0) << "the listener's path stays";
        printf("%s: ended %ld ms after the signal\n", c.name, e.ms);
    }
}
