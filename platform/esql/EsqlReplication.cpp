// The embedded-SQL runtime stand-in's replications. They are kept per
// instance (ALTER REPLICATION; a name is made on first use, stopped). While
// a replication is started, the committed changes of its tables are
// sent to its peer (the other instance that knows the same replication
// name) through the instance's replication log, each commit once and in the
// instance's commit order.
#include "EsqlInternal.h"

#include "DbReplLog.h"
#include "DbShipper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace esql {

int gSignalAfterCommit = 0;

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

// This process's handles for finding a replication's peer. Never
// destroyed, as the controls' state (the runtime closes them on the way
// out). A forked child opens its own: a handle carried over a fork must not
// be used, nor closed.
dbfile::ReplPeers& peers() {
    static dbfile::ReplPeers* p = nullptr;
    static pid_t owner = 0;
    if (p == nullptr || owner != getpid()) {
        // The parent's stays as it was, for nobody to use.
        static auto* inherited = new std::vector<dbfile::ReplPeers*>;
        if (p != nullptr)
            inherited->push_back(p);
        p = new dbfile::ReplPeers;
        owner = getpid();
    }
    return *p;
}

// A commit of fewer changes than this is shipped by its client at once;
// a larger one by the shipper thread, which applies it on the peer while
// the client goes on.
const size_t kShipHereMax = 64;

// The replications whose items include the table, with the remote name.
// Asked once a table in a writing transaction: every change of it asks.
// Only while this connection holds the write lock can no other one change
// them, and only such a transaction's end is sure to call a hook.
const Conn::ReplItems& replItems(Conn& c, const std::string& table) {
    const bool inTx = sqlite3_txn_state(c.db, nullptr) == SQLITE_TXN_WRITE;
    if (inTx) {
        auto it = c.replItemsInTx.find(table);
        if (it != c.replItemsInTx.end())
            return it->second;
    }
    Conn::ReplItems got;
    const bool read = dbfile::replItemsOf(c.db, &c.replItemsQuery, upper(table), &got);
    // A failed read is no answer to keep: the next change asks again.
    if (inTx && read)
        return c.replItemsInTx[table] = std::move(got);
    c.replItemsNow = std::move(got);
    return c.replItemsNow;
}

// The peer instance a started replication replays on ("" none), looked up
// once a replication for a set of changes.
const std::string& peerFor(Conn& c, const std::string& repl,
                           std::map<std::string, std::string>& peerOf) {
    auto it = peerOf.find(repl);
    if (it != peerOf.end())
        return it->second;
    std::string peer;
    if (dbfile::replicationStarted(c.db, repl))
        peer = peers().peerOf(c.dir, c.instance, repl);
    return peerOf[repl] = peer;
}

// Each peer's changes in the order made, peers in the order first named;
// changes of a replication without a peer are left out.
void byPeer(Conn& c, const std::vector<Change>& changes, std::map<std::string, std::string>& peerOf,
            std::vector<std::string>* order,
            std::map<std::string, std::vector<const Change*>>* toPeer) {
    for (const Change& ch : changes) {
        const std::string& peer = peerFor(c, ch.replication, peerOf);
        if (peer.empty())
            continue;
        if (!toPeer->count(peer))
            order->push_back(peer);
        (*toPeer)[peer].push_back(&ch);
    }
}

// ------------------------------------------------------------ the log
//
// Each commit of changes that go to a peer writes one entry a peer into
// its instance's log, in the commit's own transaction (dbfile/DbReplLog.h).
// Whoever ships applies a peer's entries after its position, in order, in
// batches, each one transaction of the peer that moves the position: the committing
// process after its commit (never waiting for the peer's lock, one batch at
// most), the process's shipper thread (on a commit it could not ship or did
// not finish, a CONNECT, and every kShipEveryMs), and bringing a host up
// through the controls or dbfile::setDown. Nothing is dropped: an entry
// stays until its peer took it.

// esqlCtlKillAtReplStep: the step of a replicated commit at which the
// process kills itself (0: none).
std::atomic<int> gKillStep{0};

void atStep(int step) {
    if (gKillStep.load(std::memory_order_relaxed) == step)
        raise(SIGKILL);
}

