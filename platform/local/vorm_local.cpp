// vorm-local: the whole system on this machine. Starts the local platform,
// shows it working (a DOZOR user registers, inserts and searches
// locations, opens an external TCP transport; a SIP client's request is
// handed to a spoke, which answers), prints a status table and where every
// log is, and runs until SIGINT, SIGTERM or SIGHUP (or, with --demo, exits
// with the demonstration's result).
//
//   vorm-local [--demo] [--spokes N] [--run-dir DIR] [--build-dir DIR] [--source-dir DIR]
#include "LocalPlatform.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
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
    ok &= check(!r.empty(), "DOZOR user registered (PrcInfoRes)", r.empty() ? "no answer" : "");

    const int batch = 50;
    int inserted = 0, found = 0;
    for (int i = 0; i < batch; i += 10) {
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
    ok &= check(inserted == batch, "locations inserted through the worker",
                std::to_string(inserted) + "/" + std::to_string(batch));
    ok &= check(found == batch, "locations found by search",
                std::to_string(found) + "/" + std::to_string(batch));

    long seg = -1, rows = -1;
    for (int i = 0; i < 100; i++) {
        seg = p.segmentCount("uid");
        rows = p.dbRows(1, "SLD_SIPMSG_LDINFO_TBL");
        if (seg >= batch && rows >= batch)
            break;
        usleep(50000);
    }
    ok &= check(seg >= batch, "locations in the data-house segment (vorm-dh)", std::to_string(seg));
    ok &= check(rows >= batch, "location rows in database host 1", std::to_string(rows));
    long chg = p.waitLine("zozu", "\"kind\":\"CHG_INFO\"", 5000);
    ok &= check(chg >= 0, "change records seen by the ZOZU server");

    const int sipPort = 35060;
    r = dozor.request("open-tcp " + p.vip() + " " + std::to_string(sipPort) + " all",
                      "\"listen\":");
    const bool opened = !r.empty() && field(r, "result") == "1";
    ok &=
        check(opened, "external TCP transport opened on " + p.vip() + ":" + std::to_string(sipPort),
              opened ? "" : (r.empty() ? std::string("no answer") : r));
    std::string answer = vormlocal::sipRequest(p.vip(), sipPort, 5000);
    ok &= check(answer.compare(0, 7, "SIP/2.0") == 0,
                std::string("SIP request answered through the hub and a spoke (") +
                    (vormlocal::sipsakAvailable() ? "sipsak" : "vorm-sipcli") + ")",
                answer.empty() ? "no answer" : answer);
    // The hub hands the connection to one of the spokes.
    std::string by;
    for (int t = 0; t < 150 && by.empty(); t++) {
        for (int s = 0; s < p.options().spokes && by.empty(); s++)
            for (const std::string& l : p.lines("spoke" + std::to_string(s)))
                if (l.find("\"event\":\"handoff\"") != std::string::npos)
                    by = "spoke" + std::to_string(s);
        if (by.empty())
            usleep(20000);
    }
    ok &= check(!by.empty(), "hand-off seen by a spoke", by.empty() ? "none" : by);
    return ok;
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
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--demo")
            demoOnly = true;
        else if (a == "--spokes" && i + 1 < argc)
            o.spokes = atoi(argv[++i]);
        else if (a == "--run-dir" && i + 1 < argc)
            o.runDir = argv[++i];
        else if (a == "--build-dir" && i + 1 < argc)
            o.buildDir = argv[++i];
        else if (a == "--source-dir" && i + 1 < argc)
            o.sourceDir = argv[++i];
        else {
            fprintf(stderr,
                    "usage: vorm-local [--demo] [--spokes N] [--run-dir DIR] [--build-dir DIR] "
                    "[--source-dir DIR]\n");
            return 2;
        }
    }
    if (o.spokes < 1 || o.spokes > 16) {
        fprintf(stderr, "vorm-local: --spokes takes 1 to 16\n");
        return 2;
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
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr); // the terminal closed

    vormlocal::Platform p(o);
    std::unique_ptr<vormlocal::User> dozor;
    std::string why;
    bool ok = p.start(&why);
    const bool started = ok;
    if (!ok) {
        // The harness has said which piece failed and where its log is.
        say("start-up failed");
    } else if (gStop) {
        // Ctrl-C while starting: no demonstration, straight to stopping.
        ok = false;
        say("interrupted");
    } else {
        lookInside(p);
        ok = demo(p, dozor);
        say(ok ? "the demonstration passed" : "the demonstration FAILED");
    }
    printf("\nstatus\n%s\n", p.statusTable().c_str());
    fflush(stdout);
    if (ok && !demoOnly && !gStop) {
        lookInside(p);
        say("running; Ctrl-C stops every process");
        // Blocked between the test and the wait, so a signal in between is
        // not lost until the next one.
        sigset_t stopSigs, old;
        sigemptyset(&stopSigs);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&stopSigs, sig);
        sigprocmask(SIG_BLOCK, &stopSigs, &old);
        while (!gStop)
            sigsuspend(&old);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        printf("\n");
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
    say(ok         ? "done"
        : !started ? "done; start-up FAILED"
        : gStop    ? "done; interrupted"
                   : "done; the demonstration FAILED");
    fflush(stdout);
    return ok ? 0 : 1;
}
