// vorm-local: the whole system on this machine. Starts the local platform,
// shows it working (a DOZOR user registers, inserts and searches
// locations, opens an external TCP transport; a SIP client's request is
// handed to a spoke, which answers), prints a status table and where every
// log is, and runs until SIGINT, SIGTERM or SIGHUP (or, with --demo, exits
// with the demonstration's result). While it runs it takes commands on its
// standard input (help lists them): the status table again, and a database
// host taken down, made to fail or fill, and brought back.
//
// It answers at every moment: a stop signal or a full disk (the run
// directory's or the database files') ends whatever wait is under way,
// start-up and demonstration included (Options::interrupted), and the run
// stops with its report.
//
//   vorm-local [--demo] [--spokes N] [--run-dir DIR] [--build-dir DIR] [--source-dir DIR]
#include "LocalPlatform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t gStop = 0;
// Written by the signal handler: wakes the run's wait for a command.
int gWake[2] = {-1, -1};

void onSignal(int) {
    gStop = 1;
    if (gWake[1] >= 0) {
        const int saved = errno;
        const char c = 1;
        (void)!write(gWake[1], &c, 1);
        errno = saved;
    }
}

// A file system with less than this left to write is full: the logs, the
// JSON lines and the database files stop going in (a user's file stayed
// empty, the hub's database writes failed), and a run that went on would
// only wait for answers that cannot come.
const unsigned long long kFullBytes = 1ull << 20;

// The room left where the run writes: its directory and the database
// files' (both are looked at, as the database directory may be a mount of
// its own). Empty while there is room, else the one line that names it.
std::string fullDisk(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        struct statvfs v;
        if (statvfs(path.c_str(), &v) != 0)
            continue;
        const unsigned long long left = (unsigned long long)v.f_bavail * v.f_frsize;
        if (left >= kFullBytes)
            continue;
        const unsigned long long size = (unsigned long long)v.f_blocks * v.f_frsize;
        char b[4200];
        snprintf(b, sizeof b,
                 "the disk is full: %s has %llu KiB left to write (of %llu KiB), less than the "
                 "%llu KiB a run needs to go on; nothing more can be logged or stored there, so "
                 "the run stops",
                 path.c_str(), left / 1024, size / 1024, kFullBytes / 1024);
        return b;
    }
    return "";
}

// Why the run must stop now, looked at during every wait: a signal, or a
// full disk (looked at every 200 ms at most; statvfs is one system call).
struct StopWatch {
    std::vector<std::string> paths;
    std::string full; // the full disk's line, once seen
    std::chrono::steady_clock::time_point lastLook{};
    bool operator()() {
        if (gStop)
            return true;
        if (!full.empty())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook < std::chrono::milliseconds(200))
            return false;
        lastLook = now;
        full = fullDisk(paths);
        return !full.empty();
    }
};
StopWatch gWatch;

bool stopNow() {
    return gWatch();
}

void say(const std::string& s) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char b[16];
    strftime(b, sizeof b, "%H:%M:%S", &tm);
    printf("[%s] %s\n", b, s.c_str());
    fflush(stdout);
}

bool check(bool ok, const std::string& what, const std::string& detail = "") {
    printf("  %s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
           detail.c_str());
    fflush(stdout);
    return ok;
}

std::string field(const std::string& j, const std::string& name) {
    size_t k = j.find("\"" + name + "\":");
    if (k == std::string::npos)
        return "";
    size_t at = k + name.size() + 3;
    if (at < j.size() && j[at] == '"') {
        size_t e = j.find('"', at + 1);
        return j.substr(at + 1, e - at - 1);
    }
    size_t e = j.find_first_of(",}", at);
    return j.substr(at, e - at);
}

// A path below the working directory, as relative: the hints stay short
// (nsenter -w runs them from this process's working directory).
std::string shortPath(const std::string& path) {
    char b[4096];
    if (getcwd(b, sizeof b) == nullptr)
        return path;
    const std::string pre = std::string(b) + "/";
    return path.compare(0, pre.size(), pre) == 0 ? path.substr(pre.size()) : path;
}

