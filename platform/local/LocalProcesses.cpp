// The local platform's processes started and stopped. Children run in
// process groups of their own with their output in files under runDir, so a
// scenario can read what each one did after the fact and nothing leaks into
// the caller's terminal.
#include "DbReplLog.h"
#include "LocalInternal.h"
#include "LocalPlatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vormlocal {

namespace local {

// Forks and execs the platform's programs, keeps a table of them by name, and brings the set up
// and down in a fixed order. spawn goes through startChild and records a Proc in mProcs; runTool
// uses startChild too, but waits for its tool itself and keeps no entry. Methods that signal or
// write to a process call reap first, because a pid already collected may by then belong to
// something else. start launches the pieces one after another, watching their logs for a ready
// line, and activates the hub last. When it fails it leaves the pieces already running to stop,
// which ends the hub and the worker first and had last, then removes the shared segments. User
// wraps one client process on top of spawn, command and retire.
pid_t startChild(const ChildStart& c, std::string* why) {
    // The pointers refer to the strings inside c.argv, so c must stay unchanged until the exec.
    // The array ends with a null pointer, as execv requires.
    std::vector<char*> args;
    for (const std::string& a : c.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Read before the fork, so the child can tell whether its parent died before prctl took
    // effect: the death signal is not sent for a parent already gone, but getppid() then differs.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        if (why != nullptr)
            *why = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid > 0) {
        // Set here and in the child, so the group exists whichever of the two runs first. The
        // result is ignored: the call fails harmlessly once the child has set its own group and
        // run exec.
        if (c.ownGroup)
            setpgid(pid, pid);
        return pid;
    }
    if (c.ownGroup) {
        setpgid(0, 0);
        // A harness that dies without stop() (SIGKILL, a crash) takes its
        // children with it: in their own process groups nothing else would.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
    }
    // Opened before the chdir below, so a relative outPath is taken from the parent's directory.
    // O_APPEND keeps the output of an earlier run, and lets descriptors 1 and 2 share the file
    // without overwriting each other.
    if (!c.outPath.empty()) {
        int o = open(c.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // With needOut, a child whose output would be lost does not run at all; without it, the
        // child goes on with the output descriptors it inherited.
        if (o < 0 && c.needOut)
            _exit(126);
        if (o >= 0) {
            dup2(o, 1);
            dup2(o, 2);
        }
    } else if (c.outFd >= 0) {
        // A caller's descriptor gets standard output alone; error messages are dropped so they
        // cannot mix into what the caller reads.
        dup2(c.outFd, 1);
        dup2(open("/dev/null", O_WRONLY), 2);
    }
    // Without an input descriptor the child reads end of file at once instead of taking the
    // caller's terminal input. The copy made by dup2 does not carry close-on-exec, so it survives
    // the exec even when c.in is an O_CLOEXEC pipe.
    dup2(c.in >= 0 ? c.in : open("/dev/null", O_RDONLY), 0);
    // Only the three standard descriptors go to the child.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
    if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0)
        _exit(126);
    // Runs in the child, after the descriptors are set and just before the exec, so changes to
    // limits, signals or the environment do not reach the parent.
    if (c.beforeExec && !c.beforeExec())
        _exit(126);
    if (c.searchPath)
        execvp(args[0], args.data());
    else
        execv(args[0], args.data());
    // Reached only when the exec failed. The caller already has a pid by then, so it learns of
    // this from the wait status: 127 for the exec, 126 for a set-up step. _exit leaves alone the
    // stdio buffers and exit handlers copied from the parent.
    _exit(127);
}

} // namespace local

using namespace local;

// Asks after each running entry by its own pid, without blocking, so it does not collect the child
// that runTool is waiting for. ECHILD means the child was collected elsewhere or is no longer
// ours: it counts as ended, with status 0 because st was never filled. The stdin pipe of an ended
// process is closed here, so in is -1 once running is false.
void Platform::reap() const {
    for (Proc& p : mProcs) {
        if (!p.running)
            continue;
        int st = 0;
        pid_t r = waitpid(p.pid, &st, WNOHANG);
        if (r == p.pid || (r < 0 && errno == ECHILD)) {
            p.running = false;
            p.status = st;
            if (p.in >= 0) {
                close(p.in);
                p.in = -1;
            }
        }
    }
}

