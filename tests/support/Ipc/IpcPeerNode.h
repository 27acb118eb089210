// An application entity under test among in-process IPC peer stand-ins: one
// quiet world under a driven clock for the whole process, a configuration
// segment loaded from a fixture text, peers that keep the JSON lines they
// report, and a pump that steps the clock a millisecond at a time,
// dispatches the world and polls every peer.
#ifndef VORM_TEST_IPCPEERNODE_H
#define VORM_TEST_IPCPEERNODE_H

#include "BkTestWorld.h"
#include "CfgSHMMng.h"
#include "CfgSegFixture.h"
#include "IpcApp.h"
#include "IpcPeer.h"
#include "Scfg.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ipctest {

inline BkWorld* world() {
    static bktest::DrivenClock* clock = new bktest::DrivenClock;
    static BkWorld* w = bktest::quietWorld();
    (void)clock;
    return w;
}

// A peer with its JSON lines kept.
struct Peer {
    std::unique_ptr<IpcPeer> p;
    std::vector<std::string> lines;
    explicit Peer(const IpcPeerOpt& o) {
        p.reset(new IpcPeer(o));
        EXPECT_TRUE(p->start());
    }
    void poll() {
        p->poll(0);
        for (auto& s : p->take())
            lines.push_back(s);
    }
    int count(const std::string& part) const {
        int n = 0;
        for (auto& s : lines)
            n += s.find(part) != std::string::npos;
        return n;
    }
    std::vector<std::string> with(const std::string& part) const {
        std::vector<std::string> r;
        for (auto& s : lines)
            if (s.find(part) != std::string::npos)
                r.push_back(s);
        return r;
    }
};

// The configuration, the peers of a test and the pump that drives them with
// the world.
class IpcPeerNode {
  public:
    // Loads the segment as the supervisor would from `text` and opens the
    // configuration client on it.
    void loadCfg(const std::string& text) {
        CfgSegFixture fx;
        std::istringstream in(text);
        int no = 0;
        std::string why;
        ASSERT_TRUE(cfgSegParse(in, fx, &no, &why)) << no << ": " << why;
        roda.reset(new CfgSHMMng);
        ASSERT_TRUE(roda->mOpenSHM(CFGDA_RODA_MODE));
        for (auto& s : fx.stores)
            ASSERT_TRUE(s(*roda)) << errorData.string;
        roda->mSetLoadingStatus(fx.loading);
        ASSERT_EQ(scfgOpen(), scfgRtnSucc);
    }
    void unloadCfg() {
        if (scfgIsOpen())
            scfgClose();
        if (gShmMng.mIsOpen())
            gShmMng.mCloseSHM();
        if (roda) {
            roda->mCloseSHM();
            roda.reset();
        }
    }
    // A peer listening on `port` as `role` (outBuff 0: the peer's default).
    Peer& peer(const char* role, IpcPhysicalID self, xui16 port, xui32 outBuff = 0) {
        IpcPeerOpt o;
        o.role = role;
        o.self = self;
        o.listenPort = port;
        o.outBuffSize = outBuff;
        return peer(o);
    }
    Peer& peer(const IpcPeerOpt& o) {
        peers.emplace_back(new Peer(o));
        return *peers.back();
    }
    void pump(int ms) {
        for (int i = 0; i < ms; i++) {
            bktest::DrivenClock::step(1);
            BkFdsInfo info;
            bkWorldMakeRequest(world(), &info);
            info.mSelect.mTimeout.tv_sec = 0;
            info.mSelect.mTimeout.tv_usec = 0;
            bkWorldWaitForEvents(world(), &info);
            bkWorldDispatchSensor(world(), &info);
            for (auto& p : peers)
                p->poll();
        }
    }
    template <class F> bool pumpUntil(int ms, F f) {
        for (int i = 0; i < ms; i++) {
            if (f())
                return true;
            pump(1);
        }
        return f();
    }
    // The entity as application block SLD, instance 0, with no handlers.
    void init() {
        static IpcMsgHandler none[] = {{nullptr, 0, nullptr, nullptr}};
        ASSERT_EQ(ipcInit(world(), (xc8*)"SLD", 0, none, nullptr, IpcEntityChoice_App, nullptr),
                  ipcRtn_SUCCESS);
    }

    std::unique_ptr<CfgSHMMng> roda;
    std::vector<std::unique_ptr<Peer>> peers;
};

} // namespace ipctest

#endif
