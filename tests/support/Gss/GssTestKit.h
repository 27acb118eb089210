// Test kit of the synchronisation client: a driven clock, the process's one
// event world pumped against it, a configuration segment that names this
// host's IPC link set and the ZOZU port, and the vorm-zozu stand-in run as
// a child process whose JSON lines the tests read back.
//
// Time only moves when a test advances it (in steps no longer than the
// finest wheel tick, so no wheel firing is lost); descriptors are served on
// every step, so a peer process gets real time to answer.
#ifndef VORM_TEST_GSSTESTKIT_H
#define VORM_TEST_GSSTESTKIT_H

#include "BkDrivenClock.h"
#include "BkWorld.h"
#include "GssApi.h"
#include "ScfgTestSeg.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gsstest {

// ------------------------------------------------------------ driven clock

// The shared driven clock, installed for the whole process (the world below
// lives as long as the process); now() is the milliseconds moved so far.
struct Clock {
    static void install() {
        static bktest::DrivenClock clock;
        (void)clock;
    }
    static void step(xi64 ms) { bktest::DrivenClock::step(ms); }
    static xi64 now() { return bktest::DrivenClock::elapsedMs(); }
};

// ------------------------------------------------------------ the world

// One world for the process: the wheel timers belong to the first world
// that prepared them, so every test pumps this one.
inline BkWorld* world() {
    static BkWorld* w = nullptr;
    if (w != nullptr)
        return w;
    Clock::install();
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    opt.mDispatchNum = 1000;
    static char a0[] = "./GssTest";
    static char* argv[] = {a0, nullptr};
    bkWorldInit(bkWorld_Select, 1, argv, opt, &w);
    return w;
}

// One loop turn, waiting at most capMs of real time for descriptors.
inline void cycle(int capMs = 1) {
    BkWorld* w = world();
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    timeval& t = info.mSelect.mTimeout;
    long capUs = static_cast<long>(capMs) * 1000;
    if (t.tv_sec < 0 || t.tv_sec * 1000000L + t.tv_usec > capUs) {
        t.tv_sec = capUs / 1000000;
        t.tv_usec = capUs % 1000000;
    }
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

// Moves the clock on by ms in 5 ms steps, serving the loop at each step.
inline void advance(xi64 ms) {
    for (xi64 done = 0; done < ms;) {
        xi64 step = ms - done < 5 ? ms - done : 5;
        Clock::step(step);
        done += step;
        cycle(1);
    }
    cycle(1);
}

// Serves the loop (the clock moving by stepMs per turn, 0: standing still)
// until pred holds; false after realMs of real time.
inline bool pumpUntil(const std::function<bool()>& pred, xi64 stepMs = 5, int realMs = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Clock::step(stepMs);
        cycle(stepMs == 0 ? 2 : 1);
    }
    return true;
}

// ------------------------------------------------------------ the stand-in

// One decoded line of the stand-in.
struct Line {
    std::string raw;
    bool is(const std::string& key, const std::string& val) const {
        return raw.find("\"" + key + "\":\"" + val + "\"") != std::string::npos;
    }
    bool isMsg(const char* kind) const { return is("kind", kind); }
    bool isEvent(const char* ev) const { return is("event", ev); }
    // The first number of the key (head fields come before the records).
    long long num(const std::string& key) const {
        size_t p = raw.find("\"" + key + "\":");
        if (p == std::string::npos)
            return -1;
        return std::strtoll(raw.c_str() + p + key.size() + 3, nullptr, 0);
    }
    // Every number of the key, in order (record fields).
    std::vector<long long> all(const std::string& key) const {
        std::vector<long long> v;
        std::string k = "\"" + key + "\":";
        for (size_t p = raw.find(k); p != std::string::npos; p = raw.find(k, p + 1))
            v.push_back(std::strtoll(raw.c_str() + p + k.size(), nullptr, 0));
        return v;
    }
};

class StandIn {
  public:
    ~StandIn() { stop(); }

    static std::string binary() {
        return std::string(VORM_TEST_BINARY_DIR) + "/platform/zozu/vorm-zozu";
    }