// How to look inside the run from another terminal: its segments, ports
// and sockets are in private namespaces, which nsenter enters by this
// process's pid. The DOZOR there is one of its own that holds its link
// until the run stops (vormlocal::lookInsideUserArgs): it replaces nobody,
// and its leaving gives the hub no line.
void lookInside(vormlocal::Platform& p) {
    std::string user;
    for (const std::string& a : vormlocal::lookInsideUserArgs())
        user += " " + (a.find(' ') != std::string::npos ? "'" + a + "'" : a);
    printf("The platform runs in private namespaces; to look inside from another terminal while "
           "it runs:\n"
           "  nsenter -a -w -t %d %s -k 0x%lx            # the data house: head, marks, tables\n"
           "  nsenter -a -w -t %d %s -k 0x%lx -t uid     # and its locations\n"
           "  nsenter -a -w -t %d %s -a %s -p %d -t %d%s\n"
           "      # a DOZOR of its own (instance 0); it keeps its link until the run stops\n\n",
           (int)getpid(), shortPath(p.bin("tools/vorm-dh")).c_str(), p.dhKey(), (int)getpid(),
           shortPath(p.bin("tools/vorm-dh")).c_str(), p.dhKey(), (int)getpid(),
           shortPath(p.bin("platform/peers/user/vorm-user")).c_str(), p.vip().c_str(), p.userPort(),
           p.imsType(), user.c_str());
    fflush(stdout);
}

// The demonstration; true when every step showed what it should. The user
// stays in `dozor` until the platform is stopped: its close would be a peer
// going, which the hub logs.
bool demo(vormlocal::Platform& p, std::unique_ptr<vormlocal::User>& dozorKept) {
    bool ok = true;
    say("demonstration");
    dozorKept.reset(new vormlocal::User(p, "dozor"));
    vormlocal::User& dozor = *dozorKept;
    std::string r = dozor.request(vormlocal::kDozorRegister, "PrcInfoRes\"");
    if (stopNow())
        return false;
    ok &= check(!r.empty(), "DOZOR user registered (PrcInfoRes)",
                r.empty() ? "no answer (its lines: " + p.logPath("dozor") + ")" : "");

    const int batch = 50;
    int inserted = 0, found = 0;
    for (int i = 0; i < batch && !stopNow(); i += 10) {
        std::string cmd = "insert";
        std::string search = "search";
        for (int k = i; k < i + 10; k++) {
            cmd += " sip:user" + std::to_string(k) + "@vorm.local";
            search += " sip:user" + std::to_string(k) + "@vorm.local";
        }
        r = dozor.request(cmd, "\"keys\":[");
        for (size_t at = r.find("\"result\":1"); at != std::string::npos;
             at = r.find("\"result\":1", at + 1))
            inserted++;
        r = dozor.request(search, "\"keys\":[");
        for (size_t at = r.find("\"result\":1"); at != std::string::npos;
             at = r.find("\"result\":1", at + 1))
            found++;
    }
    if (stopNow())
        return false;
    ok &= check(inserted == batch, "locations inserted through the worker",
                std::to_string(inserted) + "/" + std::to_string(batch));
    ok &= check(found == batch, "locations found by search",
                std::to_string(found) + "/" + std::to_string(batch));

    // The rows on the first host, or on the second where the first is
    // marked away (as a platform's DBRM writes where the database is).
    const std::string first = p.dbHostState(1);
    const int host = first == "up" ? 1 : 2;
    long seg = -1, rows = -1;
    for (int i = 0; i < 100 && !stopNow(); i++) {
        seg = p.segmentCount("uid");
        rows = p.dbRows(host, "SLD_SIPMSG_LDINFO_TBL");
        if (seg >= batch && rows >= batch)
            break;
        usleep(50000);
    }
    if (stopNow())
        return false;
    ok &= check(seg >= batch, "locations in the data-house segment (vorm-dh)", std::to_string(seg));
    ok &= check(rows >= batch,
                "location rows in database host " + std::to_string(host) +
                    (host == 1 ? std::string() : " (host 1 is " + first + ")"),
                std::to_string(rows));
    long chg = p.waitLine("zozu", "\"kind\":\"CHG_INFO\"", 5000);
    if (stopNow())
        return false;
    ok &= check(chg >= 0, "change records seen by the ZOZU server");

    const int sipPort = 35060;
    r = dozor.request("open-tcp " + p.vip() + " " + std::to_string(sipPort) + " all",
                      "\"listen\":");
    const bool opened = !r.empty() && field(r, "result") == "1";
    if (stopNow())
        return false;
    ok &=
        check(opened, "external TCP transport opened on " + p.vip() + ":" + std::to_string(sipPort),
              opened ? "" : (r.empty() ? std::string("no answer") : r));
    std::string answer = vormlocal::sipRequest(p.vip(), sipPort, 5000);
    if (stopNow())
        return false;
    ok &= check(answer.compare(0, 7, "SIP/2.0") == 0,
                std::string("SIP request answered through the hub and a spoke (") +
                    (vormlocal::sipsakAvailable() ? "sipsak" : "vorm-sipcli") + ")",
                answer.empty() ? "no answer" : answer);
    // The hub hands the connection to one of the spokes.
    std::string by;
    for (int t = 0; t < 150 && by.empty() && !stopNow(); t++) {
        for (int s = 0; s < p.options().spokes && by.empty(); s++)
            for (const std::string& l : p.lines("spoke" + std::to_string(s)))
                if (l.find("\"event\":\"handoff\"") != std::string::npos)
                    by = "spoke" + std::to_string(s);
        if (by.empty())
            usleep(20000);
    }
    if (stopNow())
        return false;
    ok &= check(!by.empty(), "hand-off seen by a spoke", by.empty() ? "none" : by);
    return ok;
}

