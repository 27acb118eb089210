// Test kit of the data-house entity: its segment key, entity builders for
// the hub and instance 1, a child process that runs a piece of code with its
// log lines collected (for starts that end the process), and a read-only
// look at a segment from outside the entity.
#ifndef VORM_TEST_DHTESTKIT_H
#define VORM_TEST_DHTESTKIT_H

#include "DhEntity.h"
#include "DhLocMirror.h"
#include "DhLocState.h"
#include "ULog.h"
#include "UShm.h"
#include "XdiConn.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace dhtest {

// The main database connection opened again on host idx (0 or 1), as a
// case that moved it away leaves it for the next.
inline void reopenMain(xui16 idx) {
    gXdiConn.mCloseDbConn();
    gXdiConn.mConnScfg.mDbHostIdx = idx;
    ASSERT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_SUCCESS);
}

const xui32 kKey = 0x5D01;
const xui8 kVc = 3;

// The segment's load state put to `state` by the steps the data house
// itself takes: a decision, then what a pass or the settled doubt does.
inline void putLocState(DhEntity* dh, DhLocLoadState state) {
    struct Way {
        DhLocLoadState state;
        DhLocStep first, then, last;
        int steps;
    } const ways[] = {
        {dhLocLoadNone, DhLocStep::settle, DhLocStep::settle, DhLocStep::settle, 1},
        {dhLocLoadRunning, DhLocStep::load, DhLocStep::load, DhLocStep::load, 1},
        {dhLocLoadUndecided, DhLocStep::wait, DhLocStep::wait, DhLocStep::wait, 1},
        {dhLocLoadKeeping, DhLocStep::keep, DhLocStep::keep, DhLocStep::keep, 1},
        {dhLocLoadDoubt, DhLocStep::doubt, DhLocStep::doubt, DhLocStep::doubt, 1},
        {dhLocLoadSetAside, DhLocStep::doubt, DhLocStep::passDone, DhLocStep::passDone, 2},
        {dhLocLoadRestoring, DhLocStep::doubt, DhLocStep::cutShort, DhLocStep::cutShort, 2},
        {dhLocLoadRestored, DhLocStep::doubt, DhLocStep::cutShort, DhLocStep::passDone, 3},
    };
    for (const Way& w : ways) {
        if (w.state != state)
            continue;
        const DhLocStep steps[] = {w.first, w.then, w.last};
        for (int i = 0; i < w.steps; ++i)
            ASSERT_TRUE(dhLocStep(dh, steps[i]));
        ASSERT_EQ(dhLocLoadState(dh), state);
        return;
    }
    FAIL() << "no such load state " << (int)state;
}

// The record of changes not mirrored written by key as the reconciliation
// timer's ticks write it (SldLocRecon.h): taken, then written to its end.
// The last step's result: 0 all written, -1 no host took a write.
inline int writeRecord(DhEntity* dh) {
    DhLocMirror& m = dh->mGetLocMirror();
    m.mWriteRecord();
    int r = 0;
    for (int n = 0; n < 1000 && (r = m.mReplayStep(10)) > 0; ++n) {
    }
    return r;
}

inline DhInfo info(xui8 inst, BkWorld* world = nullptr) {
    DhInfo i;
    memset(&i, 0, sizeof(i));
    i.mWorld = world;
    strcpy(i.mBlkName, "LSLD");
    i.mVcId = kVc;
    i.mInstId = inst;
    i.mShmKey = kKey;
    return i;
}

// The segment's head as another process writes it (or damage leaves it):
// through the mapping, past the entity.
inline DhShmHead* shmHead(const DhEntity* dh) {
    return reinterpret_cast<DhShmHead*>(dh->mGetShm().mShmPtr);
}

inline std::unique_ptr<DhEntity> hub(xui32 uid = 100, xui32 uidWc = 10, BkWorld* world = nullptr) {
    DhInfo i = info(0, world);
    DhHubOpt o = {uid, uidWc, uFalse};
    return std::unique_ptr<DhEntity>(new DhEntity(DhMode_Hub, &i, &o));
}

