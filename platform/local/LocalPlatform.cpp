// The local platform's process table and observation calls. Children run in
// process groups of their own with their output in files under runDir, so a
// scenario can read what each one did after the fact and nothing leaks into
// the caller's terminal.
#include "LocalPlatform.h"
#include "SipOptionsProbe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vormlocal {

namespace {

using Clock = std::chrono::steady_clock;

const int kPollMs = 20;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool mkdirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string randomSecret() {
    unsigned char b[12] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, b, sizeof b) != (ssize_t)sizeof b)
            memset(b, 0, sizeof b);
        close(fd);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

bool plainName(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '_')
            return false;
    return true;
}

// A TCP connect that gives up after ms; true when the peer accepted.
bool tcpAccepts(const std::string& ip, int port, int ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    bool ok = false;
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1) {
        int r = connect(fd, (sockaddr*)&a, sizeof a);
        if (r == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, ms) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
    }
    close(fd);
    return ok;
}

std::string& sipClientPath() {
    static std::string p;
    return p;
}

} // namespace

Platform::Platform(Options o) : mOpt(std::move(o)) {
    // A command written to a child that has just gone must not end us.
    signal(SIGPIPE, SIG_IGN);
    if (mOpt.relays < 1)
        mOpt.relays = 1;
    if (mOpt.relays > 15)
        mOpt.relays = 15;
    if (mOpt.spokes < 0)
        mOpt.spokes = 0;
    if (mOpt.spokes > 16)
        mOpt.spokes = 16;
    while (mOpt.runDir.size() > 1 && mOpt.runDir.back() == '/')
        mOpt.runDir.pop_back();
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    mHost = h;
    setSipClient(bin("platform/peers/sipcli/vorm-sipcli"));
}

Platform::~Platform() {
    stop();
}

const Options& Platform::options() const {
    return mOpt;
}

std::string Platform::bin(const std::string& rel) const {
    return mOpt.buildDir + "/" + rel;
}

void Platform::say(const std::string& s) const {
    if (mOpt.progress)
        mOpt.progress(s);
}

bool Platform::fail(std::string* why, const std::string& piece, const std::string& what) {
    std::string log = logPath(piece);
    std::string text = piece + ": " + what;
    if (!log.empty())
        text += " (see " + log + ")";
    if (why != nullptr)
        *why = text;
    say("FAILED " + text);
    return false;
}

Platform::Proc* Platform::find(const std::string& name) {
    for (Proc& p : mProcs)
        if (p.name == name)
            return &p;
    return nullptr;
}

const Platform::Proc* Platform::find(const std::string& name) const {
    for (const Proc& p : mProcs)
        if (p.name == name)
            return &p;
    return nullptr;
}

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
    reap();
    Proc* old = find(name);
    if (old != nullptr && old->running) {
        if (why != nullptr)
            *why = name + " is already running (pid " + std::to_string(old->pid) + ")";
        return false;
    }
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
    if (withStdin && pipe2(pipeFd, O_CLOEXEC) != 0) {
        if (why != nullptr)
            *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const std::string esqlDir = mOpt.runDir + "/db";
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (why != nullptr)
            *why = std::string("fork: ") + strerror(errno);
        if (withStdin) {
            close(pipeFd[0]);
            close(pipeFd[1]);
        }
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // A harness that dies without stop() (SIGKILL, a crash) takes its
        // children with it: in their own process groups nothing else would.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o < 0)
            _exit(126);
        dup2(o, 1);
        dup2(o, 2);
        int i = withStdin ? pipeFd[0] : open("/dev/null", O_RDONLY);
        dup2(i, 0);
        // Only the three standard descriptors go to the child.
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        if (name == "hub" && mOpt.hubFdLimit > 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = (rlim_t)mOpt.hubFdLimit;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(126);
        }
        setenv("VORM_ESQL_DIR", esqlDir.c_str(), 1);
        if (name == "hub" || name == "worker")
            setenv("PELO_LOG_LEVEL", (mOpt.runDir + "/PELO_LOG_LEVEL.ini").c_str(), 1);
        else
            unsetenv("PELO_LOG_LEVEL");
        unsetenv("PELO_HOME");
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    if (withStdin)
        close(pipeFd[0]);
    Proc p;
    p.name = name;
    p.pid = pid;
    p.in = withStdin ? pipeFd[1] : -1;
    p.running = true;
    p.log = log.empty() ? out : log;
    p.out = out;
    if (old != nullptr)
        *old = p;
    else
        mProcs.push_back(p);
    return true;
}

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

bool Platform::running(const std::string& name) const {
    reap();
    const Proc* p = find(name);
    return p != nullptr && p->running;
}