// Looks once before checking the time, so ms of 0 still notices a process that has already ended.
// False means it is still running; nothing is signalled here, and the caller decides what follows.
bool Platform::waitExit(Proc& p, int ms) {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        reap();
        if (!p.running)
            return true;
        if (msSince(t0) >= ms)
            return false;
        pause(5);
    }
}

bool Platform::spawn(const std::string& name, const std::vector<std::string>& argv,
                     const std::string& cwd, const std::string& out, bool withStdin,
                     const std::string& log, std::string* why) {
    // Without this, a process that ended since the last call would still count as running and its
    // name could not be started again.
    reap();
    Proc* old = find(name);
    if (old != nullptr && old->running) {
        if (why != nullptr)
            *why = name + " is already running (pid " + std::to_string(old->pid) + ")";
        return false;
    }
    // Checked before the fork because a missing program would otherwise show only as exit status
    // 127, after spawn had already returned true.
    if (!exists(argv[0])) {
        if (why != nullptr)
            *why = "not built: " + argv[0];
        return false;
    }
    if (!cwd.empty() && !mkdirs(cwd)) {
        if (why != nullptr)
            *why = "cannot make " + cwd + ": " + strerror(errno);
        return false;
    }
    int pipeFd[2] = {-1, -1};
    // O_CLOEXEC keeps the write end out of other programs this process may exec. A stray copy
    // would hold the pipe open, and closing p.in would no longer give the child the end of input
    // that retire and stop rely on.
    if (withStdin && pipe2(pipeFd, O_CLOEXEC) != 0) {
        if (why != nullptr)
            *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const std::string esqlDir = mOpt.runDir + "/db";
    ChildStart c;
    c.argv = argv;
    c.in = withStdin ? pipeFd[0] : -1;
    c.outPath = out;
    c.needOut = true;
    c.ownGroup = true;
    c.cwd = cwd;
    // The captures by reference hold because startChild calls this in the forked copy while
    // spawn's frame is still there.
    c.beforeExec = [&]() {
        // An ignored signal stays ignored across an exec, so a caller that ignores SIGPIPE would
        // otherwise pass that on to the child.
        signal(SIGPIPE, SIG_DFL);
        if (name == "hub" && mOpt.hubFdLimit > 0) {
            struct rlimit rl;
            // Soft and hard are set alike, so an unprivileged hub cannot raise its own limit. It
            // also bounds limitNoFile: with hubFdLimit 64, a later limitNoFile("hub", 128) returns
            // false.
            rl.rlim_cur = rl.rlim_max = (rlim_t)mOpt.hubFdLimit;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                return false;
        }
        setenv("VORM_ESQL_DIR", esqlDir.c_str(), 1);
        // The runtime's statement records serve tests that run it in their
        // own process; nobody reads a platform process's, which would pay
        // for them on every statement.
        setenv("VORM_ESQL_RECORD", "0", 1);
        // Only these two are pointed at the run's level file. For the others the variable is
        // removed, so a value in the caller's environment does not reach them.
        if (name == "hub" || name == "worker")
            setenv("PELO_LOG_LEVEL", (mOpt.runDir + "/PELO_LOG_LEVEL.ini").c_str(), 1);
        else
            unsetenv("PELO_LOG_LEVEL");
        unsetenv("PELO_HOME");
        return true;
    };
    std::string err;
    const pid_t pid = startChild(c, &err);
    // The parent must drop its copy of the read end: while that stayed open, writes after the
    // child's end would fill a pipe nobody reads instead of failing.
    if (withStdin)
        close(pipeFd[0]);
    if (pid < 0) {
        if (why != nullptr)
            *why = err;
        if (withStdin)
            close(pipeFd[1]);
        return false;
    }
    Proc p;
    p.name = name;
    p.pid = pid;
    p.in = withStdin ? pipeFd[1] : -1;
    p.running = true;
    // A process without a log file of its own passes an empty log, and its output file is recorded
    // as the log.
    p.log = log.empty() ? out : log;
    p.out = out;
    // A name has one entry at most: a restart overwrites the ended one in place, so find does not
    // meet a stale pid for the same name.
    if (old != nullptr)
        *old = p;
    else
        mProcs.push_back(p);
    return true;
}

// Adds the newline and writes until the whole line is in the pipe, going on after partial writes
// and EINTR. The pipe is a blocking one, so a process that stops reading can hold the caller once
// it is full. True means the pipe took the line, not that the process acted on it.
bool Platform::command(const std::string& name, const std::string& line) {
    reap();
    Proc* p = find(name);
    if (p == nullptr || !p->running || p->in < 0)
        return false;
    std::string l = line + "\n";
    size_t at = 0;
    while (at < l.size()) {
        ssize_t n = write(p->in, l.data() + at, l.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

// Closing standard input is the request to leave; a process that does not end on it within ms is
// killed. An entry started without a stdin pipe gets no request, only the wait and then SIGKILL.
void Platform::retire(const std::string& name, int ms) {
    reap();
    Proc* p = find(name);
    if (p == nullptr || !p->running)
        return;
    if (p->in >= 0) {
        close(p->in);
        p->in = -1;
    }
    if (!waitExit(*p, ms))
        kill(name, SIGKILL);
}

// For SIGKILL, SIGINT, SIGTERM and SIGHUP this also waits for the end, so the name can be started
// again afterwards. A process that ignores SIGTERM gets 3 s, then SIGKILL and up to 5 s more, so a
// call may last about 8 s. Other signals, such as SIGSTOP, return at once. True says the signal
// was sent, not that the process is gone.
bool Platform::kill(const std::string& name, int sig) {
    reap();
    Proc* p = find(name);
    if (p == nullptr || !p->running)
        return false;
    if (::kill(p->pid, sig) != 0)
        return false;
    if (sig == SIGKILL) {
        waitExit(*p, 5000);
    } else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
        if (!waitExit(*p, 3000)) {
            ::kill(p->pid, SIGKILL);
            waitExit(*p, 5000);
        }
    }
    return true;
}

bool Platform::limitNoFile(const std::string& name, unsigned long limit) {
    reap();
    const Proc* p = find(name);
    if (p == nullptr || !p->running)
        return false;
    // The soft limit only: the hard one stays, so the limit can be raised
    // again by a later call.
    rlimit r;
    // The current pair is read first so the hard limit can be passed back unchanged; a soft limit
    // above it would be refused by the kernel anyway. Descriptors already open above the new limit
    // stay open, and only new ones are refused.
    if (prlimit(p->pid, RLIMIT_NOFILE, nullptr, &r) != 0 || (rlim_t)limit > r.rlim_max)
        return false;
    r.rlim_cur = (rlim_t)limit;
    return prlimit(p->pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

// Runs a tool to its end and returns true only for a normal exit with status 0; a signal or a
// failed exec gives false. It polls rather than blocks so that a stop request is noticed, with
// pauses of 1, 2, 4 and so on up to kPollMs, which keeps short tools quick.
bool Platform::runTool(const std::vector<std::string>& argv, const std::string& out,
                       bool interruptible) const {
    ChildStart c;
    c.argv = argv;
    c.outPath = out;
    const pid_t pid = startChild(c, nullptr);
    if (pid < 0)
        return false;
    int st = 0;
    for (int wait = 1;; wait = std::min(wait * 2, kPollMs)) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return false;
        if (r == 0 && interruptible && stopAsked()) {
            ::kill(pid, SIGKILL);
            // A blocking wait is enough after SIGKILL, and it collects the child so that no zombie
            // is left.
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        if (r == 0)
            pause(wait);
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool Platform::startPiece(const std::string& name, const std::vector<std::string>& argv,
                          const std::string& cwd, const std::string& out, bool withStdin,
                          const std::string& log, const std::string& readyText, int ms,
                          std::string* why) {
    std::string err;
    // Counted before the spawn: the files are appended to, so a ready line of an earlier run may
    // still be there. With 12 old lines the search starts at index 12.
    size_t from = lines(name).size();
    if (!spawn(name, argv, cwd, out, withStdin, log, &err))
        return fail(why, name, err);
    // Without a ready text the piece counts as started once it is forked, and ms is not used.
    // startHub, startWorker and startSpoke do this, and start waits on their logs itself.
    if (readyText.empty())
        return true;
    Clock::time_point t0 = Clock::now();
    for (;;) {
        // The log is searched before the process is checked, so a ready line written just before
        // the process ended still counts.
        std::vector<std::string> l = lines(name);
        for (size_t i = from; i < l.size(); i++)
            if (l[i].find(readyText) != std::string::npos)
                return true;
        if (!running(name))
            return fail(why, name, "ended during start-up" + lastFailure(name));
        if (stopAsked())
            return interruptedStart(why);
        if (msSince(t0) >= ms)
            return fail(why, name, "not ready after " + std::to_string(ms) + " ms");
        pause(kPollMs);
    }
}

bool Platform::start(std::string* why) {
    const std::string& r = mOpt.runDir;
    if (r.empty() || !mkdirs(r + "/db"))
        return fail(why, "runDir", "cannot make " + r + "/db");
    say("run directory " + r);
    // Must come before the load below, which reads the topology file.
    if (!writeTopology(why) || !writeLogLevels(why))
        return false;

    // Our fixed keys must be free: a platform of another run is not ours to
    // remove (run inside private namespaces, as tests/tools/ns-run does).
    if (shmget(0x5001, 0, 0) >= 0)
        return fail(why, "configuration segment",
                    "key 0x5001 is in use by another run; start in private IPC namespaces "
                    "(tests/tools/ns-run)");
    say("loading the configuration segment from " + relPath(topologyPath()));
    // Removed at stop() whatever the load did: an interrupted one may have
    // made it.
    mLoaded = true;
    if (!runTool({bin("platform/cfgseg/vorm-cfgseg"), "load", topologyPath()}, r + "/cfgseg.out"))
        return stopAsked() ? interruptedStart(why)
                           : fail(why, "configuration segment",
                                  "vorm-cfgseg load failed, see " + r + "/cfgseg.out");

    // The database hosts: both host texts of each reach one instance.
    {
        std::ofstream m(r + "/db/esql.map");
        m << "# host text  port  instance\n";
        m << mParams["DB_HOST1"] << " * host1\n" << mParams["DB_HOST2"] << " * host2\n";
        // The replication's host text gets a line of its own only when it differs from the main
        // one; otherwise the same text would be listed twice for one instance.
        if (!mParams["DB_REP_HOST1"].empty() && mParams["DB_REP_HOST1"] != mParams["DB_HOST1"])
            m << mParams["DB_REP_HOST1"] << " * host1\n";
        if (!mParams["DB_REP_HOST2"].empty() && mParams["DB_REP_HOST2"] != mParams["DB_HOST2"])
            m << mParams["DB_REP_HOST2"] << " * host2\n";
        // This file holds the passwords, hence mode 0600, which takes effect only when the open
        // creates the file. A short write counts as a failure below.
        int fd = open((r + "/db/esql.accounts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string acc = "* " + upper(mParams["DB_USER_ID"]) + " " +
                          upper(mParams["DB_USER_PASSWD"]) + "\n* " + upper(mParams["DB_SYS_ID"]) +
                          " " + upper(mParams["DB_SYS_PASSWD"]) + "\n";
        bool ok = fd >= 0 && write(fd, acc.data(), acc.size()) == (ssize_t)acc.size();
        if (fd >= 0)
            close(fd);
        if (!ok || !m)
            return fail(why, "database hosts", "cannot write " + r + "/db");
        if (mOpt.replLagMs > 0 && !dbfile::setReplLagMs(r + "/db", mOpt.replLagMs))
            return fail(why, "database hosts", "cannot set the replication's lag in " + r + "/db");
        say("database hosts: " + relPath(dbPath(1)) + " and " + relPath(dbPath(2)) +
            (mOpt.replLagMs > 0
                 ? ", the replication between them " + std::to_string(mOpt.replLagMs) + " ms behind"
                 : ""));
    }

    say("starting the HA daemon (HA segment, port " + std::to_string(haPort()) + ")");
    if (!startPiece("had", {bin("platform/ha/vorm-had"), "-c", "-o", r + "/had.json"}, r,
                    r + "/had.out", true, r + "/had.json", "\"ev\":\"ready\"", 10000, why))
        return false;
    mHaMade = true;

    // The IPC peers differ only in role, address, port and extra options. All get a stdin pipe,
    // which serves command and lets stop end them by closing it, and their JSON output is also the
    // log searched for the ready event.
    auto ipcPeer = [&](const std::string& name, const std::string& role, const std::string& addr,
                       int port, std::vector<std::string> extra) {
        std::vector<std::string> a = {
            bin("platform/ipc/vorm-ipcpeer"), "-r", role, "-a", addr, "-p", std::to_string(port)};
        a.insert(a.end(), extra.begin(), extra.end());
        return startPiece(name, a, r, r + "/" + name + ".json", true, "", "\"event\":\"ready\"",
                          10000, why);
    };
    say("starting IPCSM (port " + mParams["@ICSM.0"] + ")");
    if (!ipcPeer("ipcsm", "ipcsm", "1.1.0", (int)strtol(mParams["@ICSM.0"].c_str(), nullptr, 10),
                 {}))
        return false;
    // Relay 2, for example, is named relay2, has address 1.2.2 and listens on port 30013. stop
    // looks for the same names.
    for (int i = 0; i < mOpt.relays; i++) {
        say("starting relay channel " + std::to_string(i) + " (port " + std::to_string(30011 + i) +
            ")");
        if (!ipcPeer("relay" + std::to_string(i), "relay", "1.2." + std::to_string(i), 30011 + i,
                     {"-o", "0xA0000"}))
            return false;
    }
    // DBRM mirrors into host 1, and into host 2 as the replication would.
    say("starting DBRM (mirror into " + relPath(dbPath(1)) + ", replicated to " +
        relPath(dbPath(2)) +
        (mOpt.dbrmLagMs > 0 ? ", each request " + std::to_string(mOpt.dbrmLagMs) + " ms late"
                            : std::string()) +
        ")");
    {
        // A line for every request only at the trace level: at a production
        // level writing them would cost more than applying them.
        std::vector<std::string> a = {"-D", dbPath(1), "-D", dbPath(2)};
        if (traceLevel())
            a.push_back("-L");
        if (mOpt.dbrmLagMs > 0) {
            a.push_back("-G");
            a.push_back(std::to_string(mOpt.dbrmLagMs));
        }
        if (!ipcPeer("dbrm", "dbrm", "1.9.0", (int)strtol(mParams["@DBRM.0"].c_str(), nullptr, 10),
                     a))
            return false;
    }
    {
        // Watching: the hosts' files, and the hub and the worker to link to
        // (refused, and tried again each second, until they listen).
        std::vector<std::string> a;
        if (mOpt.dbhaWatch) {
            a = {"-H", dbPath(1), "-H", dbPath(2)};
            // Instance 0 is the hub and 1 the worker, so without a worker only the hub is named.
            // The option's value has the form port:address.
            for (int inst = 0; inst < (mOpt.worker ? 2 : 1); inst++) {
                a.push_back("-T");
                a.push_back(std::to_string(ipcPort(inst)) + ":" + ipcAddr(inst));
            }
        }
        say(mOpt.dbhaWatch ? "starting DBHA (watching " + relPath(dbPath(1)) + " and " +
                                 relPath(dbPath(2)) + ")"
                           : std::string("starting DBHA"));
        if (!ipcPeer("dbha", "dbha", "1.10.0", (int)strtol(mParams["@DBHA.0"].c_str(), nullptr, 10),
                     a))
            return false;
    }
    say("starting the ZOZU server (port " + std::to_string(param("ZOZU_PORT", 30002)) + ")");
    if (!startPiece(
            "zozu",
            {bin("platform/zozu/vorm-zozu"), "-p", std::to_string(param("ZOZU_PORT", 30002)), "-o",
             r + "/zozu.json", "-c", r + "/zozu.ctl"},
            r, r + "/zozu.out", false, r + "/zozu.json", "\"event\":\"listen\"", 10000, why))
        return false;

    // Logs of an earlier start in the same run directory do not count.
    size_t hubFrom = lines("hub").size();
    if (!startHub(why))
        return false;
    say("waiting for the hub's start-up (database, spoke port " + hostIp() + ":" +
        std::to_string(spokePort()) + ")");
    // Two separate signs are needed: the log line shows the link to DBRM, the port shows that
    // spokes can connect. The spokes started below depend on the second.
    if (waitFresh("hub", "IpcConnState_CONNECTED with DBRM", 30000, hubFrom) < 0 ||
        !waitPort(hostIp(), spokePort(), 10000, "hub")) {
        if (stopAsked())
            return interruptedStart(why);
        return fail(why, "hub",
                    running("hub") ? "start-up did not complete"
                                   : "ended during start-up" + lastFailure("hub"));
    }
    if (mOpt.worker) {
        size_t from = lines("worker").size();
        if (!startWorker(why))
            return false;
        say("waiting for the worker's start-up");
        if (waitFresh("worker", "IpcConnState_CONNECTED with DBRM", 30000, from) < 0) {
            if (stopAsked())
                return interruptedStart(why);
            return fail(why, "worker",
                        running("worker") ? "start-up did not complete"
                                          : "ended during start-up" + lastFailure("worker"));
        }
    }
    for (int s = 0; s < mOpt.spokes; s++) {
        std::string name = "spoke" + std::to_string(s);
        size_t from = lines(name).size();
        if (!startSpoke(s, why))
            return false;
        if (waitFresh(name, "\"event\":\"connected\"", 10000, from) < 0)
            return stopAsked() ? interruptedStart(why) : fail(why, name, "did not link to the hub");
    }
    if (!activateHub(20000, why))
        return false;
    say("the platform is up");
    return true;
}

// Waits until the daemon's log shows the hub's registration, sends the active status, then waits
// for the user port. Sending the status before the hub is registered would leave it with nobody to
// hear it. It must be called again after each startHub, which sets the mark used here.
bool Platform::activateHub(int ms, std::string* why) {
    Clock::time_point t0 = Clock::now();
    bool registered = false;
    while (!registered) {
        std::vector<std::string> l = lines("had");
        // Only lines after the mark count, or the registration of an earlier hub would match. A
        // log shorter than the mark was begun anew and is read from its start: with mark 40 and 5
        // lines, from 0.
        for (size_t i = l.size() < mHubHaFrom ? 0 : mHubHaFrom; i < l.size() && !registered; i++)
            registered = l[i].find("\"msg\":\"REGISTER\"") != std::string::npos &&
                         l[i].find("\"block\":7,\"inst\":0,") != std::string::npos;
        if (registered)
            break;
        if (!running("hub"))
            return fail(why, "hub", "not running" + lastFailure("hub"));
        if (stopAsked())
            return interruptedStart(why);
        if (msSince(t0) >= ms)
            return fail(why, "had", "the hub did not register on the HA link");
        pause(kPollMs);
    }
    // The daemon announces a change only, with its own previous status: a
    // hub started again after an activation would hear ACTIVE => ACTIVE
    // and keep its user port closed. It hears UNKNOWN => ACTIVE, as at the
    // first start.
    if (mActivated) {
        say("vorm-had: status 1 unknown, then active, for the hub started again");
        haCommand("status 1 unknown");
    } else {
        say("making the hub's virtual server active (vorm-had: status 1 active)");
    }
    haCommand("status 1 active");
    mActivated = true;
    say("waiting for the hub to serve users on " + vip() + ":" + std::to_string(userPort()));
    // Both waits share ms, but the second gets at least 1000. With ms 20000 and a registration
    // after 19500, 500 would be left and 1000 is used, so the call can overrun slightly.
    long left = ms - msSince(t0);
    if (!waitHubServing(left > 1000 ? (int)left : 1000))
        return stopAsked()
                   ? interruptedStart(why)
                   : fail(why, "hub", "not serving users after " + std::to_string(ms) + " ms");
    return true;
}

bool Platform::startHub(std::string* why) {
    say("starting the hub (vorm -b SLD -i 0)");
    // Taken before the launch, so that activateHub cannot miss a registration made right after it.
    mHubHaFrom = lines("had").size();
    return startPiece("hub", {bin("src/VORM/vorm"), "-b", "SLD", "-i", "0"}, mOpt.runDir + "/hub",
                      mOpt.runDir + "/hub/out.txt", false, mOpt.runDir + "/hub/SLD_0.log", "", 0,
                      why);
}

// Returns once the process is forked, as startHub does, but sets no HA mark: activateHub looks for
// instance 0 alone.
bool Platform::startWorker(std::string* why) {
    say("starting the worker (vorm -b SLD -i 1)");
    return startPiece("worker", {bin("src/VORM/vorm"), "-b", "SLD", "-i", "1"},
                      mOpt.runDir + "/worker", mOpt.runDir + "/worker/out.txt", false,
                      mOpt.runDir + "/worker/SLD_1.log", "", 0, why);
}

bool Platform::startSpoke(int slot, std::string* why) {
    const std::string name = "spoke" + std::to_string(slot);
    say("starting spoke " + std::to_string(slot));
    // The descriptor link's own socket path must fit a UNIX address.
    std::string prefix = mOpt.runDir + "/spoke_";
    // The 2 stands for the slot's digits. A run directory of 90 characters gives 90 + 7 + 2 = 99
    // and keeps its own prefix; one of 91 gives 100 and moves to /tmp. stop removes sockets under
    // both prefixes, so a change here must be made there too.
    if (prefix.size() + 2 >= 100)
        prefix = "/tmp/vorm-local-spoke_";
    return startPiece(name,
                      {bin("platform/peers/spoke/vorm-spoke"), "-b", "SLD", "-c", "1", "-s",
                       std::to_string(slot), "-a", hostIp(), "-p", std::to_string(spokePort()),
                       "-P", prefix, "-t", std::to_string(imsType())},
                      mOpt.runDir, mOpt.runDir + "/" + name + ".json", false, "", "", 0, why);
}

// The result of command is dropped, so a line for a daemon that is not running is lost without a
// message.
void Platform::haCommand(const std::string& line) {
    command("had", line);
}

void Platform::dbhaCommand(const std::string& line) {
    command("dbha", line);
}

void Platform::zozuCommand(const std::string& line) {
    if (!running("zozu"))
        return;
    // Opened without O_CREAT, so a control path that is not there drops the command instead of
    // leaving a plain file behind. O_NONBLOCK keeps the caller from hanging should the path be a
    // FIFO that nobody reads.
    int fd = open((mOpt.runDir + "/zozu.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != (ssize_t)l.size())
        say("zozu: command not taken: " + line);
    close(fd);
}

void Platform::stop() {
    reap();
    int stopped = 0;
    // Ends one process by closing its input, with SIGKILL after 2 s. A process that needs a signal
    // to leave must have been sent it before this call.
    auto endProc = [&](Proc* p) {
        if (p->in >= 0) {
            close(p->in);
            p->in = -1;
        }
        if (!waitExit(*p, 2000)) {
            ::kill(p->pid, SIGKILL);
            waitExit(*p, 5000);
        }
        stopped++;
    };
    // The system first, the hub and the worker together, before any peer:
    // each is stopped, given SIGINT, and let go, so that it takes the
    // signal before it runs anything else. Neither sees the other, a user
    // or a spoke go: the lines a peer's close gives belong to real closes,
    // not to this stop.
    std::vector<Proc*> system;
    // The pointers stay usable through the loops below because nothing is added to mProcs during a
    // stop.
    for (const char* n : {"hub", "worker"}) {
        Proc* p = find(n);
        if (p != nullptr && p->running)
            system.push_back(p);
    }
    for (Proc* p : system)
        ::kill(p->pid, SIGSTOP);
    for (Proc* p : system)
        ::kill(p->pid, SIGINT);
    for (Proc* p : system)
        ::kill(p->pid, SIGCONT);
    for (Proc* p : system)
        endProc(p);
    // Then its peers, then the platform it stood on.
    std::vector<std::string> order;
    // Users are known only by not bearing a platform name, so a user's name must not begin with
    // spoke or relay or equal a fixed one. A new platform process has to be added to this filter
    // and to the order below.
    for (const Proc& p : mProcs)
        if (p.running && p.name.compare(0, 5, "spoke") != 0 && p.name != "had" &&
            p.name != "ipcsm" && p.name.compare(0, 5, "relay") != 0 && p.name != "dbrm" &&
            p.name != "dbha" && p.name != "zozu")
            order.push_back(p.name); // users
    for (const Proc& p : mProcs)
        if (p.running && p.name.compare(0, 5, "spoke") == 0)
            order.push_back(p.name);
    // Names that were not started are passed over in the loop below, so the list can hold the full
    // range whatever the options were.
    for (const char* n : {"zozu", "dbha", "dbrm"})
        order.push_back(n);
    for (int i = 15; i >= 0; i--)
        order.push_back("relay" + std::to_string(i));
    order.push_back("ipcsm");
    order.push_back("had");
    for (const std::string& n : order) {
        Proc* p = find(n);
        if (p == nullptr || !p->running)
            continue;
        // One that is stopped (SIGSTOP, a test's freeze) takes the signal
        // once it goes on, instead of after the grace.
        ::kill(p->pid, SIGINT);
        ::kill(p->pid, SIGCONT);
        endProc(p);
    }
    // The parts are joined with "; " further down, and main splits the summary at that separator
    // and looks for "processes stopped", so both texts must stay in step with it.
    std::vector<std::string> removed;
    if (stopped > 0)
        removed.push_back(std::to_string(stopped) + " processes stopped");
    // Set only once start found key 0x5001 free, so a start refused because of another run does
    // not remove that run's segments.
    if (mLoaded) {
        // Segments and the semaphore set by the keys the topology named.
        for (const char* k : {"ZIDIZ_SHMKEY", "IPC_SHMKEY", "HA_SHMKEY"}) {
            unsigned long v = key(k, 0);
            // Zero stands for a key that was not found; it is also IPC_PRIVATE, which names no
            // existing segment.
            if (v == 0)
                continue;
            // Size 0 without IPC_CREAT only looks up a segment and creates none.
            int id = shmget((key_t)v, 0, 0);
            if (id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0) {
                char b[64];
                snprintf(b, sizeof b, "segment %s 0x%lx", k, v);
                removed.push_back(b);
            }
        }
        unsigned long sk = key("IPC_SEMKEY", 0);
        if (sk != 0) {
            int id = semget((key_t)sk, 0, 0);
            // A semaphore set vanishes at once, even for processes still using it, so this has to
            // follow the end of the processes.
            if (id >= 0 && semctl(id, 0, IPC_RMID) == 0)
                removed.push_back("semaphore set IPC_SEMKEY");
        }
        // Passed as not interruptible: after Ctrl-C stopAsked() may still be true, and the removal
        // would be killed as soon as it began.
        if (runTool({bin("platform/cfgseg/vorm-cfgseg"), "remove"}, mOpt.runDir + "/cfgseg.out",
                    false))
            removed.push_back("configuration segment 0x5001");
        // Cleared so that a later start on the same object sends a plain active status, as for a
        // first hub.
        mLoaded = false;
        mActivated = false;
        mHaMade = false;
    }
    for (const std::string& path :
         {mOpt.runDir + "/zozu.ctl", std::string("/tmp/SLD_1"), mOpt.runDir + "/.dh.json"}) {
        // With an empty runDir the paths would start at the root directory, so nothing is unlinked
        // then.
        if (!mOpt.runDir.empty() && unlink(path.c_str()) == 0)
            removed.push_back(relPath(path));
    }
    // Slots are written with two digits: slot 3 gives spoke_03.
    for (int s = 0; s < 16; s++) {
        char b[8];
        snprintf(b, sizeof b, "%02d", s);
        for (const std::string& pre :
             {mOpt.runDir + "/spoke_", std::string("/tmp/vorm-local-spoke_")})
            if (!mOpt.runDir.empty() && unlink((pre + b).c_str()) == 0)
                removed.push_back(relPath(pre + b));
    }
    // Replaced only when something was removed, so a second stop() keeps the summary of the first.
    if (!removed.empty()) {
        mRemoved.clear();
        for (size_t i = 0; i < removed.size(); i++)
            mRemoved += (i ? "; " : "") + removed[i];
    }
    for (Proc& p : mProcs)
        if (p.in >= 0) {
            close(p.in);
            p.in = -1;
        }
}

// ---- User ----

User::User(Platform& p, const std::string& name, const std::vector<std::string>& extraArgs)
    : mP(p), mName(name) {
    // extraArgs follow the defaults. The output file is also given as the log, so lines() reads
    // what the client prints.
    std::vector<std::string> a = {p.bin("platform/peers/user/vorm-user"),
                                  "-a",
                                  p.vip(),
                                  "-p",
                                  std::to_string(p.userPort()),
                                  "-t",
                                  std::to_string(p.imsType()),
                                  "-W",
                                  "1000"};
    a.insert(a.end(), extraArgs.begin(), extraArgs.end());
    const std::string out = p.options().runDir + "/" + name + ".json";
    std::string why;
    // A failed start does not throw and its reason is not kept: mOk stays false, send then returns
    // false and request an empty string.
    mOk = p.spawn(name, a, p.options().runDir, out, true, out, &why);
}

// The Platform is held by reference and must outlive the User. After Platform::stop() the process
// is no longer running, so retire returns at once.
User::~User() {
    mP.retire(mName, 2000);
}

bool User::send(const std::string& line) {
    return mOk && mP.command(mName, line);
}

std::string User::request(const std::string& line, const std::string& expect, int ms) {
    // Counted before the line is sent, so an answer that comes at once is not missed and an older
    // matching line is not taken for it.
    size_t from = lines().size();
    if (!send(line))
        return "";
    std::string found;
    // An empty expect stands for the zurora event. main takes an empty result as no answer; a line
    // that could not be sent gives the same.
    mP.waitLine(mName, expect.empty() ? std::string("\"event\":\"zurora\"") : expect, ms, from,
                &found);
    return found;
}

std::vector<std::string> User::lines() const {
    return mP.lines(mName);
}

} // namespace vormlocal
