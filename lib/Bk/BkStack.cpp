// Stack-trace dumps through gdb or dbx run against the calling process.
#include "BkStack.h"
#include "BkLog.h"

#include "ULog.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Dumps the stack, or writes a core file, of the running process by starting gdb or dbx as a child
// that attaches to this process's own pid. A BkStackTrace holds the executable path worked out
// from argv[0]; the plain functions at the end check their pointers and forward to it. Each dump
// probes for the debugger, hands it a command script (gdb through a temporary file, dbx through a
// pipe), collects its output in a temporary file and copies that to the log. The caller is blocked
// until the debugger exits. The two program names are shared by all objects.
static char s_gdbProg[256] = "gdb";
static char s_dbxProg[256] = "dbx";

// A null name restores the default. Names longer than 255 characters are cut. The name goes to
// execvp, so a bare one is searched in PATH.
void bkStackTraceSetDebuggers(const char* gdbProg, const char* dbxProg) {
    snprintf(s_gdbProg, sizeof s_gdbProg, "%s", gdbProg != nullptr ? gdbProg : "gdb");
    snprintf(s_dbxProg, sizeof s_dbxProg, "%s", dbxProg != nullptr ? dbxProg : "dbx");
}

// The gdb stack commands: 14 up, 12 info args, 12 info locals; the text ends
// with one byte 0x04 after the last newline (338 characters).
static void bkStackGdbText(char* buf, size_t len) {
    // The traced process is waiting in waitpid below bkStackRun, so the innermost frames belong to
    // the dump itself; three ups pass some of them before arguments and locals are printed.
    std::string t = "where\ninfo threads\nup\nup\nup\ninfo args\ninfo locals\n";
    // 3 ups above and 11 here give the 14, and 50 + 11 * 25 + 13 characters make the 338.
    for (int i = 0; i < 11; i++)
        t += "up\ninfo args\ninfo locals\n";
    t += "detach\nquit\n\x04";
    snprintf(buf, len, "%s", t.c_str());
}

// The same walk in dbx's commands: 14 ups, 12 pairs of frame and dump, 35 + 11 * 14 + 12 = 201
// characters in all.
static void bkStackDbxText(char* buf, size_t len) {
    std::string t = "whereami\nwhere\nup\nup\nup\nframe\ndump\n";
    for (int i = 0; i < 11; i++)
        t += "up\nframe\ndump\n";
    t += "detach\nexit\n";
    snprintf(buf, len, "%s", t.c_str());
}

// A private temporary file "<prefix>.<pid>.XXXXXX"; -1 on failure.
static int bkStackTempFile(const char* prefix, char* name, size_t len) {
    // mkstemp needs the six X at the very end and replaces them in place, so a template cut by a
    // short buffer would fail. "/tmp/bkgdbcmd" with a ten-digit pid takes 31 characters plus the
    // zero byte.
    snprintf(name, len, "%s.%d.XXXXXX", prefix, (int)getpid());
    return mkstemp(name);
}

// Runs argv[0] with the given standard input (-1: /dev/null) and with
// standard output and error on outFd (-1: /dev/null). The exit status, 128 +
// the signal for a killed program, 127 when it could not be started.
static int bkStackRun(char* const argv[], int inFd, int outFd) {
    // Close-on-exec keeps this descriptor out of the debugger; copies made by dup2 do not carry
    // the flag.
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        // close may overwrite errno, from which executeGDB reports the failure.
        int err = errno;
        if (nullFd >= 0)
            close(nullFd);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        int in = inFd >= 0 ? inFd : nullFd;
        int out = outFd >= 0 ? outFd : nullFd;
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(argv[0], argv);
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which must not run or be flushed twice.
        _exit(127);
    }
    if (nullFd >= 0)
        close(nullFd);
    int status = 0;
    // A handled signal can end waitpid with EINTR while the child still runs, so the wait is taken
    // up again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A debugger killed by signal 9 gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The program's command line as the log shows it.
static std::string bkStackShow(char* const argv[]) {
    std::string s;
    for (int i = 0; argv[i] != nullptr; i++) {
        if (i)
            s += ' ';
        s += argv[i];
    }
    return s;
}

// A missing program comes back from bkStackRun as 127 and so gives uFalse. The answer is not
// remembered: each call starts a process.
static Boolean bkStackHaveGdb() {
    char help[] = "-help";
    char* const argv[] = {s_gdbProg, help, nullptr};
    return bkStackRun(argv, -1, -1) == 0 ? uTrue : uFalse;
}

