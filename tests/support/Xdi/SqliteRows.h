// Every row of one query on a database file of the embedded-SQL stand-in,
// read straight from the file, for assertions on what it holds; and a
// change written straight into it.
#ifndef VORM_TEST_SQLITEROWS_H
#define VORM_TEST_SQLITEROWS_H

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace esqltest {

// The rows of sql on the file db opened read only, each its columns joined
// by ":" (NULL as "NULL"); nothing when the file cannot be opened.
inline std::vector<std::string> query(const std::string& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(
            h, sql.c_str(),
            [](void* o, int n, char** v, char**) {
                std::string r;
                for (int i = 0; i < n; ++i)
                    r += std::string(i ? ":" : "") + (v[i] ? v[i] : "NULL");
                static_cast<std::vector<std::string>*>(o)->push_back(r);
                return 0;
            },
            &out, nullptr);
    sqlite3_close(h);
    return out;
}

// sql run on the file db itself, behind the stand-in's replication (what a
// replica that missed a change holds); false when it fails.
inline bool write(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(h, 2000);
        ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(h);
    return ok;
}

// A write lock held on a database file by a connection of its own, as
// another writer of the host holds it.
class HeldLock {
  public:
    explicit HeldLock(const std::string& path) {
        sqlite3_open(path.c_str(), &mDb);
        sqlite3_busy_timeout(mDb, 5000);
        mHeld = sqlite3_exec(mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~HeldLock() {
        release();
        sqlite3_close(mDb);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return mHeld; }
    void release() {
        if (mHeld)
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        mHeld = false;
    }

  private:
    sqlite3* mDb = nullptr;
    bool mHeld = false;
};

// Polls a state (a bound far past what any machine needs, never a time the
// test relies on).
inline bool waitFor(const std::function<bool()>& state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!state()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace esqltest

#endif