// A count from 1 to 16, every character a digit.
bool spokeCount(const char* text, int* out) {
    if (text == nullptr || *text == 0 || strlen(text) > 2)
        return false;
    for (const char* c = text; *c; c++)
        if (*c < '0' || *c > '9')
            return false;
    const int n = atoi(text);
    if (n < 1 || n > 16)
        return false;
    *out = n;
    return true;
}

const char* const kCommands =
    "commands (a line on this terminal):\n"
    "  status                 the status table again (an empty line too)\n"
    "  host N down            database host N (1 or 2) takes no connection; open ones fail\n"
    "  host N fail            it takes connections and fails every statement\n"
    "  host N full            it takes no write, as on a full disk\n"
    "  host N up              back, caught up: the other host's replication brings what it missed\n"
    "  host N back            back as it is: the other host's log for it dropped, what it missed "
    "lost\n"
    "  stop                   stops every process, as Ctrl-C\n"
    "  help                   this list\n";

// One command line of the run; false for stop.
bool runCommand(vormlocal::Platform& p, const std::string& line) {
    std::vector<std::string> w;
    for (size_t at = 0; at < line.size();) {
        const size_t b = line.find_first_not_of(" \t\r", at);
        if (b == std::string::npos)
            break;
        const size_t e = line.find_first_of(" \t\r", b);
        w.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        at = e == std::string::npos ? line.size() : e;
    }
    if (w.empty() || w[0] == "status") {
        printf("\nstatus\n%s\n", p.statusTable().c_str());
        fflush(stdout);
        return true;
    }
    if (w[0] == "stop" || w[0] == "quit")
        return false;
    if (w[0] == "host" && w.size() == 3 && (w[1] == "1" || w[1] == "2")) {
        const int h = w[1][0] - '0';
        bool done = false;
        if (w[2] == "down")
            done = p.dbHostDown(h, true);
        else if (w[2] == "fail")
            done = p.dbHostFailing(h, true);
        else if (w[2] == "full")
            done = p.dbHostFull(h, true);
        else if (w[2] == "up" || w[2] == "back")
            done = p.dbHostBack(h, w[2] == "up");
        else {
            printf("host N takes down, fail, full, up or back, not \"%s\"\n", w[2].c_str());
            fflush(stdout);
            return true;
        }
        say("database host " + w[1] + " " + w[2] + (done ? "" : ": FAILED (see the lines above)") +
            "; it is now " + p.dbHostState(h) +
            (w[2] == "up" && done ? ", catching up with what the other host took meanwhile" : "") +
            (w[2] == "back" && done ? ", without the changes it missed" : ""));
        return true;
    }
    if (w[0] != "help")
        printf("unknown command \"%s\"\n", line.c_str());
    printf("%s", kCommands);
    fflush(stdout);
    return true;
}

