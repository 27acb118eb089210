// What the benchmarks that run a piece of the system as the local run does
// share: running in private namespaces (fixed System V keys and ports are
// then theirs alone), the hub's logging opened from the level file the
// local run writes, the configuration segment that names this host and the
// ZOZU port, the vorm-zozu stand-in, and a private directory in /tmp that
// is removed at the end.
#ifndef VORM_BENCH_BENCHPLATFORM_H
#define VORM_BENCH_BENCHPLATFORM_H

#include "BkType.h"
#include "CfgSHMMng.h"
#include "LocalPlatform.h"
#include "ULog.h"
#include "ULogOpen.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace benchplatform {

inline std::string exeDir() {
    char b[4096];
    ssize_t n = readlink("/proc/self/exe", b, sizeof(b) - 1);
    if (n <= 0)
        return ".";
    std::string s(b, static_cast<size_t>(n));
    return s.substr(0, s.rfind('/'));
}

// Runs this program again inside tests/tools/ns-run (private IPC, network
// and mount namespaces, an empty private /tmp) unless it runs there
// already; returns only when it does. `self` is the program's name in its
// build folder, `source` the caller's __FILE__.
inline void runInPrivateNamespaces(int argc, char** argv, const char* self, const char* source) {
    if (getenv("VORM_NS_SRC") != nullptr)
        return;
    std::string src = source;
    // A relative source path counts from the build tree, above this program.
    if (!src.empty() && src[0] != '/')
        src = exeDir() + "/../" + src;
    std::string nsRun = src.substr(0, src.rfind('/')) + "/../tests/tools/ns-run";
    std::string me = exeDir() + "/" + self;
    std::vector<char*> av;
    av.push_back(&nsRun[0]);
    av.push_back(&me[0]);
    for (int i = 1; i < argc; i++)
        av.push_back(argv[i]);
    av.push_back(nullptr);
    execv(nsRun.c_str(), av.data());
    fprintf(stderr, "%s: cannot run %s\n", self, nsRun.c_str());
    exit(1);
}

// A private directory under /tmp, made on first use; removeDir() takes it
// and everything in it away.
inline std::string& dir() {
    static std::string d;
    return d;
}

inline bool makeDir(const char* prefix, std::string* why) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        *why = "mkdtemp failed";
        return false;
    }
    dir() = tmpl;
    return true;
}

inline void removeDir() {
    if (dir().empty())
        return;
    if (m_destFd >= 0)
        close(m_destFd);
    m_destFd = -1;
    g_logLev = 0;
    if (chdir("/") != 0)
        return;
    nftw(
        dir().c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
    dir().clear();
}

// The logging of block SLD instance inst (0 the hub, 1 the worker) as the
// local run starts it: the level file the local run writes (production
// levels unless told otherwise), the private directory as its working
// directory (the log file is ./SLD_<inst>.log there). The opening banner
// goes nowhere.
inline bool openLogAsSld(int inst, std::string* why,
                         const std::string& levels = vormlocal::kProductionLogLevel) {
    const std::string ini = dir() + "/PELO_LOG_LEVEL.ini";
    {
        std::ofstream out(ini);
        out << vormlocal::logLevelFileText(levels);
        if (!out) {
            *why = "cannot write " + ini;
            return false;
        }
    }
    if (chdir(dir().c_str()) != 0) {
        *why = "cannot enter " + dir();
        return false;
    }
    setenv("PELO_LOG_LEVEL", ini.c_str(), 1);
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0)
        dup2(null, 1);
    uLogOpen("SLD", inst, nullptr, nullptr);
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (null >= 0)
        close(null);
    if (!(g_logLev & LOG_FILE)) {
        *why = "the level file did not switch the log file on";
        return false;
    }
    return true;
}

template <size_t W> void put(xc8 (&f)[W], const std::string& s) {
    std::memset(f, 0, W);
    std::memcpy(f, s.data(), s.size() < W ? s.size() : W - 1);
}

template <class T> T zero() {
    T t;
    std::memset(static_cast<void*>(&t), 0, sizeof(t));
    return t;
}

inline bool openLogAsTheHub(std::string* why,
                            const std::string& levels = vormlocal::kProductionLogLevel) {
    return openLogAsSld(0, why, levels);
}

// What the supervisor would write: this host, its IPC link set over IPv4,
// the ZOZU port.
inline CfgSHMMng* configureZozu(int zozuPort) {
    static CfgSHMMng* roda = new CfgSHMMng();
    if (!roda->mOpenSHM(CFGDA_RODA_MODE))
        return nullptr;
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    HostInfo h = zero<HostInfo>();
    h.mID = 1;
    put(h.mName, host);
    LinkSet ls = zero<LinkSet>();
    ls.mID = 1;
    put(ls.mName, "LS_IPC");
    ls.mType = SCFG_LINKSET_TYPE_IPC;
    ls.mHostID = 1;
    ls.mIPvMode = bkIPvModeV4;
    put(ls.mHostIP, "127.0.0.1");
    SysParam p = zero<SysParam>();
    put(p.mName, "ZOZU_PORT");
    put(p.mValue, std::to_string(zozuPort));
    if (!roda->mSetHostInfo(h, uTrue) || !roda->mSetLinkSet(ls, uTrue) ||
        !roda->mSetSysParam(p, uFalse))
        return nullptr;
    return roda;
}

// The ZOZU stand-in on port, decoding every message and writing nothing;
// its pid once it listens, -1 when it does not.
inline pid_t startZozuStandIn(int port) {
    std::string bin = exeDir() + "/../platform/zozu/vorm-zozu";
    std::string p = std::to_string(port);
    pid_t pid = fork();
    if (pid == 0) {
        execl(bin.c_str(), bin.c_str(), "-p", p.c_str(), "-m", "none", "-o", "/dev/null",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace benchplatform

#endif