void atShipStep(const char* step) {
    if (std::strcmp(step, "applied") == 0)
        atStep(kReplStepApplied);
    else if (std::strcmp(step, "shipped") == 0)
        atStep(kReplStepShipped);
}

dbfile::ShipOptions shipOptions(const std::string& peer) {
    dbfile::ShipOptions opt;
    opt.skipped = [peer](const std::string& tag, const std::string& sql, const std::string& why) {
        logLine("replication %s to %s: %s; change skipped: %s", tag.c_str(), peer.c_str(),
                why.c_str(), sql.c_str());
    };
    if (gKillStep.load(std::memory_order_relaxed) != 0)
        opt.at = atShipStep;
    return opt;
}

void reportShip(const std::string& src, const std::string& peer, const std::string& cause) {
    if (!cause.empty())
        logLine("replication of %s to %s: %s; changes kept in the log, sent when it takes them",
                src.c_str(), peer.c_str(), cause.c_str());
    else
        logLine("replication of %s to %s: caught up", src.c_str(), peer.c_str());
}

// The process's shipper thread: its sources are every instance the
// process connected to. A forked child makes its own (the parent's may
// have been working at the fork); never destroyed.
dbfile::ShipperThread& shipper() {
    static dbfile::ShipperThread* s = nullptr;
    static pid_t owner = 0;
    if (s == nullptr || owner != getpid()) {
        s = new dbfile::ShipperThread(shipOptions, reportShip);
        owner = getpid();
    }
    return *s;
}

// The client's handles for shipping, by directory (gMu held).
dbfile::LogShipper& clientShipper(const std::string& dir) {
    static std::map<std::string, dbfile::LogShipper*>* m = nullptr;
    static pid_t owner = 0;
    if (m == nullptr || owner != getpid()) {
        m = new std::map<std::string, dbfile::LogShipper*>;
        owner = getpid();
    }
    dbfile::LogShipper*& ls = (*m)[dir];
    if (ls == nullptr)
        ls = new dbfile::LogShipper(dir);
    return *ls;
}

// Every source's entries to their peers, on the handles given. False when
// some are left (a peer marked, locked, failing, or entries within the lag).
bool shipSources(dbfile::LogShipper& ls, const std::string& src, bool noWait,
                 size_t maxBatches = 0) {
    return shipper().shipOnce(ls, src, noWait, maxBatches);
}

// Ships the process's entries at its exit, as far as they go now: nobody
// else may be there to ship them for a while.
void shipAtExit() {
    std::map<std::string, std::unique_ptr<dbfile::LogShipper>> ships;
    for (const auto& src : shipper().sources()) {
        std::unique_ptr<dbfile::LogShipper>& ls = ships[src.first];
        if (!ls)
            ls = std::make_unique<dbfile::LogShipper>(src.first);
        shipSources(*ls, src.second, false);
    }
}

// The shipper knows the source, and makes a pass now.
void wakeShipper(const std::string& dir, const std::string& instance) {
    static const bool atExit = std::atexit(shipAtExit) == 0;
    (void)atExit;
    shipper().wake(dir, instance);
}

} // namespace

