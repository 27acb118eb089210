// Test support for the HA client: the node topology of HaNodeEnv.h, one
// select world driven turn by turn, a clock that tests move forward, and the
// HA daemon stand-in (vorm-had) run as a child process with its JSON record
// read back.
#ifndef VORM_TEST_HATESTNODE_H
#define VORM_TEST_HATESTNODE_H

#include "BkCTCPFixture.h"
#include "BkClock.h"
#include "BkWorld.h"
#include "HaApi.h"
#include "HaNodeEnv.h"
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
