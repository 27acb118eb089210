// The embedded-SQL runtime stand-in's replications. They are kept per
// instance (ALTER REPLICATION; a name is made on first use, stopped). While
// a replication is started, the committed changes of its tables are
// replayed, statement by statement, on its peer: the other instance that
// knows the same replication name, when that one is not down.
#include "EsqlInternal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <pthread.h>
#include <signal.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace esql {

bool serverWorkOnClientThread() {
    static const bool off = [] {
        const char* v = std::getenv("VORM_ESQL_OVERLAP");
        return v != nullptr && std::string(v) == "0";
    }();
    return off;
}

bool startOwnThread(std::function<void()> body) {
    // The process's signals are for its own thread: this one takes none
    // (sigprocmask around a critical section masks the caller only).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool up = true;
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        up = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return up;
}

namespace {

// This process's handles on the other instances, the peers that changes
// are replayed on. Never destroyed, as the controls' state (the runtime
// closes them on the way out).
dbfile::Replicas& peers() {
    static auto* p = new dbfile::Replicas;
    return *p;
}

// The thread that plays the peer's server for an overlapped replay: one
// job at a time, handed over and waited for under its mutex, so the peer
// handles are never used by two threads at once. Never destroyed; a forked
// child makes its own.
class ReplayThread {
  public:
    ReplayThread() : mUp(startOwnThread([this] { loop(); })) {}
    // False when no thread could be made: transactions are replayed after
    // their commit.
    bool up() const { return mUp; }
    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> l(mMu);
        mJob = std::move(job);
        mCv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(mMu);
        mCv.wait(l, [this] { return !mJob; });
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> l(mMu);
        for (;;) {
            mCv.wait(l, [this] { return static_cast<bool>(mJob); });
            mJob();
            mJob = nullptr;
            mCv.notify_all();
        }
    }
    std::mutex mMu;
    std::condition_variable mCv;
    std::function<void()> mJob;
    const bool mUp; // last: the thread starts once the rest is made
};

ReplayThread& replayThread() {
    static ReplayThread* t = nullptr;
    static pid_t owner = 0;
    if (t == nullptr || owner != getpid()) {
        t = new ReplayThread;
        owner = getpid();
    }
    return *t;
}

// Fewer changes than this are replayed after the commit: handing them to
// the thread would cost more than it overlaps.
const size_t kOverlapMin = 64;

std::string peerPath(const std::string& dir, const std::string& inst) {
    return dir + "/" + inst + ".db";
}

// A handle of this process on another instance, for replication.
sqlite3* auxHandle(const std::string& dir, const std::string& inst) {
    const std::string path = peerPath(dir, inst);
    if (sqlite3* db = peers().handle(path))
        return db;
    std::string err;
    sqlite3* db = openInstance(dir, inst, false, err);
    if (db)
        peers().add(path, db);
    return db;
}

// The other instance of the directory that knows the replication.
std::string findPeer(const std::string& dir, const std::string& self, const std::string& repl) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
                n.resize(n.size() - 3);
                if (n != self && validInstanceName(n))
                    names.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        sqlite3* db = auxHandle(dir, n);
        int64_t one = 0;
        if (db &&
            queryInt(db, "SELECT 1 FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?", {repl}, one))
            return n;
    }
    return "";
}

// The replications whose items include the table, with the remote name.
std::vector<std::pair<std::string, std::string>> replItems(Conn& c, const std::string& table) {
    std::vector<std::pair<std::string, std::string>> out;
    if (c.replItemsQuery == nullptr &&
        sqlite3_prepare_v3(c.db,
                           "SELECT REPLICATION_NAME, REMOTE_TABLE_NAME FROM SYS_REPL_ITEMS_"
                           " WHERE LOCAL_TABLE_NAME = ?",
                           -1, SQLITE_PREPARE_PERSISTENT, &c.replItemsQuery,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(c.replItemsQuery);
        c.replItemsQuery = nullptr;
        return out;
    }
    sqlite3_stmt* st = c.replItemsQuery;
    std::string t = upper(table);
    sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
}

// The peer instance a started replication replays on ("" none), looked up
// once a replication for a set of changes.
const std::string& peerFor(Conn& c, const std::string& repl,
                           std::map<std::string, std::string>& peerOf) {
    auto it = peerOf.find(repl);
    if (it != peerOf.end())
        return it->second;
    int64_t started = 0;
    std::string peer;
    if (queryInt(c.db, "SELECT IS_STARTED FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?",
                 {repl}, started) &&
        started == 1)
        peer = findPeer(c.dir, c.instance, repl);
    return peerOf[repl] = peer;
}

void logSkipped(const Change& ch, const std::string& peer, const std::string& why) {
    logLine("replication %s to %s: %s; change skipped: %s", ch.replication.c_str(), peer.c_str(),
            why.c_str(), ch.sql.c_str());
}

} // namespace