inline std::unique_ptr<DhEntity> spoke() {
    DhInfo i = info(1);
    return std::unique_ptr<DhEntity>(new DhEntity(DhMode_Spoke, &i, nullptr));
}

// System V size of the segment of the key, 0 when there is none.
inline size_t segSize(xui32 key = kKey) {
    int id = shmget((key_t)key, 0, 0);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) < 0)
        return 0;
    return ds.shm_segsz;
}

inline void removeSeg(xui32 key = kKey) {
    int id = shmget((key_t)key, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

// A hub on a new segment of `key` for cluster vc, with room for uid
// identities and 10 wildcards, whose database connection is the caller's own
// (database use marked on in the segment's head).
inline std::unique_ptr<DhEntity> hubOwnDb(xui32 key, xui8 vc, xui32 uid) {
    removeSeg(key);
    DhInfo i = info(0);
    i.mVcId = vc;
    i.mShmKey = key;
    DhHubOpt o = {uid, 10, uFalse};
    std::unique_ptr<DhEntity> dh(new DhEntity(DhMode_Hub, &i, &o));
    shmHead(dh.get())->mUseXdi = uTrue;
    return dh;
}

// A hub made afresh on a new segment for every test, the log quiet.
class HubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        removeSeg();
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        mDh = hub();
    }
    void TearDown() override {
        mDh.reset();
        removeSeg();
        g_logLev = 0;
    }
    std::unique_ptr<DhEntity> mDh;
};

// The outcome of a child: its exit status (or 128 + signal), its log lines
// and its run time.
struct Child {
    int status = -1;
    std::string log;
    long ms = 0;
};

// Runs body in a child process whose log lines (every level, to the
// terminal) land in a file; the child ends with status 0 after body.
inline Child runChild(const std::function<void()>& body) {
    static int n = 0;
    std::string path = "/tmp/dh-child-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr)
            _exit(120);
        dup2(fileno(f), 1);
        g_logLev = 0x3F1F00 | LOG_TTY;
        g_procMask = 0xFFFFFFFF;
        body();
        exit(0);
    }
    Child c;
    int st = 0;
    waitpid(pid, &st, 0);
    c.ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
               .count();
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    c.log = ss.str();
    unlink(path.c_str());
    return c;
}

// A segment made by hand as a hub leaves it while creating it: the System V
// size of the data size, UShmHead stamped, mTotShmSize 0 and the data area
// filled with junk. By default it is made by a child that has ended (a hub
// that died mid-layout); with creatorAlive by this process (a hub still
// laying it out).
inline bool makeUnpublished(xsize_t dataSize, bool creatorAlive = false) {
    auto make = [dataSize]() -> bool {
        int id = uShmCreate((key_t)kKey, dataSize + sizeof(UShmHead));
        if (id < 0)
            return false;
        void* p = shmat(id, nullptr, 0);
        if (p == (void*)-1)
            return false;
        memset(static_cast<xc8*>(p) + sizeof(UShmHead), 0xAB, dataSize);
        UShmHead* h = static_cast<UShmHead*>(p);
        gettimeofday(&h->mCreateTime, nullptr);
        h->mSize = dataSize;
        reinterpret_cast<DhShmHead*>(static_cast<xc8*>(p) + sizeof(UShmHead))->mTotShmSize = 0;
        shmdt(p);
        return true;
    };
    if (creatorAlive)
        return make();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        _exit(make() ? 0 : 1);
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline SldTpAddr tpAddr(const char* ip, xui16 port) {
    SldTpAddr a;
    memset(&a, 0, sizeof(a));
    a.mPort = port;
    strncpy(a.mIPAddr, ip, sizeof(a.mIPAddr));
    return a;
}

} // namespace dhtest

#endif