static Boolean bkStackHaveDbx() {
    char c[] = "-c", quit[] = "quit";
    char* const argv[] = {s_dbxProg, c, quit, nullptr};
    return bkStackRun(argv, -1, -1) == 0 ? uTrue : uFalse;
}

// An empty mExecutableFileName is the mark of failure that create and the log dumps test.
BkStackTrace::BkStackTrace(int argc, char** argv) {
    mExecutableFileName[0] = '\0';
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0')
        return;
    const char* a0 = argv[0];
    int n;
    if (a0[0] == '/') {
        n = snprintf(mExecutableFileName, sizeof mExecutableFileName, "%s", a0);
    } else {
        // A relative name is joined to the directory of this moment, so the object must be made
        // before the process changes directory: "./app" in /srv becomes "/srv/./app". If the
        // directory does not fit, getcwd fails and the name stays empty.
        char cwd[256];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return;
        n = snprintf(mExecutableFileName, sizeof mExecutableFileName, "%s/%s", cwd, a0);
    }
    // A cut path would name another file: keep none.
    if (n < 0 || (size_t)n >= sizeof mExecutableFileName)
        mExecutableFileName[0] = '\0';
}

// Gives nullptr both when memory is short and when argv yields no usable path. The caller owns the
// object.
BkStackTrace* BkStackTrace::create(int argc, char** argv) {
    BkStackTrace* st = new (std::nothrow) BkStackTrace(argc, argv);
    if (st == nullptr)
        return nullptr;
    if (st->mExecutableFileName[0] == '\0') {
        delete st;
        return nullptr;
    }
    BKAPPLOG(LOG_CRIT, "BkStackTrace::create: initialize OK! exec[%s]", st->mExecutableFileName);
    return st;
}

Boolean BkStackTrace::chmodFile(const char* file, mode_t mode) {
    if (chmod(file, mode) != 0) {
        // Taken before logging, which may change errno.
        int err = errno;
        BKAPPLOG(LOG_CRIT, "chmodFile: chmod file(%s) fail. err=%d(%s)", file, err, strerror(err));
        return uFalse;
    }
    return uTrue;
}

Boolean BkStackTrace::deleteFile(const char* file) {
    if (file == nullptr)
        return uFalse;
    // As "rm -f": a file that is not there is no failure.
    if (unlink(file) != 0 && errno != ENOENT) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "deleteFile: rm: file(%s) fail. err=%d(%s)", file, err, strerror(err));
        return uFalse;
    }
    return uTrue;
}

Boolean BkStackTrace::dumpLogFromLogFile(const char* file) {
    FILE* fp = fopen(file, "r");
    if (fp == nullptr) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: fopen: log file(%s) fail. err=%d(%s)", file, err,
                 strerror(err));
        return uFalse;
    }
    BKAPPLOG(
        LOG_CRIT,
        "dumpLogFromLogFile: start dump logfile=%s ====================================", file);
    // fgets takes at most 1023 characters at a time: a line of 1500 becomes two log entries, of
    // 1023 and 477 characters.
    char line[1024];
    while (fgets(line, sizeof line, fp) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        // Debugger output may contain percent signs, so it is passed as an argument and not as the
        // format.
        BKAPPLOG(LOG_CRIT, "%s", line);
    }
    fclose(fp);
    BKAPPLOG(LOG_CRIT,
             "dumpLogFromLogFile: end dump logfile=%s ====================================", file);
    return uTrue;
}