void alterReplication(ulpSqlstmt* s, Conn& c, const std::string& sql) {
    ReplCmd cmd;
    std::string err;
    if (!parseAlterReplication(sql, cmd, err)) {
        fail(s, "42000", err + ": " + sql);
        return;
    }
    if (c.markedFull) {
        fail(s, "HY000", "database or disk is full");
        return;
    }
    if (!beginIfNeeded(s, c))
        return;
    bool own = c.autocommit;
    if (own && sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failSqlite(s, c.db, sqlite3_errcode(c.db), false);
        return;
    }
    auto finish = [&](bool good, const char* state, const std::string& msg) {
        std::string e;
        if (own && !execAll(c.db, good ? "COMMIT;" : "ROLLBACK;", e) && good) {
            execAll(c.db, "ROLLBACK;", e);
            fail(s, "HY000", e);
            return;
        }
        if (good)
            ok(s);
        else
            fail(s, state, msg);
    };
    if (!runSql(c.db, "INSERT OR IGNORE INTO SYS_REPLICATIONS_ (REPLICATION_NAME) VALUES (?)",
                {cmd.name}, err))
        return finish(false, "HY000", err);
    int64_t started = 0;
    queryInt(c.db, "SELECT IS_STARTED FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?",
             {cmd.name}, started);
    if (cmd.op == ReplCmd::Stop || cmd.op == ReplCmd::Start) {
        bool good =
            runSql(c.db,
                   cmd.op == ReplCmd::Start
                       ? "UPDATE SYS_REPLICATIONS_ SET IS_STARTED = 1 WHERE REPLICATION_NAME = ?"
                       : "UPDATE SYS_REPLICATIONS_ SET IS_STARTED = 0 WHERE REPLICATION_NAME = ?",
                   {cmd.name}, err);
        return finish(good, "HY000", err);
    }
    if (started == 1)
        return finish(false, "HY000",
                      "replication " + cmd.name +
                          " is started; stop it before changing its tables");
    std::string lu = upper(cmd.localUser.empty() ? c.user : cmd.localUser);
    std::string ru = upper(cmd.remoteUser.empty() ? c.user : cmd.remoteUser);
    std::string lt = upper(cmd.localTable), rt = upper(cmd.remoteTable);
    int64_t n = 0;
    bool isItem = queryInt(c.db,
                           "SELECT 1 FROM SYS_REPL_ITEMS_ WHERE REPLICATION_NAME = ? AND"
                           " LOCAL_TABLE_NAME = ?",
                           {cmd.name, lt}, n);
    if (cmd.op == ReplCmd::Drop) {
        if (!isItem)
            return finish(false, "HY000", "table " + lt + " is no item of replication " + cmd.name);
        bool good = runSql(c.db,
                           "DELETE FROM SYS_REPL_ITEMS_ WHERE REPLICATION_NAME = ? AND"
                           " LOCAL_TABLE_NAME = ?",
                           {cmd.name, lt}, err);
        return finish(good, "HY000", err);
    }
    if (isItem)
        return finish(false, "HY000",
                      "table " + lt + " already is an item of replication " + cmd.name);
    if (!queryInt(c.db,
                  "SELECT 1 FROM SYS_TABLES_ A, SYS_USERS_ B WHERE A.TABLE_NAME = ? AND"
                  " B.USER_NAME = ? AND A.USER_ID = B.USER_ID",
                  {lt, lu}, n))
        return finish(false, "42000", "table " + lu + "." + lt + " does not exist");
    bool good = runSql(c.db,
                       "INSERT INTO SYS_REPL_ITEMS_ (REPLICATION_NAME, LOCAL_USER_NAME,"
                       " LOCAL_TABLE_NAME, REMOTE_USER_NAME, REMOTE_TABLE_NAME) VALUES (?,?,?,?,?)",
                       {cmd.name, lu, lt, ru, rt}, err);
    finish(good, "HY000", err);
}

bool isReplItem(Conn& c, const std::string& table) {
    int64_t n = 0;
    return queryInt(c.db, "SELECT 1 FROM SYS_REPL_ITEMS_ WHERE LOCAL_TABLE_NAME = ?",
                    {upper(table)}, n);
}

