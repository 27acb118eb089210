// Checkpoints of the instances this process writes, run by a thread of the
// runtime's own, as a database server runs them beside its clients: a
// commit that leaves the write-ahead log long asks for one and goes on. A
// commit that finds it far longer (the thread behind, or none to be had)
// checkpoints itself, as SQLite's own automatic checkpoint would.
#include "EsqlInternal.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <set>
#include <unistd.h>

namespace esql {

namespace {

// Frames of the log past which a commit asks for a checkpoint: the
// automatic checkpoint's threshold of the stand-in's files.
int askFrames() {
    const char* v = std::getenv("VORM_ESQL_CHECKPOINT_FRAMES");
    const long f = v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : 0;
    return f > 0 && f <= 1000000 ? static_cast<int>(f) : 10000;
}

class Checkpointer {
  public:
    Checkpointer() : mUp(startOwnThread([this] { loop(); })) {}
    bool up() const { return mUp; }
    // Asked again while one is queued, the file is checkpointed once.
    void ask(const std::string& path) {
        std::lock_guard<std::mutex> l(mMu);
        if (mQueued.insert(path).second) {
            mQueue.push_back(path);
            mCv.notify_one();
        }
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> l(mMu);
        for (;;) {
            mCv.wait(l, [this] { return !mQueue.empty(); });
            const std::string path = mQueue.front();
            mQueue.pop_front();
            mQueued.erase(path);
            l.unlock();
            run(path);
            l.lock();
        }
    }
    // On a handle of the thread's own, opened for it: a passive checkpoint
    // waits for no lock and leaves every writer and reader going; a handle
    // kept would hold a file made again since, and its lock would keep the
    // last close of the process's others from removing the log. A handle
    // learns that its file keeps a log when it first reads it.
    void run(const std::string& path) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA synchronous=OFF; SELECT COUNT(*) FROM sqlite_master", nullptr,
                         nullptr, nullptr) == SQLITE_OK)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::mutex mMu;
    std::condition_variable mCv;
    std::deque<std::string> mQueue;
    std::set<std::string> mQueued;
    const bool mUp; // last: the thread starts once the rest is made
};

// One a process; a forked child makes its own. Called from commits: the
// client's, and the replay thread's on a peer.
Checkpointer* checkpointer() {
    static auto* mu = new std::mutex;
    std::lock_guard<std::mutex> l(*mu);
    static Checkpointer* c = nullptr;
    static pid_t owner = 0;
    if (c == nullptr || owner != getpid()) {
        c = new Checkpointer;
        owner = getpid();
    }
    return c->up() ? c : nullptr;
}

int afterCommit(void*, sqlite3* db, const char* name, int frames) {
    const int ask = askFrames();
    if (frames < ask)
        return SQLITE_OK;
    const char* path = sqlite3_db_filename(db, name);
    Checkpointer* c =
        frames < 4 * ask && path != nullptr && *path != '\0' ? checkpointer() : nullptr;
    if (c != nullptr)
        c->ask(path);
    else
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

} // namespace

void checkpointBeside(sqlite3* db) {
    if (serverWorkOnClientThread())
        sqlite3_wal_autocheckpoint(db, askFrames());
    else
        sqlite3_wal_hook(db, afterCommit, nullptr);
}

} // namespace esql
