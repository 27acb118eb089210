// The worker's side of its hub link, seen through the spoke port's read
// callback of a worker's messaging object without services: what the link
// brings that only a hub relays is dropped and counted with the worker's
// own lines (not the hub's), and the hub's taking counts only on the link.
#include "SldHubLink.h"
#include "BkTestWorld.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldCommTestDoor.h"
#include "ULogCapture.h"
#include "ZurOraMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// A worker (instance 1) or a hub (0) whose spoke-port callback the test
// calls with messages of its own; no world, so a gate's counts come when
// the object goes.
struct Comm {
    SldApp* app;
    SldComm* comm;
    BkCTCPEntity* ent = nullptr;
    explicit Comm(xui8 inst) {
        app = static_cast<SldApp*>(::operator new(sizeof(SldApp)));
        memset(static_cast<void*>(app), 0, sizeof(SldApp));
        app->mMyInfo.mVcId = 3;
        app->mMyInfo.mInstId = inst;
        comm = new SldComm(nullptr);
        SldCommTestDoor::sSetApp(comm, app);
        BkCTCPInitOpt o;
        bkCTCPInitOptSetDefault(&o);
        o.mHeadLen = ZURORA_HEAD_LEN;
        static BkWorld* world = bktest::quietWorld();
        bkCTCPInit(world, bkCTCPEntityHead, SldComm::sHandleSpokeRead, SldComm::sHandleSpokeEvent,
                   comm, &o, &ent);
    }
    ~Comm() {
        delete comm;
        if (ent != nullptr)
            bkCTCPDestroy(ent);
        ::operator delete(app);
    }
    void read(ZurOraType type, const void* body = nullptr, xui32 len = 0) {
        std::string m = sldtest::zurOraMessage(type, 6, 0, body, len);
        SldComm::sHandleSpokeRead(ent, nullptr, &m[0], (xui32)m.size());
    }
};

// Answers and statuses for users on the worker's hub link: the first of the
// burst with its line, the rest in the worker's count line when the gate
// goes; never the hub's line for spokes' answers.
TEST(SldHubLink, WhatOnlyAHubRelaysIsDroppedWithTheWorkersOwnLines) {
    ULogCapture cap;
    {
        Comm w(1);
        ASSERT_NE(w.ent, nullptr);
        SldCtrlTblRes res{};
        for (int i = 0; i < 3; i++)
            w.read(zurOraTypeCtrlTblRes, &res, sizeof(res));
        w.read(zurOraTypeExtTCPStatus);
    }
    const std::string log = cap.take();
    EXPECT_EQ(count(log, "on the link to the hub: users are the hub's, a worker relays nothing"),
              1u)
        << log;
    EXPECT_EQ(count(log, "dropped zurOraTypeCtrlTblRes on the link to the hub"), 1u) << log;
    EXPECT_EQ(count(log, "answers and statuses for users dropped on the link to the hub in the "
                         "last"),
              1u)
        << log;
    EXPECT_NE(log.find("[dropped unlogged=3]"), std::string::npos) << log;
    EXPECT_EQ(count(log, "CtrlTblRes from spokes dropped"), 0u) << log;
}

// Without a link to the hub a PrcInfoRes takes nothing, in either role:
// being taken belongs to a link.
TEST(SldHubLink, PrcInfoResWithoutALinkTakesNothing) {
    for (xui8 inst : {0, 1}) {
        SCOPED_TRACE(inst);
        ULogCapture cap;
        Comm c(inst);
        ASSERT_NE(c.ent, nullptr);
        SldPrcInfoRes r{};
        c.read(zurOraTypePrcInfoRes, &r, sizeof(r));
        EXPECT_EQ(c.comm->mGetHubLink().mTaken(), uFalse);
        EXPECT_EQ(c.comm->mGetTblCtrl().mTakenByHub(), uFalse);
        const std::string log = cap.take();
        EXPECT_EQ(count(log, "taken by the hub"), 0u) << log;
        EXPECT_EQ(count(log, "invalid zurOraType"), inst == 0 ? 1u : 0u) << log;
    }
}

} // namespace