void queueChange(Conn& c, const SqlInfo& info, const std::string& sql,
                 const std::vector<Value>* binds) {
    for (const auto& item : replItems(c, info.table)) {
        Change ch;
        ch.replication = item.first;
        ch.sql = sql;
        if (upper(item.second) != upper(info.table))
            ch.sql.replace(info.tablePos, info.tableLen, item.second);
        if (binds)
            ch.binds = *binds;
        c.pending.push_back(std::move(ch));
    }
    if (sqlite3_get_autocommit(c.db))
        replicate(c);
}

// Replays the committed changes of started replications on their peers,
// one transaction per peer.
void replicate(Conn& c) {
    if (c.pending.empty())
        return;
    std::vector<Change> changes;
    changes.swap(c.pending);
    std::map<std::string, std::string> peerOf; // replication -> peer ("" none)
    // Each peer's changes in the order made, peers in the order first named.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Change*>> toPeer;
    for (const Change& ch : changes) {
        const std::string& peer = peerFor(c, ch.replication, peerOf);
        if (peer.empty())
            continue;
        if (!toPeer.count(peer))
            order.push_back(peer);
        toPeer[peer].push_back(&ch);
    }
    for (const std::string& peer : order) {
        const std::vector<const Change*>& list = toPeer[peer];
        std::vector<dbfile::Write> writes;
        for (const Change* ch : list)
            writes.push_back({ch->sql, ch->binds});
        const dbfile::FileOutcome o =
            peers().applyTo(peerPath(c.dir, peer), writes, dbfile::Replicas::Skip,
                            [&](const std::string&, size_t i, const std::string& why) {
                                logSkipped(*list[i], peer, why);
                            });
        if (o.state == dbfile::FileOutcome::Down) {
            std::vector<std::string> told;
            for (const Change* ch : list)
                if (std::find(told.begin(), told.end(), ch->replication) == told.end()) {
                    told.push_back(ch->replication);
                    logLine("replication %s: peer %s is down; changes not sent",
                            ch->replication.c_str(), peer.c_str());
                }
        } else if (o.state == dbfile::FileOutcome::NotBegun) {
            logLine("replication %s to %s: %s; changes not sent", list[0]->replication.c_str(),
                    peer.c_str(), o.why.c_str());
        } else if (o.state == dbfile::FileOutcome::Lost) {
            logLine("replication to %s: commit failed: %s; changes lost", peer.c_str(),
                    o.why.c_str());
        }
    }
}

void startOverlap(Conn& c, Overlap& ov) {
    ov = Overlap();
    if (serverWorkOnClientThread() || c.pending.size() < kOverlapMin)
        return;
    std::map<std::string, std::string> peerOf;
    std::string peer;
    for (const Change& ch : c.pending) {
        const std::string& p = peerFor(c, ch.replication, peerOf);
        if (p.empty() || (!peer.empty() && p != peer))
            return;
        peer = p;
    }
    const std::string path = peerPath(c.dir, peer);
    // A host marked down keeps the changes in its backlog: replicate() does.
    if (peers().handle(path) == nullptr || dbfile::isDown(path) || !replayThread().up())
        return;
    ov.active = true;
    ov.peer = peer;
    ov.path = path;
    ov.changes.swap(c.pending);
    ov.writes.reserve(ov.changes.size());
    for (const Change& ch : ov.changes)
        ov.writes.push_back({ch.sql, ch.binds});
    replayThread().post([&ov] {
        ov.begun = peers().beginChange(ov.path, ov.writes, true,
                                       [&ov](const std::string&, size_t i, const std::string& why) {
                                           ov.skipped.emplace_back(i, why);
                                       });
    });
}

void endOverlap(Conn& c, Overlap& ov, bool committed) {
    if (!ov.active)
        return;
    replayThread().wait();
    ov.active = false;
    if (ov.begun.state != dbfile::FileOutcome::Applied) {
        // Not begun (its lock held, most likely): replayed as any other.
        c.pending.insert(c.pending.begin(), std::make_move_iterator(ov.changes.begin()),
                         std::make_move_iterator(ov.changes.end()));
        return;
    }
    const dbfile::FileOutcome o = peers().endChange(ov.path, committed);
    if (!committed) {
        // This side's commit failed and its transaction may be retried: the
        // changes stay queued for it.
        c.pending.insert(c.pending.begin(), std::make_move_iterator(ov.changes.begin()),
                         std::make_move_iterator(ov.changes.end()));
        return;
    }
    for (const auto& sk : ov.skipped)
        logSkipped(ov.changes[sk.first], ov.peer, sk.second);
    if (o.state == dbfile::FileOutcome::Lost)
        logLine("replication to %s: commit failed: %s; changes lost", ov.peer.c_str(),
                o.why.c_str());
}

void closePeers() {
    peers().clear();
}

} // namespace esql