// Both temporary files live only for this call: a return after one was made deletes it first.
// Success means that gdb ended with status 0, not that each command worked.
BkRtn BkStackTrace::executeGDB(const char* batchcommand) {
    BKAPPLOG(LOG_CRIT, "executeGDB: start batchcomand[%s]", batchcommand);
    char cmdFile[256];
    int cmdFd = bkStackTempFile("/tmp/bkgdbcmd", cmdFile, sizeof cmdFile);
    if (cmdFd < 0) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "executeGDB: fopen: batch file(%s) fail. err=%d(%s)", cmdFile, err,
                 strerror(err));
        return bkRtn_BADVAL;
    }
    size_t len = strlen(batchcommand);
    size_t done = 0;
    // write may take fewer bytes than asked or be interrupted, so it goes on from done until the
    // whole text is out.
    while (done < len) {
        ssize_t w = write(cmdFd, batchcommand + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    close(cmdFd);
    if (done < len) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "executeGDB: fopen: batch file(%s) fail. err=%d(%s)", cmdFile, err,
                 strerror(err));
        deleteFile(cmdFile);
        return bkRtn_BADVAL;
    }

    char outFile[64];
    int outFd = bkStackTempFile("/tmp/bkgdblog", outFile, sizeof outFile);
    if (outFd < 0) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: fopen: log file(%s) fail. err=%d(%s)", outFile, err,
                 strerror(err));
        deleteFile(cmdFile);
        return bkRtn_BADVAL;
    }

    char pidText[16];
    snprintf(pidText, sizeof pidText, "%d", (int)getpid());
    char batch[] = "-batch", x[] = "-x", q[] = "-q";
    // -batch makes gdb exit once the command file is done, and the pid after the executable makes
    // it attach to this process.
    char* const argv[] = {s_gdbProg, batch, x, cmdFile, q, mExecutableFileName, pidText, nullptr};
    BKAPPLOG(LOG_CRIT, "executeGDB: %s", bkStackShow(argv).c_str());
    int rc = bkStackRun(argv, -1, outFd);
    close(outFd);
    if (rc != 0) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "executeGDB: gdb: fail. err=%d(%s)", err, strerror(err));
    }
    // Copied even when gdb failed, since its error messages are in the same file.
    dumpLogFromLogFile(outFile);
    deleteFile(outFile);
    deleteFile(cmdFile);
    return rc == 0 ? bkRtn_SUCCESS : bkRtn_ESYSTEM;
}

// The cheap path check comes first, then the probe, then the real run. bkRtn_NOAPP tells a missing
// gdb from a failed run, which gives bkRtn_ESYSTEM.
BkRtn BkStackTrace::dumpLogWtGDB() {
    if (mExecutableFileName[0] == '\0') {
        BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: no exefile");
        return bkRtn_BADVAL;
    }
    BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: start exefile=%s", mExecutableFileName);
    if (!bkStackHaveGdb()) {
        BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: gdb not found");
        return bkRtn_NOAPP;
    }
    char text[1024];
    bkStackGdbText(text, sizeof text);
    return executeGDB(text);
}

BkRtn BkStackTrace::dumpLogWtDBX() {
    if (mExecutableFileName[0] == '\0') {
        BKAPPLOG(LOG_CRIT, "dumpLogWtDBX: no exefile");
        return bkRtn_BADVAL;
    }
    BKAPPLOG(LOG_CRIT, "dumpLogWtDBX: start exefile=%s", mExecutableFileName);
    if (!bkStackHaveDbx()) {
        BKAPPLOG(LOG_CRIT, "dumpLogWtDBX: dbx not found");
        return bkRtn_NOAPP;
    }
    char script[1024];
    bkStackDbxText(script, sizeof script);

    // The script goes to dbx's standard input through a pipe filled before
    // dbx starts (it is far below the pipe's capacity).
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "dumpLogWtDBX: pipe fail. err=%d(%s)", err, strerror(err));
        return bkRtn_ESYSTEM;
    }
    size_t len = strlen(script);
    ssize_t w = write(fds[1], script, len);
    // With the write end closed, dbx finds end of file after the last command instead of waiting
    // for more.
    close(fds[1]);
    if (w != (ssize_t)len) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "dumpLogWtDBX: pipe fail. err=%d(%s)", err, strerror(err));
        close(fds[0]);
        return bkRtn_ESYSTEM;
    }

    char outFile[64];
    int outFd = bkStackTempFile("/tmp/bkdbxlog", outFile, sizeof outFile);
    if (outFd < 0) {
        int err = errno;
        BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: fopen: log file(%s) fail. err=%d(%s)", outFile, err,
                 strerror(err));
        close(fds[0]);
        return bkRtn_BADVAL;
    }
    char pidText[16];
    snprintf(pidText, sizeof pidText, "%d", (int)getpid());
    char q[] = "-q";
    char* const argv[] = {s_dbxProg, q, mExecutableFileName, pidText, nullptr};
    BKAPPLOG(LOG_CRIT, "dumpLogWtDBX: dbx");
    int rc = bkStackRun(argv, fds[0], outFd);
    close(fds[0]);
    close(outFd);
    dumpLogFromLogFile(outFile);
    deleteFile(outFile);
    return rc == 0 ? bkRtn_BADSTATE : bkRtn_ESYSTEM;
}