// What DBHA and the database hosts' marks did since the last call, one
// line each: a host's fault shows where the run is watched, whoever made
// it (a command here, a touch from another terminal).
void sayDbhaNews(vormlocal::Platform& p, size_t* seen) {
    const std::vector<std::string> l = p.lines("dbha");
    for (size_t i = *seen; i < l.size(); i++) {
        const std::string& x = l[i];
        if (x.find("\"event\":\"host\"") != std::string::npos && field(x, "was") != "unknown")
            say("database host " + field(x, "host") + " is " + field(x, "state") + " (was " +
                field(x, "was") + ")");
        else if (x.find("\"event\":\"db status\"") != std::string::npos)
            say("DBHA: database " +
                std::string(field(x, "cur") == "DB_ABNORMAL" ? "abnormal" : "normal") + ", host " +
                field(x, "host") + " named to use (" + field(x, "old") + " => " + field(x, "cur") +
                ", sent to " + field(x, "processes") + " processes)");
    }
    *seen = l.size();
}

// The run until a stop signal, "stop", or a full disk: commands from the
// standard input while it has any, DBHA's news, the disk looked at.
void runUntilStopped(vormlocal::Platform& p) {
    bool input = true;
    std::string pending;
    size_t dbhaSeen = p.lines("dbha").size();
    printf("%s\n", kCommands);
    fflush(stdout);
    while (!stopNow()) {
        pollfd f[2] = {{gWake[0], POLLIN, 0}, {0, POLLIN, 0}};
        const int n = poll(f, input ? 2 : 1, 200);
        sayDbhaNews(p, &dbhaSeen);
        if (n <= 0 || !input || (f[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // A run put in the background leaves the terminal to the shell: a
        // read there would stop it (SIGTTIN).
        if (isatty(0) && tcgetpgrp(0) != getpgrp()) {
            usleep(200000);
            continue;
        }
        char b[512];
        const ssize_t got = read(0, b, sizeof b);
        if (got <= 0) {
            // No terminal (or it closed): the run goes on without commands.
            input = got < 0 && (errno == EINTR || errno == EAGAIN);
            continue;
        }
        pending.append(b, (size_t)got);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!runCommand(p, line)) {
                gStop = 1;
                break;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    vormlocal::Options o;
    o.buildDir = VORM_LOCAL_BUILD_DIR;
    o.sourceDir = VORM_LOCAL_SOURCE_DIR;
    // Warnings and above unless VORM_LOG_LEVEL names other levels.
    if (const char* lev = getenv("VORM_LOG_LEVEL"))
        o.logLevel = lev;
    bool demoOnly = false;
    const char* usage = "usage: vorm-local [--demo] [--spokes N] [--run-dir DIR] [--build-dir DIR] "
                        "[--source-dir DIR]\n";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--demo") {
            demoOnly = true;
        } else if (a == "--spokes") {
            if (!spokeCount(value ? argv[i + 1] : nullptr, &o.spokes)) {
                fprintf(stderr, "vorm-local: --spokes takes 1 to 16%s%s%s\n",
                        value ? ", not \"" : "", value ? argv[i + 1] : "", value ? "\"" : "");
                return 2;
            }
            i++;
        } else if ((a == "--run-dir" || a == "--build-dir" || a == "--source-dir") && value &&
                   argv[i + 1][0] != 0) {
            (a == "--run-dir"     ? o.runDir
             : a == "--build-dir" ? o.buildDir
                                  : o.sourceDir) = argv[++i];
        } else {
            const bool path = a == "--run-dir" || a == "--build-dir" || a == "--source-dir";
            const std::string what =
                path ? a + " needs a directory" : "unknown argument \"" + a + "\"";
            fprintf(stderr, "vorm-local: %s\n%s", what.c_str(), usage);
            return 2;
        }
    }
    if (o.runDir.empty()) {
        char b[64];
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(b, sizeof b, "%Y%m%d-%H%M%S", &tm);
        o.runDir = o.buildDir + "/../local-run/" + b;
    }
    o.progress = say;
    // The hub and the worker hear DBHA on their database hosts, as on the
    // platform.
    o.dbhaWatch = true;
    o.interrupted = stopNow;
    // Both are looked at: the database directory may be a mount of its own.
    gWatch.paths = {o.runDir, o.runDir + "/db"};
    if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0)
        gWake[0] = gWake[1] = -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr); // the terminal closed

    vormlocal::Platform p(o);
    std::unique_ptr<vormlocal::User> dozor;
    std::string why;
    // A disk full from the start is said before anything is started.
    for (size_t at = 1; at <= o.runDir.size(); at++) {
        if (at < o.runDir.size() && o.runDir[at] != '/')
            continue;
        const std::string dir = o.runDir.substr(0, at);
        if (mkdir(dir.c_str(), 0755) != 0 && errno == ENOSPC) {
            gWatch.full = "the disk is full: cannot make " + dir + " (" + strerror(errno) +
                          "), so the run stops";
            break;
        }
    }
    bool ok = !stopNow() && p.start(&why);
    const bool started = ok;
    bool interrupted = false;
    if (!gWatch.full.empty()) {
        ok = false;
        say(gWatch.full);
    } else if (gStop) {
        // Ctrl-C while starting: no demonstration, straight to stopping.
        ok = false;
        interrupted = true;
        say("interrupted");
    } else if (!ok) {
        // The harness has said which piece failed and where its log is.
        say("start-up failed");
    } else {
        lookInside(p);
        ok = demo(p, dozor);
        if (!gWatch.full.empty()) {
            say(gWatch.full);
        } else if (gStop) {
            ok = false;
            interrupted = true;
            say("interrupted during the demonstration");
        } else {
            say(ok ? "the demonstration passed" : "the demonstration FAILED");
        }
    }
    // Stopping at once when asked to: the table reads the segment, the
    // database files and DBRM's counts.
    if (!stopNow()) {
        printf("\nstatus\n%s\n", p.statusTable().c_str());
        fflush(stdout);
    }
    if (ok && !demoOnly && !stopNow()) {
        lookInside(p);
        say("running; Ctrl-C stops every process");
        runUntilStopped(p);
        printf("\n");
        if (!gWatch.full.empty()) {
            say(gWatch.full);
            ok = false;
        }
    }
    say("stopping");
    p.stop();
    dozor.reset();
    // One item a line: what was stopped and removed, then what stays.
    std::string removed = p.removedSummary();
    if (removed.empty())
        removed = "nothing";
    const char* label = "removed";
    for (size_t at = 0; at <= removed.size();) {
        size_t e = removed.find("; ", at);
        const std::string item =
            removed.substr(at, e == std::string::npos ? std::string::npos : e - at);
        if (item.find("processes stopped") != std::string::npos) {
            printf("  %-9s %s processes, each by its own pid\n", "stopped",
                   item.substr(0, item.find(' ')).c_str());
        } else {
            printf("  %-9s %s\n", label, item.c_str());
            label = "";
        }
        if (e == std::string::npos)
            break;
        at = e + 2;
    }
    printf("  %-9s logs and database files in %s\n", "kept", o.runDir.c_str());
    say(!gWatch.full.empty() ? "done; the disk is full"
        : interrupted        ? "done; interrupted"
        : !started           ? "done; start-up FAILED"
        : !ok                ? "done; the demonstration FAILED"
                             : "done");
    fflush(stdout);
    return ok && gWatch.full.empty() ? 0 : 1;
}
