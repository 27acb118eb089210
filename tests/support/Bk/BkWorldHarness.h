// Test helper for event-world tests: owns one world and the socket pairs a
// test makes, and registers sensors with the defaults plus what a test sets.
// Whatever the test leaves is closed and cleaned when the helper goes.
#ifndef VORM_TEST_BKWORLDHARNESS_H
#define VORM_TEST_BKWORLDHARNESS_H

#include "BkWorld.h"
#include "TestLeakCheck.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class BkWorldHarness {
  protected:
    ~BkWorldHarness() { releaseWorld(); }

    // Closes the pairs and cleans the world; fixtures call it from TearDown
    // (or leave it to the destructor).
    void releaseWorld() {
        for (int fd : mFds)
            close(fd);
        mFds.clear();
        if (mWorld != nullptr)
            bkWorldCleanUp(mWorld);
        mWorld = nullptr;
    }
    void pair(int* a, int* b) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        mFds.push_back(sv[0]);
        mFds.push_back(sv[1]);
        *a = sv[0];
        *b = sv[1];
    }
    BkSensorRdFd* reader(int fd, BkSensorHandleRdFd fn, void* user, xuc8 pri = 0) {
        BkSensorRdFdOpt o;
        bkSensorRdFdOptSetDefault(&o);
        o.mHandleRdFd = fn;
        o.mFd = fd;
        o.mPri = pri;
        o.mUserPtr = user;
        BkSensorRdFd* r = nullptr;
        EXPECT_EQ(bkWorldRegister(mWorld, &o, &r), bkRtn_SUCCESS);
        return r;
    }
    BkSensorWrFd* writer(int fd, BkSensorHandleWrFd fn, void* user, xuc8 pri = 0) {
        BkSensorWrFdOpt o;
        bkSensorWrFdOptSetDefault(&o);
        o.mHandleWrFd = fn;
        o.mFd = fd;
        o.mPri = pri;
        o.mUserPtr = user;
        BkSensorWrFd* s = nullptr;
        EXPECT_EQ(bkWorldRegister(mWorld, &o, &s), bkRtn_SUCCESS);
        return s;
    }
    BkSensorTimer* timer(BkSensorHandleTimer fn, xui32 initial, xui32 reload, void* user,
                         xui32 repeat = 0, xui32 guard = 3000) {
        BkSensorTimerOpt o;
        bkSensorTimerOptSetDefault(&o);
        o.mHandleTimer = fn;
        o.mInitial = initial;
        o.mReload = reload;
        o.mUserPtr = user;
        o.mRepeatNum = repeat;
        o.mMinGuardTime = guard;
        BkSensorTimer* t = nullptr;
        EXPECT_EQ(bkWorldRegister(mWorld, &o, &t), bkRtn_SUCCESS);
        return t;
    }

    // Made before the fixture's SetUp, checked after the world is released:
    // no descriptor left open.
    vormtest::LeakCheck mLeaks;
    BkWorld* mWorld = nullptr;
    std::vector<int> mFds;
};

#endif