bool Platform::limitNoFile(const std::string& name, unsigned long limit) {
    reap();
    const Proc* p = find(name);
    if (p == nullptr || !p->running)
        return false;
    // The soft limit only: the hard one stays, so the limit can be raised
    // again by a later call.
    rlimit r;
    if (prlimit(p->pid, RLIMIT_NOFILE, nullptr, &r) != 0 || (rlim_t)limit > r.rlim_max)
        return false;
    r.rlim_cur = (rlim_t)limit;
    return prlimit(p->pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

long Platform::openFds(const std::string& name) const {
    reap();
    const Proc* p = find(name);
    if (p == nullptr || !p->running)
        return -1;
    DIR* d = opendir(("/proc/" + std::to_string(p->pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    long n = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

std::vector<ProcInfo> Platform::processes() const {
    reap();
    std::vector<ProcInfo> out;
    for (const Proc& p : mProcs)
        out.push_back(ProcInfo{p.name, p.pid, p.running, p.log});
    return out;
}

bool Platform::runTool(const std::vector<std::string>& argv, const std::string& out) const {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o >= 0) {
            dup2(o, 1);
            dup2(o, 2);
        }
        int i = open("/dev/null", O_RDONLY);
        dup2(i, 0);
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

long Platform::param(const std::string& name, long def) const {
    auto it = mParams.find(name);
    if (it == mParams.end())
        return def;
    char* end = nullptr;
    long v = strtol(it->second.c_str(), &end, 0);
    return end != it->second.c_str() ? v : def;
}

unsigned long Platform::key(const std::string& name, unsigned long def) const {
    auto it = mKeys.find(name);
    if (it == mKeys.end())
        return def;
    return strtoul(it->second.c_str(), nullptr, 0);
}

// The sample topology with this machine's name, the relay channels asked
// for, the parameters asked for and fresh database passwords.
const char* const kProductionLogLevel = "LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT";
const char* const kTraceLogLevel = "LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT LOG_DEB0 LOG_DEB1 "
                                   "LOG_DEB2 LOG_DEB3 LOG_MSGHD LOG_MSGBD";

// The level file of the hub and the worker: their levels, the log file in
// their own directory, nothing on the standard output.
bool Platform::writeLogLevels(std::string* why) {
    std::string text;
    for (int inst : {0, 1}) {
        const std::string sec = "SLD_" + std::to_string(inst);
        text += "[" + sec + "]\nloglevel: " + mOpt.logLevel +
                "\nlogformat: DATE\ndestmask: FILE\ndestfile: ./" + sec + ".log\n";
    }
    const std::string path = mOpt.runDir + "/PELO_LOG_LEVEL.ini";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
        if (f != nullptr)
            fclose(f);
        return fail(why, "log levels", "cannot write " + path + ": " + strerror(errno));
    }
    if (fclose(f) != 0)
        return fail(why, "log levels", "cannot write " + path + ": " + strerror(errno));
    return true;
}

bool Platform::writeTopology(std::string* why) {
    const std::string sample = mOpt.sourceDir + "/platform/cfgseg/cfgseg-sample.txt";
    std::string text = readFile(sample);
    if (text.empty())
        return fail(why, "topology", "cannot read " + sample);
    std::map<std::string, std::string> want = mOpt.params;
    // Fresh secrets for every run: the database accounts and the IPC
    // handshake key (without one every entity would use the public default).
    for (const char* secret : {"DB_USER_PASSWD", "DB_SYS_PASSWD", "IPC_ACCESS_KEY"})
        if (want.find(secret) == want.end())
            want[secret] = randomSecret();
    std::string relayIds, relayPorts, relaySts;
    for (int i = 0; i < mOpt.relays; i++) {
        relayIds += (i ? ",1.2." : "1.2.") + std::to_string(i);
        relayPorts += (i ? "," : "") + std::to_string(i) + ":" + std::to_string(30011 + i);
        relaySts += "blksts 1.2." + std::to_string(i) + " ICRD " + std::to_string(30011 + i) +
                    " 0 2 2 0 0x41f00 0xffffffff 0 0 \"\" \"\" \"icrd -b ICRD -i " +
                    std::to_string(i) + "\"\n";
    }
    std::ostringstream o;
    bool relayStsDone = false;
    for (std::string line : splitLines(text)) {
        std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#') {
            o << line << "\n";
            continue;
        }
        if (w[0] == "host" && w.size() >= 7) {
            // This machine's name; the relay channels' addresses.
            std::string list = w[6];
            std::string kept;
            size_t at = 0;
            while (at <= list.size()) {
                size_t c = list.find(',', at);
                std::string id =
                    list.substr(at, c == std::string::npos ? std::string::npos : c - at);
                if (id.compare(0, 4, "1.2.") != 0)
                    kept += (kept.empty() ? "" : ",") + id;
                else if (id == "1.2.0")
                    kept += (kept.empty() ? "" : ",") + relayIds;
                if (c == std::string::npos)
                    break;
                at = c + 1;
            }
            o << "host " << w[1] << " " << mHost << " " << w[3] << " " << w[4] << " " << w[5] << " "
              << kept << "\n";
            continue;
        }
        if (w[0] == "block" && w.size() >= 11 && w[2] == "ICRD") {
            o << "block " << w[1] << " ICRD " << w[3] << " " << mOpt.relays << " " << w[5] << " "
              << w[6] << " " << w[7] << " " << w[8] << " " << w[9] << " " << relayPorts << "\n";
            continue;
        }
        if (w[0] == "blksts" && w.size() >= 2 && w[1].compare(0, 4, "1.2.") == 0) {
            if (!relayStsDone)
                o << relaySts;
            relayStsDone = true;
            continue;
        }
        if (w[0] == "param" && w.size() >= 2) {
            auto it = want.find(w[1]);
            if (it != want.end()) {
                o << "param " << w[1] << " " << it->second << "\n";
                mParams[w[1]] = it->second;
                want.erase(it);
                continue;
            }
            std::string v =
                w.size() >= 3 ? line.substr(line.find(w[2], line.find(w[1]) + w[1].size())) : "";
            mParams[w[1]] = v == "\"\"" ? "" : v;
        }
        if (w[0] == "shmkey" && w.size() >= 3)
            mKeys[w[1]] = w[2];
        if (w[0] == "semkey" && w.size() >= 3)
            mKeys[w[1]] = w[2];
        if (w[0] == "host" && w.size() >= 3 && mParams.count("@HOSTID") == 0)
            mParams["@HOSTID"] = w[1];
        if (w[0] == "block" && w.size() >= 3)
            mParams["@BLKID." + w[2]] = w[1];
        if (w[0] == "block" && w.size() >= 11) {
            // "<inst>:<port>,..." of each block: where its peers listen.
            std::string ports = w.back();
            size_t at = 0;
            while (at < ports.size()) {
                size_t c = ports.find(',', at);
                std::string one =
                    ports.substr(at, c == std::string::npos ? std::string::npos : c - at);
                size_t colon = one.find(':');
                if (colon != std::string::npos)
                    mParams["@" + w[2] + "." + one.substr(0, colon)] = one.substr(colon + 1);
                if (c == std::string::npos)
                    break;
                at = c + 1;
            }
        }
        if (w[0] == "vcip" && w.size() >= 5)
            mParams["@VIP"] = w[4];
        if (w[0] == "linkset" && w.size() >= 8 && w[2] == "LS_IPC")
            mParams["@IPCIP"] = w[6];
        o << line << "\n";
    }
    for (const auto& kv : want) {
        o << "param " << kv.first << " " << kv.second << "\n";
        mParams[kv.first] = kv.second;
    }
    // It holds the run's secrets: readable by the owner only.
    const std::string topo = o.str();
    int fd = open(topologyPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
              write(fd, topo.data(), topo.size()) == (ssize_t)topo.size();
    if (fd >= 0)
        close(fd);
    if (!ok)
        return fail(why, "topology", "cannot write " + topologyPath());
    return true;
}

// Paths below the run directory are shown relative to it.
std::string Platform::relPath(const std::string& path) const {
    const std::string pre = mOpt.runDir + "/";
    return path.compare(0, pre.size(), pre) == 0 ? path.substr(pre.size()) : path;
}

std::string Platform::topologyPath() const {
    return mOpt.runDir + "/topology.txt";
}

std::string Platform::dbPath(int host) const {
    return mOpt.runDir + "/db/host" + std::to_string(host) + ".db";
}

bool Platform::dbHostDown(int host, bool down) {
    if (host != 1 && host != 2)
        return false;
    const std::string mark = mOpt.runDir + "/db/host" + std::to_string(host) + ".down";
    if (!down)
        return unlink(mark.c_str()) == 0 || errno == ENOENT;
    int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool Platform::waitPort(const std::string& ip, int port, int ms, const std::string& proc) const {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        if (tcpAccepts(ip, port, 200))
            return true;
        if (!proc.empty() && !running(proc))
            return false;
        if (msSince(t0) >= ms)
            return false;
        pause(kPollMs);
    }
}

bool Platform::startPiece(const std::string& name, const std::vector<std::string>& argv,
                          const std::string& cwd, const std::string& out, bool withStdin,
                          const std::string& log, const std::string& readyText, int ms,
                          std::string* why) {
    std::string err;
    size_t from = lines(name).size();
    if (!spawn(name, argv, cwd, out, withStdin, log, &err))
        return fail(why, name, err);
    if (readyText.empty())
        return true;
    Clock::time_point t0 = Clock::now();
    for (;;) {
        std::vector<std::string> l = lines(name);
        for (size_t i = from; i < l.size(); i++)
            if (l[i].find(readyText) != std::string::npos)
                return true;
        if (!running(name))
            return fail(why, name, "ended during start-up" + lastFailure(name));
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
    if (!writeTopology(why) || !writeLogLevels(why))
        return false;

    // Our fixed keys must be free: a platform of another run is not ours to
    // remove (run inside private namespaces, as tests/tools/ns-run does).
    if (shmget(0x5001, 0, 0) >= 0)
        return fail(why, "configuration segment",
                    "key 0x5001 is in use by another run; start in private IPC namespaces "
                    "(tests/tools/ns-run)");
    say("loading the configuration segment from " + relPath(topologyPath()));
    if (!runTool({bin("platform/cfgseg/vorm-cfgseg"), "load", topologyPath()}, r + "/cfgseg.out"))
        return fail(why, "configuration segment",
                    "vorm-cfgseg load failed, see " + r + "/cfgseg.out");
    mLoaded = true;

    // The database hosts: both host texts of each reach one instance.
    {
        std::ofstream m(r + "/db/esql.map");
        m << "# host text  port  instance\n";
        m << mParams["DB_HOST1"] << " * host1\n" << mParams["DB_HOST2"] << " * host2\n";
        if (!mParams["DB_REP_HOST1"].empty() && mParams["DB_REP_HOST1"] != mParams["DB_HOST1"])
            m << mParams["DB_REP_HOST1"] << " * host1\n";
        if (!mParams["DB_REP_HOST2"].empty() && mParams["DB_REP_HOST2"] != mParams["DB_HOST2"])
            m << mParams["DB_REP_HOST2"] << " * host2\n";
        int fd = open((r + "/db/esql.accounts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string acc = "* " + upper(mParams["DB_USER_ID"]) + " " +
                          upper(mParams["DB_USER_PASSWD"]) + "\n* " + upper(mParams["DB_SYS_ID"]) +
                          " " + upper(mParams["DB_SYS_PASSWD"]) + "\n";
        bool ok = fd >= 0 && write(fd, acc.data(), acc.size()) == (ssize_t)acc.size();
        if (fd >= 0)
            close(fd);
        if (!ok || !m)
            return fail(why, "database hosts", "cannot write " + r + "/db");
        say("database hosts: " + relPath(dbPath(1)) + " and " + relPath(dbPath(2)));
    }

    say("starting the HA daemon (HA segment, port " + std::to_string(haPort()) + ")");
    if (!startPiece("had", {bin("platform/ha/vorm-had"), "-c", "-o", r + "/had.json"}, r,
                    r + "/had.out", true, r + "/had.json", "\"ev\":\"ready\"", 10000, why))
        return false;
    mHaMade = true;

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
    for (int i = 0; i < mOpt.relays; i++) {
        say("starting relay channel " + std::to_string(i) + " (port " + std::to_string(30011 + i) +
            ")");
        if (!ipcPeer("relay" + std::to_string(i), "relay", "1.2." + std::to_string(i), 30011 + i,
                     {"-o", "0xA0000"}))
            return false;
    }
    // DBRM mirrors into host 1, and into host 2 as the replication would.
    say("starting DBRM (mirror into " + relPath(dbPath(1)) + ", replicated to " +
        relPath(dbPath(2)) + ")");
    if (!ipcPeer("dbrm", "dbrm", "1.9.0", (int)strtol(mParams["@DBRM.0"].c_str(), nullptr, 10),
                 {"-D", dbPath(1), "-D", dbPath(2)}))
        return false;
    say("starting DBHA");
    if (!ipcPeer("dbha", "dbha", "1.10.0", (int)strtol(mParams["@DBHA.0"].c_str(), nullptr, 10),
                 {}))
        return false;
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
    if (waitFresh("hub", "IpcConnState_CONNECTED with DBRM", 30000, hubFrom) < 0 ||
        !waitPort(hostIp(), spokePort(), 10000, "hub"))
        return fail(why, "hub",
                    running("hub") ? "start-up did not complete"
                                   : "ended during start-up" + lastFailure("hub"));
    if (mOpt.worker) {
        size_t from = lines("worker").size();
        if (!startWorker(why))
            return false;
        say("waiting for the worker's start-up");
        if (waitFresh("worker", "IpcConnState_CONNECTED with DBRM", 30000, from) < 0)
            return fail(why, "worker",
                        running("worker") ? "start-up did not complete"
                                          : "ended during start-up" + lastFailure("worker"));
    }
    for (int s = 0; s < mOpt.spokes; s++) {
        std::string name = "spoke" + std::to_string(s);
        size_t from = lines(name).size();
        if (!startSpoke(s, why))
            return false;
        if (waitFresh(name, "\"event\":\"connected\"", 10000, from) < 0)
            return fail(why, name, "did not link to the hub");
    }
    if (!activateHub(20000, why))
        return false;
    say("the platform is up");
    return true;
}

bool Platform::activateHub(int ms, std::string* why) {
    Clock::time_point t0 = Clock::now();
    bool registered = false;
    while (!registered) {
        std::vector<std::string> l = lines("had");
        for (size_t i = l.size() < mHubHaFrom ? 0 : mHubHaFrom; i < l.size() && !registered; i++)
            registered = l[i].find("\"msg\":\"REGISTER\"") != std::string::npos &&
                         l[i].find("\"block\":7,\"inst\":0,") != std::string::npos;
        if (registered)
            break;
        if (!running("hub"))
            return fail(why, "hub", "not running" + lastFailure("hub"));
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
    long left = ms - msSince(t0);
    if (!waitHubServing(left > 1000 ? (int)left : 1000))
        return fail(why, "hub", "not serving users after " + std::to_string(ms) + " ms");
    return true;
}

bool Platform::startHub(std::string* why) {
    say("starting the hub (vorm -b SLD -i 0)");
    mHubHaFrom = lines("had").size();
    return startPiece("hub", {bin("src/VORM/vorm"), "-b", "SLD", "-i", "0"}, mOpt.runDir + "/hub",
                      mOpt.runDir + "/hub/out.txt", false, mOpt.runDir + "/hub/SLD_0.log", "", 0,
                      why);
}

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
    if (prefix.size() + 2 >= 100)
        prefix = "/tmp/vorm-local-spoke_";
    return startPiece(name,
                      {bin("platform/peers/spoke/vorm-spoke"), "-b", "SLD", "-c", "1", "-s",
                       std::to_string(slot), "-a", hostIp(), "-p", std::to_string(spokePort()),
                       "-P", prefix, "-t", std::to_string(imsType())},
                      mOpt.runDir, mOpt.runDir + "/" + name + ".json", false, "", "", 0, why);
}

bool Platform::waitHubServing(int ms) {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        if (running("hub") && tcpAccepts(vip(), userPort(), 200))
            return true;
        if (msSince(t0) >= ms)
            return false;
        pause(kPollMs);
    }
}

void Platform::haCommand(const std::string& line) {
    command("had", line);
}

void Platform::dbhaCommand(const std::string& line) {
    command("dbha", line);
}

void Platform::zozuCommand(const std::string& line) {
    if (!running("zozu"))
        return;
    int fd = open((mOpt.runDir + "/zozu.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != (ssize_t)l.size())
        say("zozu: command not taken: " + line);
    close(fd);
}

std::string Platform::logPath(const std::string& name) const {
    const Proc* p = find(name);
    if (p != nullptr)
        return p->log;
    if (name == "hub")
        return mOpt.runDir + "/hub/SLD_0.log";
    if (name == "worker")
        return mOpt.runDir + "/worker/SLD_1.log";
    if (name == "had" || name == "zozu")
        return mOpt.runDir + "/" + name + ".json";
    if (name == "ipcsm" || name == "dbrm" || name == "dbha" || name.compare(0, 5, "relay") == 0 ||
        name.compare(0, 5, "spoke") == 0)
        return mOpt.runDir + "/" + name + ".json";
    return "";
}

std::vector<std::string> Platform::lines(const std::string& name) const {
    std::string path = logPath(name);
    return path.empty() ? std::vector<std::string>() : splitLines(readFile(path));
}

long Platform::waitLine(const std::string& name, const std::string& text, int ms,
                        size_t from) const {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        std::vector<std::string> l = lines(name);
        // A log shorter than the mark was rotated since: every line of the
        // new file came after the mark.
        if (l.size() < from)
            from = 0;
        for (size_t i = from; i < l.size(); i++)
            if (l[i].find(text) != std::string::npos)
                return (long)i;
        if (msSince(t0) >= ms)
            return -1;
        pause(kPollMs);
    }
}

// The last "FAIL!" line of a process's log, as the reason it gave up.
std::string Platform::lastFailure(const std::string& name) const {
    std::vector<std::string> l = lines(name);
    for (size_t i = l.size(); i-- > 0;) {
        size_t at = l[i].find("FAIL!");
        if (at != std::string::npos)
            return ": " + l[i].substr(at);
    }
    return "";
}

// As waitLine, for a file that its process may have begun again (shorter
// than `from`: then from its start).
long Platform::waitFresh(const std::string& name, const std::string& text, int ms,
                         size_t from) const {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        std::vector<std::string> l = lines(name);
        for (size_t i = l.size() < from ? 0 : from; i < l.size(); i++)
            if (l[i].find(text) != std::string::npos)
                return (long)i;
        if (msSince(t0) >= ms)
            return -1;
        pause(kPollMs);
    }
}

long Platform::segmentCount(const std::string& table) const {
    static const std::map<std::string, std::string> names = {
        {"trsp", "SldTrspHash"},   {"tcm", "SldTcmHash"},     {"uid", "SldUidHash"},
        {"uidwc", "SldUidWcHash"}, {"white", "SldWhiteHash"}, {"bcm", "SldBcmCallHash"}};
    auto it = names.find(table);
    if (it == names.end())
        return -1;
    char k[32];
    snprintf(k, sizeof k, "0x%lx", key("ZIDIZ_SHMKEY", 0x7101));
    std::string out = mOpt.runDir + "/.dh.json";
    unlink(out.c_str());
    if (!runTool({bin("tools/vorm-dh"), "-k", k, "-j"}, out))
        return -1;
    std::string j = readFile(out);
    unlink(out.c_str());
    size_t at = j.find("\"name\":\"" + it->second + "\"");
    if (at == std::string::npos)
        return -1;
    size_t end = j.find('}', at);
    size_t h = j.find("\"holdNum\":", at);
    if (h == std::string::npos || h > end)
        return -1;
    return strtol(j.c_str() + h + 10, nullptr, 10);
}

long Platform::dbRows(int host, const std::string& table) const {
    if (!plainName(table) || (host != 1 && host != 2) || !exists(dbPath(host)))
        return -1;
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(dbPath(host).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT COUNT(*) FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

std::vector<std::string> Platform::segmentKeys(const std::string& table) const {
    static const std::map<std::string, std::string> field = {
        {"trsp", "addr"}, {"uid", "key"}, {"uidwc", "key"}, {"white", "ip"}, {"bcm", "callId"}};
    std::vector<std::string> keys;
    auto it = field.find(table);
    if (it == field.end())
        return keys;
    char k[32];
    snprintf(k, sizeof k, "0x%lx", key("ZIDIZ_SHMKEY", 0x7101));
    std::string out = mOpt.runDir + "/.dh-keys.json";
    unlink(out.c_str());
    if (!runTool({bin("tools/vorm-dh"), "-k", k, "-t", table, "-j", "-n", "100000000"}, out))
        return keys;
    std::string j = readFile(out);
    unlink(out.c_str());
    size_t at = j.find("\"entries\":");
    if (at == std::string::npos)
        return keys;
    // The texts are escaped JSON strings: a key ends at the first quote
    // that no backslash escapes; escapes are kept as written.
    const std::string name = "\"" + it->second + "\":\"";
    for (at = j.find(name, at); at != std::string::npos; at = j.find(name, at)) {
        at += name.size();
        size_t end = at;
        while (end < j.size() && j[end] != '"')
            end += j[end] == '\\' ? 2 : 1;
        keys.push_back(j.substr(at, end - at));
        at = end;
    }
    return keys;
}

std::vector<std::string> Platform::dbColumn(int host, const std::string& table,
                                            const std::string& column) const {
    std::vector<std::string> values;
    if (!plainName(table) || !plainName(column) || (host != 1 && host != 2) ||
        !exists(dbPath(host)))
        return values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath(host).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT \"" + column + "\" FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* v = sqlite3_column_text(st, 0);
                values.push_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return values;
}

std::string Platform::statusTable() const {
    std::ostringstream o;
    char b[512];
    auto rel = [&](const std::string& path) { return relPath(path); };
    o << "  run directory " << mOpt.runDir << "\n\n";
    snprintf(b, sizeof b, "  %-10s %-8s %-8s %s\n", "process", "pid", "state", "log");
    o << b;
    for (const ProcInfo& p : processes()) {
        // The program's own log, and its standard output where that is apart
        // and has anything in it.
        std::string log = rel(p.log);
        const Proc* pr = find(p.name);
        struct stat st;
        if (pr != nullptr && !pr->out.empty() && pr->out != p.log &&
            stat(pr->out.c_str(), &st) == 0 && st.st_size > 0)
            log += "  (output: " + rel(pr->out) + ")";
        snprintf(b, sizeof b, "  %-10s %-8d %-8s %s\n", p.name.c_str(), (int)p.pid,
                 p.running ? "running" : "ended", log.c_str());
        o << b;
    }
    o << "\n";
    auto row = [&](const std::string& what, const std::string& text) {
        snprintf(b, sizeof b, "  %-14s %s\n", what.c_str(), text.c_str());
        o << b;
    };
    snprintf(b, sizeof b, "user port %s:%d %s; spoke port %s:%d", vip().c_str(), userPort(),
             running("hub") && tcpAccepts(vip(), userPort(), 200) ? "accepting (active)"
                                                                  : "not accepting",
             hostIp().c_str(), spokePort());
    row("hub", b);
    // A count vorm-dh or the database file cannot give shows as such.
    const long uid = segmentCount("uid");
    const long trsp = segmentCount("trsp");
    if (uid < 0)
        snprintf(b, sizeof b, "not readable (vorm-dh)");
    else
        snprintf(b, sizeof b, "%ld locations, %ld wildcard identities, %ld transport%s (vorm-dh)",
                 uid, segmentCount("uidwc"), trsp, trsp == 1 ? "" : "s");
    row("segment", b);
    for (int h = 1; h <= 2; h++) {
        const long rows = dbRows(h, "SLD_SIPMSG_LDINFO_TBL");
        if (rows < 0)
            snprintf(b, sizeof b, "no location table yet (%s)", rel(dbPath(h)).c_str());
        else
            snprintf(b, sizeof b, "%ld location rows, %ld wildcard rows (%s)", rows,
                     dbRows(h, "SLD_UID_WCARD_TBL"), rel(dbPath(h)).c_str());
        row("database " + std::to_string(h), b);
    }
    long zMsgs = 0, zChg = 0, zRecs = 0;
    for (const std::string& l : lines("zozu")) {
        if (l.find("\"msgId\"") == std::string::npos)
            continue;
        zMsgs++;
        if (l.find("\"kind\":\"CHG_INFO\"") != std::string::npos) {
            zChg++;
            size_t r = l.find("\"records\":");
            if (r != std::string::npos)
                zRecs += strtol(l.c_str() + r + 10, nullptr, 10);
        }
    }
    long dIn = 0, dApplied = 0;
    for (const std::string& l : lines("dbrm")) {
        if (l.find("\"dir\":\"in\"") != std::string::npos)
            dIn++;
        if (l.find("\"event\":\"applied\"") != std::string::npos)
            dApplied++;
    }
    snprintf(b, sizeof b, "%ld messages, %ld CHG_INFO with %ld change records", zMsgs, zChg, zRecs);
    row("ZOZU server", b);
    snprintf(b, sizeof b, "%ld messages, %ld applied to the database", dIn, dApplied);
    row("DBRM", b);
    row("configuration", rel(topologyPath()) + " (owner only: it holds the run's secrets)");
    return o.str();
}

std::string Platform::vip() const {
    auto it = mParams.find("@VIP");
    return it != mParams.end() ? it->second : "127.0.0.10";
}

std::string Platform::hostIp() const {
    auto it = mParams.find("@IPCIP");
    return it != mParams.end() ? it->second : "127.0.0.2";
}

int Platform::userPort() const {
    return (int)param("VORM_PORT", 30009);
}

int Platform::spokePort() const {
    return (int)param("VORM_PORT", 30009);
}

int Platform::ipcPort() const {
    return (int)param("@SLD.0", 30019);
}

// The hub takes peers of its own IMS entity type only, which its block
// name's first letter gives.
int Platform::imsType() const {
    switch (mBlock[0]) {
    case 'I':
        return 1;
    case 'P':
        return 2;
    case 'L':
        return 6;
    default:
        return 3;
    }
}

int Platform::haPort() const {
    return (int)param("HA_PORT", 11244);
}

std::string Platform::removedSummary() const {
    return mRemoved;
}

void Platform::stop() {
    reap();
    // The system first, then its peers, then the platform it stood on.
    std::vector<std::string> order;
    for (const Proc& p : mProcs)
        if (p.running && p.name != "hub" && p.name != "worker" &&
            p.name.compare(0, 5, "spoke") != 0 && p.name != "had" && p.name != "ipcsm" &&
            p.name.compare(0, 5, "relay") != 0 && p.name != "dbrm" && p.name != "dbha" &&
            p.name != "zozu")
            order.push_back(p.name); // users
    for (const Proc& p : mProcs)
        if (p.running && p.name.compare(0, 5, "spoke") == 0)
            order.push_back(p.name);
    for (const char* n : {"worker", "hub", "zozu", "dbha", "dbrm"})
        order.push_back(n);
    for (int i = 15; i >= 0; i--)
        order.push_back("relay" + std::to_string(i));
    order.push_back("ipcsm");
    order.push_back("had");
    int stopped = 0;
    for (const std::string& n : order) {
        Proc* p = find(n);
        if (p == nullptr || !p->running)
            continue;
        if (p->in >= 0) {
            close(p->in);
            p->in = -1;
        }
        ::kill(p->pid, SIGINT);
        if (!waitExit(*p, 2000)) {
            ::kill(p->pid, SIGKILL);
            waitExit(*p, 5000);
        }
        stopped++;
    }
    std::vector<std::string> removed;
    if (stopped > 0)
        removed.push_back(std::to_string(stopped) + " processes stopped");
    if (mLoaded) {
        // Segments and the semaphore set by the keys the topology named.
        for (const char* k : {"ZIDIZ_SHMKEY", "IPC_SHMKEY", "HA_SHMKEY"}) {
            unsigned long v = key(k, 0);
            if (v == 0)
                continue;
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
            if (id >= 0 && semctl(id, 0, IPC_RMID) == 0)
                removed.push_back("semaphore set IPC_SEMKEY");
        }
        if (runTool({bin("platform/cfgseg/vorm-cfgseg"), "remove"}, mOpt.runDir + "/cfgseg.out"))
            removed.push_back("configuration segment 0x5001");
        mLoaded = false;
        mActivated = false;
        mHaMade = false;
    }
    for (const std::string& path :
         {mOpt.runDir + "/zozu.ctl", std::string("/tmp/SLD_1"), mOpt.runDir + "/.dh.json"}) {
        if (!mOpt.runDir.empty() && unlink(path.c_str()) == 0)
            removed.push_back(relPath(path));
    }
    for (int s = 0; s < 16; s++) {
        char b[8];
        snprintf(b, sizeof b, "%02d", s);
        for (const std::string& pre :
             {mOpt.runDir + "/spoke_", std::string("/tmp/vorm-local-spoke_")})
            if (!mOpt.runDir.empty() && unlink((pre + b).c_str()) == 0)
                removed.push_back(relPath(pre + b));
    }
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
    mOk = p.spawn(name, a, p.options().runDir, out, true, out, &why);
}

User::~User() {
    mP.retire(mName, 2000);
}

bool User::send(const std::string& line) {
    return mOk && mP.command(mName, line);
}

std::string User::request(const std::string& line, const std::string& expect, int ms) {
    size_t from = lines().size();
    if (!send(line))
        return "";
    long at =
        mP.waitLine(mName, expect.empty() ? std::string("\"event\":\"zurora\"") : expect, ms, from);
    if (at < 0)
        return "";
    std::vector<std::string> l = lines();
    return (size_t)at < l.size() ? l[(size_t)at] : "";
}

std::vector<std::string> User::lines() const {
    return mP.lines(mName);
}

// ---- SIP ----

void setSipClient(const std::string& path) {
    sipClientPath() = path;
}

bool sipsakAvailable() {
    const char* path = getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= p.size()) {
        size_t c = p.find(':', at);
        std::string dir = p.substr(at, c == std::string::npos ? std::string::npos : c - at);
        if (!dir.empty() && access((dir + "/sipsak").c_str(), X_OK) == 0)
            return true;
        if (c == std::string::npos)
            break;
        at = c + 1;
    }
    return false;
}

std::string sipRequest(const std::string& ip, int port, int ms) {
    std::vector<std::string> argv;
    if (sipsakAvailable()) {
        // The port goes apart from the URI: sipsak shortens a five-digit
        // port written into the URI's copies in the headers.
        argv = {"sipsak", "-vv", "-E", "tcp", "-r", std::to_string(port), "-s", "sip:probe@" + ip};
    } else {
        argv = {sipClientPath(), ip, std::to_string(port), std::to_string(ms)};
    }
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return "";
    }
    if (pid == 0) {
        dup2(pfd[1], 1);
        int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 2);
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(pfd[1]);
    std::string out;
    Clock::time_point t0 = Clock::now();
    bool timedOut = false;
    for (;;) {
        long left = ms - msSince(t0);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pfd[0], POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        char b[4096];
        ssize_t n = read(pfd[0], b, sizeof b);
        if (n <= 0)
            break;
        out.append(b, (size_t)n);
    }
    close(pfd[0]);
    if (timedOut)
        ::kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    for (const std::string& l : splitLines(out)) {
        size_t at = l.find_first_not_of(" \t");
        if (at != std::string::npos && l.compare(at, 8, "SIP/2.0 ") == 0) {
            std::string s = l.substr(at);
            while (!s.empty() && (s.back() == '\r' || s.back() == ' '))
                s.pop_back();
            return s;
        }
    }
    return "";
}

std::string sipProbe(const std::string& ip, int port, int ms) {
    return sipOptionsProbe(ip.c_str(), port, ms, "vorm-local");
}

int Platform::ipcPort(int inst) const {
    return (int)param("@" + mBlock + "." + std::to_string(inst), inst == 0 ? 30019 : 30020);
}

std::string Platform::ipcAddr(int inst) const {
    return std::to_string(param("@HOSTID", 1)) + "." +
           std::to_string(param("@BLKID." + mBlock, 7)) + "." + std::to_string(inst);
}

bool Platform::raiseLogLevel(const std::string& name, unsigned bits) {
    const int inst = name == "hub" ? 0 : name == "worker" ? 1 : -1;
    if (inst < 0)
        return false;
    char lev[16];
    snprintf(lev, sizeof lev, "+0x%x", bits);
    return runTool({bin("platform/cfgseg/vorm-cfgseg"), "loglevel", ipcAddr(inst), lev},
                   mOpt.runDir + "/cfgseg.out");
}

bool Platform::setDbHostDown(int host, bool down) {
    if (host != 1 && host != 2)
        return false;
    std::string mark = dbPath(host);
    mark.replace(mark.size() - 3, 3, ".down");
    if (!down)
        return unlink(mark.c_str()) == 0 || errno == ENOENT;
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace vormlocal