    // Starts it on port with the given extra arguments; waits until it listens.
    bool start(int port, std::vector<std::string> extra = {}) {
        mOut = "/tmp/zozu-" + std::to_string(port) + ".jsonl";
        mCtl = "/tmp/zozu-" + std::to_string(port) + ".ctl";
        unlink(mOut.c_str());
        std::vector<std::string> args = {binary(), "-p", std::to_string(port), "-o", mOut,
                                         "-c",     mCtl};
        args.insert(args.end(), extra.begin(), extra.end());
        mPid = fork();
        if (mPid == 0) {
            std::vector<char*> av;
            for (std::string& a : args)
                av.push_back(&a[0]);
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        if (mPid < 0)
            return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            for (const Line& l : lines())
                if (l.isEvent("listen"))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void stop() {
        if (mPid <= 0)
            return;
        kill(mPid, SIGTERM);
        int st = 0;
        waitpid(mPid, &st, 0);
        mPid = -1;
    }

    // A control command: drop, stall, resume.
    void command(const std::string& c) {
        int fd = open(mCtl.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        std::string s = c + "\n";
        ssize_t n = write(fd, s.data(), s.size());
        (void)n;
        close(fd);
    }

    std::vector<Line> lines() const {
        std::vector<Line> v;
        std::ifstream in(mOut);
        std::string s;
        while (std::getline(in, s))
            if (!s.empty() && s.back() == '}')
                v.push_back({s});
        return v;
    }

    std::vector<Line> messages(const char* kind = nullptr) const {
        std::vector<Line> v;
        for (const Line& l : lines())
            if (l.raw.find("\"msgId\"") != std::string::npos && (kind == nullptr || l.isMsg(kind)))
                v.push_back(l);
        return v;
    }

    size_t count(const char* event) const {
        size_t n = 0;
        for (const Line& l : lines())
            if (l.isEvent(event))
                n++;
        return n;
    }

    // Change records received so far, over all messages.
    size_t changeRecords() const {
        size_t n = 0;
        for (const Line& l : messages("CHG_INFO"))
            n += static_cast<size_t>(l.num("records"));
        return n;
    }

    pid_t mPid = -1;
    std::string mOut;
    std::string mCtl;
};

// ------------------------------------------------------------ configuration

inline std::string myHostName() {
    xc8 h[256] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

// A configuration segment naming this host with one IPC link set of the
// given IP mode (none: no link set) and, when port is not 0, ZOZU_PORT.
class GssSeg : public scfgtest::ScfgSeg {
  protected:
    void SetUp() override {
        ScfgSeg::SetUp();
        world();
        mHost = myHostName();
        if (mHost.empty() || mHost.size() > 63)
            GTEST_SKIP() << "host name does not fit a host record: '" << mHost << "'";
    }
    void TearDown() override {
        if (g_GssEntity != nullptr)
            gssAppTerm(g_GssEntity);
        mZozu.stop();
        ScfgSeg::TearDown();
    }

    void configure(int port, int ipvMode = bkIPvModeV4, bool withLinkSet = true) {
        HostInfo h = scfgtest::zero<HostInfo>();
        h.mID = 1;
        scfgtest::put(h.mName, mHost);
        ASSERT_TRUE(roda.mSetHostInfo(h, uTrue));
        if (withLinkSet) {
            LinkSet ls = scfgtest::zero<LinkSet>();
            ls.mID = 1;
            scfgtest::put(ls.mName, "LS_IPC");
            ls.mType = SCFG_LINKSET_TYPE_IPC;
            ls.mHostID = 1;
            ls.mIPvMode = static_cast<BkIPvMode>(ipvMode);
            scfgtest::put(ls.mHostIP, ipvMode == bkIPvModeV6 ? "::1" : "127.0.0.1");
            ASSERT_TRUE(roda.mSetLinkSet(ls, uTrue));
        }
        if (port != 0)
            addParam("ZOZU_PORT", std::to_string(port));
    }

    // The process-wide entity, connected to a running stand-in.
    GssEntity* connected(int port) {
        configure(port);
        if (!mZozu.start(port))
            return nullptr;
        GssEntity* e = nullptr;
        if (gssAppInit(world(), &e) != uTrue)
            return nullptr;
        if (!pumpUntil([&] { return e->mCanSend() == uTrue; }))
            return nullptr;
        return e;
    }

    std::string mHost;
    StandIn mZozu;
};

inline GenShmChgInfo chg(xui32 tbl, xui32 clust, GenShmOp op, xui32 idx) {
    GenShmChgInfo c;
    c.mTblId = tbl;
    c.mClustId = clust;
    c.mOp = op;
    c.mIndex = idx;
    return c;
}

} // namespace gsstest

#endif
