// Checks that a test leaves nothing open behind it: the descriptors of the
// process and, in a private IPC namespace (ns-run), the System V segments,
// semaphore sets and queues. Take a snapshot when the test starts; the
// destructor fails the test when more are open than at the start.
#ifndef VORM_TEST_TESTLEAKCHECK_H
#define VORM_TEST_TESTLEAKCHECK_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace vormtest {

// Open descriptors of this process (the directory handle itself not counted).
inline int openFdCount() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n - 3; // ".", ".." and the directory's own descriptor
}

// System V objects in this IPC namespace: segments, semaphore sets, queues.
inline int sysvObjectCount() {
    int n = 0;
    struct shm_info si;
    int r = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&si));
    if (r >= 0)
        n += si.used_ids;
    struct seminfo se;
    if (semctl(0, 0, SEM_INFO, &se) >= 0)
        n += se.semusz;
    struct msginfo mi;
    if (msgctl(0, MSG_INFO, reinterpret_cast<struct msqid_ds*>(&mi)) >= 0)
        n += mi.msgpool;
    return n;
}

class LeakCheck {
  public:
    // sysv: count System V objects too (only meaningful in a private namespace).
    explicit LeakCheck(bool sysv = false)
        : mSysV(sysv), mFds(openFdCount()), mObjs(sysv ? sysvObjectCount() : 0) {}
    ~LeakCheck() { check(); }
    LeakCheck(const LeakCheck&) = delete;
    LeakCheck& operator=(const LeakCheck&) = delete;

    void check() const {
        EXPECT_LE(openFdCount(), mFds) << "descriptors left open";
        if (mSysV) {
            EXPECT_LE(sysvObjectCount(), mObjs) << "System V objects left behind";
        }
    }

  private:
    bool mSysV;
    int mFds;
    int mObjs;
};

} // namespace vormtest

#endif
