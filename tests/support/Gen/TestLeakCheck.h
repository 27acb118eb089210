// Checks that a test leaves nothing open behind it: the descriptors of the
// process and, in a private IPC namespace (ns-run), the System V segments,
// semaphore sets and queues (as /proc/sysvipc lists them). Take a snapshot when the test starts;
// the destructor fails the test when more are open than at the start.
#ifndef VORM_TEST_TESTLEAKCHECK_H
#define VORM_TEST_TESTLEAKCHECK_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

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
// A segment already removed that some mapping still holds is not counted:
// it goes with the mapping.
inline int sysvObjectCount() {
    int n = 0;
    for (const char* f : {"/proc/sysvipc/shm", "/proc/sysvipc/sem", "/proc/sysvipc/msg"}) {
        std::ifstream in(f);
        std::string line;
        std::getline(in, line); // the heading
        const bool shm = std::string(f).find("shm") != std::string::npos;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long key = 0, id = 0;
            std::string perms;
            if (!(fields >> key >> id >> perms))
                continue;
            if (shm && (std::stol(perms, nullptr, 8) & 01000) != 0)
                continue; // SHM_DEST
            n++;
        }
    }
    return n;
}

// What /proc lists of this namespace's System V objects, for a failure.
inline std::string sysvListing() {
    std::string out;
    for (const char* f : {"/proc/sysvipc/shm", "/proc/sysvipc/sem", "/proc/sysvipc/msg"}) {
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line))
            out += line.substr(0, 120) + "\n";
    }
    return out;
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
            EXPECT_LE(sysvObjectCount(), mObjs) << "System V objects left behind:\n"
                                                << sysvListing();
        }
    }

  private:
    bool mSysV;
    int mFds;
    int mObjs;
};

} // namespace vormtest

#endif