// dbx is tried even after gdb succeeded. A gdb success decides the result; otherwise dbx's code is
// returned and gdb's reason is in the log only.
BkRtn BkStackTrace::dumpLogAll() {
    BKAPPLOG(LOG_CRIT, "================================================================");
    BKAPPLOG(LOG_CRIT, "=============== START STACK TRACE WITH GDB =====================");
    BkRtn gdb = dumpLogWtGDB();
    BKAPPLOG(LOG_CRIT, "================ END STACK TRACE WITH GDB ======================");
    BKAPPLOG(LOG_CRIT, "%s", "");
    BKAPPLOG(LOG_CRIT, "=============== START STACK TRACE WITH DBX =====================");
    BkRtn dbx = dumpLogWtDBX();
    BKAPPLOG(LOG_CRIT, "================ END STACK TRACE WITH DBX ======================");
    return gdb == bkRtn_SUCCESS ? bkRtn_SUCCESS : dbx;
}

BkRtn BkStackTrace::dumpCoreFile(const char* corefile) {
    // The name goes into gdb's command file: a line break would add commands.
    if (corefile == nullptr || corefile[0] == '\0' || strpbrk(corefile, "\n\r") != nullptr) {
        BKAPPLOG(LOG_CRIT, "dumpCoreFile: invalid core file name");
        return bkRtn_BADARG;
    }
    char text[256];
    // The fixed text takes 33 characters, so names of up to 222 fit. A cut text would name another
    // file and lose detach and quit.
    int n = snprintf(text, sizeof text, "generate-core-file %s\ndetach\nquit\n\x04", corefile);
    if (n < 0 || (size_t)n >= sizeof text) {
        BKAPPLOG(LOG_CRIT, "dumpCoreFile: invalid core file name");
        return bkRtn_BADARG;
    }
    if (!bkStackHaveGdb()) {
        BKAPPLOG(LOG_CRIT, "dumpLogWtGDB: gdb not found");
        return bkRtn_ESYSTEM;
    }
    // Removes an older file of that name only after the checks, so it is kept when gdb is missing.
    deleteFile(corefile);
    return executeGDB(text);
}

// *stkTrc is written on success only, and the object then belongs to the caller.
BkRtn bkStackTraceInit(int argc, char** argv, BkStackTrace** stkTrc) {
    if (stkTrc == nullptr) {
        BKLOG(LOG_MIN, "bkStackTraceInit : invalid input(%p)", (void*)stkTrc);
        return bkRtn_BADARG;
    }
    BkStackTrace* st = BkStackTrace::create(argc, argv);
    if (st == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkStackTrace: argc & argv should be given at first time");
        return bkRtn_BADVAL;
    }
    *stkTrc = st;
    // Shows the low 32 bits of each pointer: 0x7f1234567890 prints as 0x34567890.
    BKLOG(LOG_DEB0, "bkStackTrace: stkTrc&=0x%08x stkTrc=0x%08x", (unsigned)(uintptr_t)stkTrc,
          (unsigned)(uintptr_t)st);
    return bkRtn_SUCCESS;
}

BkRtn bkStackTraceDumpLogWtGDB(BkStackTrace* stkTrc) {
    if (stkTrc == nullptr) {
        BKLOG(LOG_MIN, "bkStackTraceDumpLogWtGDB : invalid input(%p)", (void*)stkTrc);
        return bkRtn_BADARG;
    }
    return stkTrc->dumpLogWtGDB();
}

BkRtn bkStackTraceDumpLogWtDBX(BkStackTrace* stkTrc) {
    if (stkTrc == nullptr) {
        BKLOG(LOG_MIN, "bkStackTraceDumpLogWtDBX : invalid input(%p)", (void*)stkTrc);
        return bkRtn_BADARG;
    }
    return stkTrc->dumpLogWtDBX();
}

BkRtn bkStackTraceDumpLogAll(BkStackTrace* stkTrc) {
    if (stkTrc == nullptr) {
        BKLOG(LOG_MIN, "bkStackTraceDumpLogAll : invalid input(%p)", (void*)stkTrc);
        return bkRtn_BADARG;
    }
    return stkTrc->dumpLogAll();
}

BkRtn bkStackTraceDumpCoreFile(BkStackTrace* stkTrc, const char* corefile) {
    if (stkTrc == nullptr || corefile == nullptr) {
        BKLOG(LOG_MIN, "bkStackTraceDumpCoreFile : invalid input(%p,%p)", (void*)stkTrc,
              (const void*)corefile);
        return bkRtn_BADARG;
    }
    return stkTrc->dumpCoreFile(corefile);
}
