// Test support for the HA client: a node topology in the environment (the
// process's configuration source is the environment topology, chosen once,
// so it is put in place before main runs), one select world driven turn by
// turn, a clock that tests move forward, and the HA daemon stand-in
// (vorm-had) run as a child process with its JSON record read back.
//
// The node: this host is host 1, "remote" host 2. Blocks SLD (7) and DBRM (9).
// Cluster 1 "vc1" (SIP): servers 1 (host 1, SLD) and 2 (host 2, SLD).
// Cluster 2 "vc2" (OAMS): server 3 (host 1, SLD and DBRM).
// Cluster 3 "vc3" (SIP): servers 4 (host 1, DBRM) and 5 (host 2, DBRM).
// Virtual IPs 5 (cluster 1, 10.0.0.5) and 6 (cluster 2, 10.0.0.6).
#ifndef VORM_TEST_HATESTNODE_H
#define VORM_TEST_HATESTNODE_H

#include "BkCTCPFixture.h"
#include "BkClock.h"
#include "BkWorld.h"
#include "HaApi.h"
#include "HaShm.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hatest {

inline std::string hostName() {
    char h[64] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

struct NodeEnv {
    NodeEnv() {
        const std::string me = hostName();
        setenv("X_HOST_L", (me + " remote").c_str(), 1);
        setenv(("H_" + me).c_str(), "1 2 7 9", 1);
        setenv("H_remote", "2 2 7 9", 1);
        setenv("X_BLOCK_L", "SLD DBRM", 1);
        setenv("B_SLD", "7 30009", 1);
        setenv("B_DBRM", "9 30100", 1);
        setenv("X_CLUST_L", "vc1 vc2 vc3", 1);
        setenv("C_vc1", "1 SIP 2 1 2", 1);
        setenv("C_vc2", "2 OAMS 1 3", 1);
        setenv("C_vc3", "3 SIP 2 4 5", 1);
        setenv("X_SERVER_L", "vs1 vs2 vs3 vs4 vs5", 1);
        setenv("S_vs1", "1 1 1 7", 1);
        setenv("S_vs2", "2 2 1 7", 1);
        setenv("S_vs3", "3 1 2 7 9", 1);
        setenv("S_vs4", "4 1 1 9", 1);
        setenv("S_vs5", "5 2 1 9", 1);
        setenv("X_VIP_L", "vip5 vip6", 1);
        setenv("V_vip5", "5 10.0.0.5 255.255.255.0 1 0", 1);
        setenv("V_vip6", "6 10.0.0.6 255.0.0.0 2 0", 1);
    }
};

// Removes the HA segment under the default key (the one every process of
// the test uses: there is no configuration segment).
inline void removeSegment() {
    xi32 id = uShmIsExist(HA_SHM_DEF_KEY);
    if (id >= 0)
        uShmDelete(id);
}

// The HA segment as the daemon leaves it, with this process's HA client
// open on it in `w` as SLD instance 0: in cluster 1 server 2 (host 2) is
// active and server 1 standby.
class RemoteActiveHa {
  public:
    void open(BkWorld* w) {
        mDaemon = new HaShm(uTrue, HA_SHM_DEF_KEY);
        ASSERT_TRUE(mDaemon->mIsValid);
        ASSERT_TRUE(mDaemon->mInitLoading());
        ASSERT_EQ(haOpen(w, (char*)"SLD", 0), haRtn_SUCCESS);
        mDaemon->mSetHaStatus(1, haStatus_STANDBY);
        mDaemon->mSetHaStatus(2, haStatus_ACTIVE);
    }
    void close() {
        haClose();
        delete mDaemon;
        mDaemon = nullptr;
        removeSegment();
    }

  private:
    HaShm* mDaemon = nullptr;
};

// The system clocks moved forward by an offset the test raises.
struct TestClock {
    static long long& offsetNs() {
        static long long v = 0;
        return v;
    }
    static int source(clockid_t id, timespec* tp) {
        if (clock_gettime(id, tp) != 0)
            return -1;
        long long ns = (long long)tp->tv_sec * 1000000000LL + tp->tv_nsec + offsetNs();
        tp->tv_sec = ns / 1000000000LL;
        tp->tv_nsec = ns % 1000000000LL;
        return 0;
    }
    static void install() { bkClockSetSource(source); }
};

// One world for the whole process (the wheel timers belong to one world).
inline BkWorld* world() {
    static BkWorld* w = nullptr;
    if (w == nullptr) {
        TestClock::install();
        w = ctcptest::newWorld();
        // The heartbeat's 100 ms wheel, up before the HA client opens.
        if (w != nullptr)
            bkMTmInit(w, TTM_100Msec);
    }
    return w;
}

// One turn of the world, waiting at most capMs.
inline void cycle(int capMs = 5) {
    BkWorld* w = world();
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    timeval& t = info.mSelect.mTimeout;
    long capUs = (long)capMs * 1000;
    if (t.tv_sec < 0 || t.tv_sec * 1000000L + t.tv_usec > capUs) {
        t.tv_sec = capUs / 1000000;
        t.tv_usec = capUs % 1000000;
    }
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

inline bool pumpUntil(const std::function<bool()>& pred, int maxMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        cycle(5);
    }
    return true;
}

inline void pumpFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
        cycle(2);
}

// Moves the world's clock forward in 100 ms steps (one wheel tick each),
// turning the world after every step.
inline void advance(int ms) {
    for (int done = 0; done < ms; done += 100) {
        TestClock::offsetNs() += 100LL * 1000000LL;
        cycle(1);
        cycle(1);
    }
}

// The HA daemon stand-in as a child process.
class StandIn {
  public:
    ~StandIn() { stop(); }

    bool start(const std::vector<std::string>& extra = {}) {
        mRecord =
            "/tmp/vorm-had." + std::to_string(getpid()) + "." + std::to_string(++sRuns()) + ".json";
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> args = {VORM_TEST_BINARY_DIR "/platform/ha/vorm-had", "-o",
                                         mRecord};
        args.insert(args.end(), extra.begin(), extra.end());
        mPid = fork();
        if (mPid == 0) {
            dup2(p[0], 0);
            std::vector<char*> av;
            for (auto& a : args)
                av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        close(p[0]);
        mIn = p[1];
        if (mPid < 0)
            return false;
        return waitFor("\"ev\":\"ready\"", 1);
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        if (write(mIn, l.data(), l.size()) < 0)
            perror("stand-in command");
    }

    void stop() {
        if (mPid > 0) {
            send("quit");
            close(mIn);
            int st = 0;
            for (int i = 0; i < 200 && waitpid(mPid, &st, WNOHANG) == 0; ++i)
                usleep(10000);
            if (waitpid(mPid, &st, WNOHANG) == 0) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &st, 0);
            }
        }
        mPid = -1;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::ifstream in(mRecord);
        std::string l;
        while (std::getline(in, l))
            v.push_back(l);
        return v;
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (auto& l : lines())
            if (l.find(part) != std::string::npos)
                ++n;
        return n;
    }
    // Turns the world until the record holds n lines with part.
    bool waitFor(const std::string& part, size_t n = 1, int maxMs = 3000) {
        return pumpUntil([&] { return count(part) >= n; }, maxMs);
    }

    std::string mRecord;

  private:
    static int& sRuns() {
        static int n = 0;
        return n;
    }
    pid_t mPid = -1;
    int mIn = -1;
};

} // namespace hatest

#endif