int commitReplicated(Conn& c) {
    // Each peer's changes, one log entry a peer, in this transaction.
    c.peerOf.clear(); // looked up once a commit
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Change*>> toPeer;
    byPeer(c, c.pending, c.peerOf, &order, &toPeer);
    size_t changes = 0;
    for (const std::string& peer : order) {
        const std::vector<const Change*>& list = toPeer[peer];
        std::vector<dbfile::LogItem> items;
        items.reserve(list.size());
        for (const Change* ch : list)
            items.push_back({&ch->replication, &ch->sql, &ch->binds, &ch->table, &ch->before});
        changes += list.size();
        std::string why;
        // Without its entry the commit would never reach the peer: it fails
        // as a commit the server cannot log fails (its transaction stays).
        if (!dbfile::appendLog(c.db, peer, dbfile::encodeLogBody(items), &why))
            return sqlite3_errcode(c.db) != SQLITE_OK ? sqlite3_errcode(c.db) : SQLITE_ERROR;
        // What the peer applied leaves the log here, in a commit of the
        // instance's own: a trim of its own would make the snapshot of a
        // reader of the instance stale, and its next write fail.
        if (!dbfile::trimApplied(c.db, c.dir, c.instance, peer, &why))
            return sqlite3_errcode(c.db) != SQLITE_OK ? sqlite3_errcode(c.db) : SQLITE_ERROR;
    }
    if (!order.empty())
        atStep(kReplStepLogged);
    const int rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    c.pending.clear();
    if (order.empty())
        return SQLITE_OK;
    if (gSignalAfterCommit != 0)
        raise(gSignalAfterCommit);
    atStep(kReplStepCommitted);
    // A small commit goes over at once when the peer's lock is free; a
    // large one, or one that cannot, is the shipper's, beside the client.
    const bool here = serverWorkOnClientThread() || changes < kShipHereMax;
    // The client takes one batch at most: a backlog (a peer back after a
    // while) is the shipper's, or the commit would wait for all of it.
    if (!here || !shipSources(clientShipper(c.dir), c.instance, !serverWorkOnClientThread(),
                              serverWorkOnClientThread() ? 0 : 1))
        wakeShipper(c.dir, c.instance);
    return SQLITE_OK;
}

void connectReplication(Conn& c) {
    // What the log holds (a process that ended before shipping it, a peer
    // that was away) is the shipper's, beside the client: a server's
    // CONNECT does not wait for its replication.
    if (serverWorkOnClientThread())
        shipSources(clientShipper(c.dir), c.instance, false);
    wakeShipper(c.dir, c.instance);
}

bool ensureJournal(sqlite3* db, std::string& err) {
    return dbfile::ensureLog(db, &err);
}

void closePeers() {
    peers().clear();
    clientShipper(instanceDir()).clear();
    // Nothing left to ship from: a later CONNECT names its source again.
    shipper().forget();
}

void setReplKillStep(int step) {
    gKillStep.store(step);
}

long replPending(const std::string& dir, const std::string& instance) {
    dbfile::LogShipper ls(dir);
    return ls.pending(instance);
}

bool shipTo(const std::string& dir, const std::string& instance) {
    dbfile::LogShipper ls(dir);
    dbfile::ShipOptions opt = shipOptions(instance);
    std::string why;
    return ls.shipAllTo(instance, opt, &why);
}

void alterReplication(ulpSqlstmt* s, Conn& c, const std::string& sql) {
    // It may change the items in the open transaction.
    c.replItemsInTx.clear();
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
    return !replItems(c, table).empty();
}

void queueChange(Conn& c, const SqlInfo& info, const std::string& sql,
                 const std::vector<Value>* binds, const dbfile::RowImages* before) {
    // A session with its replication off: the change stays on this host.
    if (c.replicationOff)
        return;
    for (const auto& item : replItems(c, info.table)) {
        Change ch;
        ch.replication = item.replication;
        ch.sql = sql;
        if (upper(item.remoteTable) != upper(info.table))
            ch.sql.replace(info.tablePos, info.tableLen, item.remoteTable);
        if (binds)
            ch.binds = *binds;
        if (before) {
            ch.table = item.remoteTable;
            ch.before = *before;
        }
        c.pending.push_back(std::move(ch));
    }
    if (sqlite3_get_autocommit(c.db)) {
        c.peerOf.clear();
        replicate(c);
    }
}

// A change committed outside a transaction of the runtime's (one could not
// begin): its entry follows it in a transaction of its own.
bool replicate(Conn& c) {
    if (c.pending.empty())
        return true;
    std::string err;
    if (!execAll(c.db, "BEGIN IMMEDIATE;", err) || commitReplicated(c) != SQLITE_OK) {
        if (err.empty())
            err = sqlite3_errmsg(c.db);
        if (!sqlite3_get_autocommit(c.db))
            execAll(c.db, "ROLLBACK;", err);
        logLine("replication of %s: %s; %zu changes not sent", c.instance.c_str(), err.c_str(),
                c.pending.size());
        c.pending.clear();
        return false;
    }
    return true;
}

} // namespace esql
